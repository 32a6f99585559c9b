// The page's one conversation with the agent: the gateway channel and its
// reconnect ladder, the live session, prompts (direct, queued or as a skill
// chain), the streamed reply, tool progress, the agent's requests, resumed
// sessions and their paged history.

import { computed, readonly, ref, shallowRef, type Ref } from 'vue';
import { notifications } from '@/framework';
import { commands } from '@/bindings/commands';
import type { GatewayMode } from '@/bindings/records';
import {
  extractEmbedPayload,
  historyToMessages,
  HISTORY_CAP,
  HISTORY_PAGE_SIZE,
  parseStoredHistory,
  type ChatMessage,
  type StoredMessage,
} from './history';
import { useOfflineQueue } from './offlineQueue';
import {
  normalizeApproval,
  normalizeClarify,
  normalizeSecret,
  normalizeSudo,
  redactApprovalCommand,
  redactSecrets,
  SERVER_REQUEST_METHODS,
  type ApprovalRequest,
  type ClarifyAnswer,
  type ClarifyRequest,
  type SecretRequest,
  type ServerRequestMethod,
  type SudoRequest,
} from './requests';
import {
  buildWsUrl,
  GatewayRpcClient,
  isAbortError,
  isObject,
  type ConnectionState,
  type EventParams,
  type JsonObject,
  type ServerRequest,
} from './rpcClient';
import { useWindowFocus, type WindowFocus } from './windowFocus';

export const RECONNECT_DELAYS_MS = [1000, 2000, 5000, 10000, 30000] as const;
export const STALL_AFTER_MS = 15_000;
const TICK_MS = 1000;
const NOTIFY_BODY_MAX = 100;
const NOT_CONNECTED = '尚未连接到 ostrel serve';

export interface GatewayAuth {
  gatewayUrl: string;
  token: string;
  mode: GatewayMode;
  profile: string | null;
}

export interface SkillEntry {
  key: string;
  slug: string;
  description: string;
}

export type ToolPhase = 'running' | 'awaiting-approval' | 'stalled';

export interface ToolProgress {
  name: string;
  command?: string;
  phase: ToolPhase;
}

export type ApprovalChoice = 'once' | 'session' | 'deny';

export interface ClarifyResult {
  status: string;
  remaining?: string[];
}

interface OpenServerRequest {
  method: ServerRequestMethod;
  requestId: string;
  qids: string[];
}

type Listener<T> = (value: T) => void;

function listeners<T>() {
  const set = new Set<Listener<T>>();
  return {
    add(listener: Listener<T>): () => void {
      set.add(listener);
      return () => {
        set.delete(listener);
      };
    },
    emit(value: T): void {
      for (const listener of [...set]) listener(value);
    },
  };
}

export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

const animationFrames: FrameScheduler = {
  request: (cb) => requestAnimationFrame(() => cb()),
  cancel: (h) => cancelAnimationFrame(h),
};

export interface ChatSessionOptions {
  client?: GatewayRpcClient;
  /** Batches streamed text to one update per frame. */
  frames?: FrameScheduler;
  focus?: WindowFocus;
  notify?: (title: string, body: string) => Promise<void>;
  randomId?: () => string;
}

async function notifyDesktop(title: string, body: string): Promise<void> {
  let granted = await notifications.isPermissionGranted();
  if (!granted) granted = (await notifications.requestPermission()) === 'granted';
  if (granted) await notifications.notify(title, body);
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return JSON.stringify(error);
}

export function createChatSession(options: ChatSessionOptions = {}) {
  const client = options.client ?? new GatewayRpcClient();
  const frames = options.frames ?? animationFrames;
  const focus = options.focus ?? useWindowFocus();
  const notify = options.notify ?? notifyDesktop;
  const randomId = options.randomId ?? (() => crypto.randomUUID());

  // ---- reactive state ----
  const state = ref<ConnectionState>('idle');
  const messages = shallowRef<ChatMessage[]>([]);
  const draftingId = ref<string | null>(null);
  const liveSessionId = ref<string | null>(null);
  const currentStoredId = ref<string | null>(null);
  const auth = shallowRef<GatewayAuth | null>(null);
  const skills = shallowRef<SkillEntry[]>([]);
  const skillsLoading = ref(false);
  const isWaiting = ref(false);
  const stallElapsedSec = ref(0);
  const historyTruncated = ref(false);
  const hasOlderHistory = ref(false);
  const loadingOlder = ref(false);
  const historyLoadFailed = ref(false);
  const sessionWaitingInput = ref(false);
  const activeProfile = computed(() => auth.value?.profile ?? null);

  // ---- plain state ----
  let abort: AbortController | null = null;
  let interrupted = false;
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let reconnectAttempts = 0;
  let userDisconnected = false;
  let catalogInFlight: Promise<void> | null = null;
  let wasOpen = false;
  // Streamed text not yet applied to the drafting message (one update per frame).
  let pendingDelta = '';
  let deltaFrame: number | null = null;

  let progress: ToolProgress | null = null;
  let toolStartedAt: number | null = null;
  let lastActivityAt: number | null = null;
  let ticker: ReturnType<typeof setInterval> | null = null;

  const registry = new Map<string, OpenServerRequest>();
  // Approvals that came as events and are answered through the gateway method.
  const eventApprovals = new Set<string>();

  let rawHistory: StoredMessage[] = [];
  let historyIds = new Set<string>();
  let historyOffset = 0;

  const approvalListeners = listeners<ApprovalRequest>();
  const progressListeners = listeners<ToolProgress | null>();
  const clarifyListeners = listeners<ClarifyRequest>();
  const sudoListeners = listeners<SudoRequest>();
  const secretListeners = listeners<SecretRequest>();
  const cancelledListeners = listeners<string>();
  const clearedListeners = listeners<void>();

  const queue = useOfflineQueue(
    (sessionId, text) => client.request('prompt.submit', { session_id: sessionId, text }),
    () => (state.value === 'open' ? liveSessionId.value : null),
  );

  // ---- messages and streaming ----

  function replaceMessage(id: string, next: ChatMessage): void {
    messages.value = messages.value.map((m) => (m.id === id ? next : m));
  }

  function appendMessage(message: ChatMessage): void {
    messages.value = [...messages.value, message];
  }

  function drafting(): ChatMessage | null {
    const id = draftingId.value;
    if (id === null) return null;
    return messages.value.find((m) => m.id === id) ?? null;
  }

  function flushDelta(): void {
    if (deltaFrame !== null) {
      frames.cancel(deltaFrame);
      deltaFrame = null;
    }
    if (pendingDelta === '') return;
    const text = pendingDelta;
    pendingDelta = '';
    const current = drafting();
    if (current) replaceMessage(current.id, { ...current, content: current.content + text });
  }

  function dropDrafting(): void {
    flushDelta();
    draftingId.value = null;
  }

  function discardPendingDelta(): void {
    if (deltaFrame !== null) frames.cancel(deltaFrame);
    deltaFrame = null;
    pendingDelta = '';
  }

  function onDelta(params: EventParams): void {
    if (interrupted) return;
    const payload = isObject(params.payload) ? params.payload : {};
    const text = typeof payload.text === 'string' ? payload.text : '';
    isWaiting.value = false;
    abort = null;
    if (drafting() === null) {
      const id = randomId();
      appendMessage({ id, role: 'assistant', content: text, ts: Date.now() });
      draftingId.value = id;
      return;
    }
    pendingDelta += text;
    if (deltaFrame === null) {
      deltaFrame = frames.request(() => {
        deltaFrame = null;
        flushDelta();
      });
    }
  }

  function onComplete(): void {
    interrupted = false;
    isWaiting.value = false;
    abort = null;
    flushDelta();
    const reply = drafting()?.content ?? '';
    draftingId.value = null;
    notifyReplyComplete(reply);
  }

  function notifyReplyComplete(reply: string): void {
    if (focus.focused) return;
    const body = reply === '' ? '回复完成' : Array.from(reply).slice(0, NOTIFY_BODY_MAX).join('');
    notify('Agent 回复完成', body).catch((error: unknown) => console.warn('回复完成通知失败:', error));
  }

  // ---- tool progress ----

  function setProgress(next: ToolProgress | null): void {
    progress = next;
    progressListeners.emit(next);
  }

  function stopTicker(): void {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  }

  function ensureTicker(): void {
    if (ticker !== null) return;
    ticker = setInterval(tick, TICK_MS);
  }

  function tick(): void {
    if (!progress || toolStartedAt === null || lastActivityAt === null) {
      stopTicker();
      return;
    }
    const now = Date.now();
    stallElapsedSec.value = Math.floor((now - toolStartedAt) / 1000);
    if (progress.phase === 'running' && now - lastActivityAt > STALL_AFTER_MS) {
      setProgress({ ...progress, phase: 'stalled' });
    }
  }

  // Every reset withdraws a shown progress, also one raised by an approval alone.
  function resetProgress(): void {
    stopTicker();
    const had = progress !== null;
    progress = null;
    toolStartedAt = null;
    lastActivityAt = null;
    stallElapsedSec.value = 0;
    if (had) progressListeners.emit(null);
  }

  function onToolStart(params: EventParams): void {
    const payload = isObject(params.payload) ? params.payload : {};
    const name = typeof payload.name === 'string' ? payload.name : '';
    const args = isObject(payload.args) ? payload.args : {};
    toolStartedAt = Date.now();
    lastActivityAt = toolStartedAt;
    const next: ToolProgress = { name, phase: 'running' };
    if (typeof args.command === 'string') next.command = redactSecrets(args.command);
    ensureTicker();
    setProgress(next);
  }

  function onToolProgress(): void {
    lastActivityAt = Date.now();
    toolStartedAt ??= lastActivityAt;
    if (progress && progress.phase !== 'running') setProgress({ ...progress, phase: 'running' });
    if (progress) ensureTicker();
  }

  function onToolComplete(params: EventParams): void {
    const payload = isObject(params.payload) ? params.payload : {};
    const args = isObject(payload.args) ? payload.args : {};
    if (typeof args.command === 'string' && args.command.startsWith('tirn embed')) {
      const embed = extractEmbedPayload(payload.result);
      if (embed) {
        flushDelta();
        appendMessage({ id: `embed-${randomId()}`, role: 'assistant', content: '', ts: Date.now(), embed });
      }
    }
    resetProgress();
  }

  function approvalRaisedProgress(approval: ApprovalRequest): void {
    lastActivityAt = Date.now();
    setProgress({
      name: progress?.name || 'terminal',
      command: progress?.command ?? approval.command,
      phase: 'awaiting-approval',
    });
  }

  function approvalAnsweredProgress(choice: ApprovalChoice): void {
    if (choice === 'deny') return;
    lastActivityAt = Date.now();
    if (progress && progress.phase !== 'running') setProgress({ ...progress, phase: 'running' });
    if (progress) {
      toolStartedAt ??= lastActivityAt;
      ensureTicker();
    }
  }

  client.on('message.delta', onDelta);
  client.on('message.complete', onComplete);
  client.on('tool.start', onToolStart);
  client.on('tool.progress', onToolProgress);
  client.on('tool.complete', onToolComplete);

  // ---- agent requests ----

  // Approvals are shown redacted whatever road they took; answers go by id.
  function announceApproval(approval: ApprovalRequest): void {
    approvalListeners.emit(redactApprovalCommand(approval));
  }

  client.on('approval.request', (params) => {
    const approval = normalizeApproval(params.payload);
    if (!approval) return;
    eventApprovals.add(approval.request_id);
    approvalRaisedProgress(approval);
    announceApproval(approval);
  });
  client.on('clarify.request', (params) => {
    const request = normalizeClarify(params.payload);
    if (request) clarifyListeners.emit(request);
  });
  client.on('sudo.request', (params) => {
    const request = normalizeSudo(params.payload);
    if (request) sudoListeners.emit(request);
  });
  client.on('secret.request', (params) => {
    const request = normalizeSecret(params.payload);
    if (request) secretListeners.emit(request);
  });
  client.on('request.cancel', (params) => {
    const payload = isObject(params.payload) ? params.payload : {};
    const id = payload.id;
    if (typeof id !== 'string' || id === '') return;
    const entry = registry.get(id);
    registry.delete(id);
    const requestId = entry ? entry.requestId : id;
    eventApprovals.delete(requestId);
    cancelledListeners.emit(requestId);
  });

  client.onServerRequest('approval', (req: ServerRequest) => {
    const approval = normalizeApproval(req.params);
    if (!approval) return client.respondError(req.id, -32602, 'invalid approval payload');
    registry.set(req.id, { method: 'approval', requestId: approval.request_id, qids: [] });
    approvalRaisedProgress(approval);
    announceApproval(approval);
  });
  client.onServerRequest('clarify', (req) => {
    const questions = Array.isArray(req.params.questions) ? req.params.questions : [];
    const qids = questions
      .map((q) => (isObject(q) && typeof q.qid === 'string' ? q.qid : ''))
      .filter((qid) => qid !== '');
    const request = normalizeClarify({ ...req.params, request_id: req.id });
    if (!request) return client.respondError(req.id, -32602, 'invalid clarify payload');
    registry.set(req.id, { method: 'clarify', requestId: req.id, qids });
    clarifyListeners.emit(request);
  });
  client.onServerRequest('sudo', (req) => {
    const request = normalizeSudo({ ...req.params, request_id: req.id });
    if (!request) return client.respondError(req.id, -32602, 'invalid sudo payload');
    registry.set(req.id, { method: 'sudo', requestId: req.id, qids: [] });
    sudoListeners.emit(request);
  });
  client.onServerRequest('secret', (req) => {
    const request = normalizeSecret({ ...req.params, request_id: req.id });
    if (!request) return client.respondError(req.id, -32602, 'invalid secret payload');
    registry.set(req.id, { method: 'secret', requestId: req.id, qids: [] });
    secretListeners.emit(request);
  });

  function registryEntries(method: ServerRequestMethod): [string, OpenServerRequest][] {
    return [...registry.entries()].filter(([, entry]) => entry.method === method);
  }

  function findRegistered(method: ServerRequestMethod, requestId: string): [string, OpenServerRequest] | null {
    return registryEntries(method).find(([, entry]) => entry.requestId === requestId) ?? null;
  }

  async function sendApprovalRespond(
    choice: ApprovalChoice,
    requestId?: string,
    all = false,
  ): Promise<{ resolved: number } | null> {
    if (all) {
      const entries = registryEntries('approval');
      for (const [id] of entries) {
        client.respond(id, { choice });
        registry.delete(id);
      }
      if (entries.length) approvalAnsweredProgress(choice);
      // Approvals that came as events wait on the gateway method; answering
      // only the server requests would leave them to time out as denied.
      const askGateway = entries.length === 0 || eventApprovals.size > 0;
      if (!askGateway) return { resolved: entries.length };
      if (!liveSessionId.value) return entries.length ? { resolved: entries.length } : null;
      const reply = await client.request<unknown>('approval.respond', {
        session_id: liveSessionId.value,
        choice,
        all: true,
      });
      eventApprovals.clear();
      if (!entries.length) approvalAnsweredProgress(choice);
      const more = isObject(reply) && typeof reply.resolved === 'number' ? reply.resolved : null;
      if (more === null) return entries.length ? { resolved: entries.length } : null;
      return { resolved: entries.length + more };
    }
    if (requestId) {
      const found = findRegistered('approval', requestId);
      if (found) {
        client.respond(found[0], { choice });
        registry.delete(found[0]);
        approvalAnsweredProgress(choice);
        return { resolved: 1 };
      }
    }
    if (!liveSessionId.value) return null;
    const params: JsonObject = { session_id: liveSessionId.value, choice, all: false };
    if (requestId) params.request_id = requestId;
    const reply = await client.request<unknown>('approval.respond', params);
    eventApprovals.delete(requestId ?? '');
    approvalAnsweredProgress(choice);
    return isObject(reply) && typeof reply.resolved === 'number' ? { resolved: reply.resolved } : null;
  }

  function clarifyResult(reply: unknown): ClarifyResult | null {
    if (!isObject(reply) || typeof reply.status !== 'string') return null;
    const out: ClarifyResult = { status: reply.status };
    if (Array.isArray(reply.remaining)) out.remaining = reply.remaining.filter((x): x is string => typeof x === 'string');
    return out;
  }

  async function sendClarifyRespond(
    requestId: string,
    answer: ClarifyAnswer,
    questionId?: string | null,
  ): Promise<ClarifyResult | null> {
    if (!requestId) return null;
    const found = findRegistered('clarify', requestId);
    if (found) {
      const [id, entry] = found;
      if (questionId) {
        const reply = await client.request('clarify.lock', { request_id: requestId, question_id: questionId, answer });
        const result = clarifyResult(reply);
        if (result && (result.status === 'expired' || (result.remaining && result.remaining.length === 0))) {
          registry.delete(id);
        }
        return result;
      }
      // Without noted questions the answer is carried under "answer", so it is not lost.
      const key = entry.qids[0] ?? 'answer';
      client.respond(id, { answers: { [key]: answer } });
      registry.delete(id);
      return { status: 'ok' };
    }
    const params: JsonObject = { request_id: requestId, answer };
    if (questionId) params.question_id = questionId;
    return clarifyResult(await client.request('clarify.respond', params));
  }

  async function sendValueRespond(
    method: 'sudo' | 'secret',
    requestId: string,
    value: string,
  ): Promise<{ status: string } | null> {
    if (!requestId) return null;
    const found = findRegistered(method, requestId);
    if (found) {
      client.respond(found[0], { value });
      registry.delete(found[0]);
      return { status: 'ok' };
    }
    const params = method === 'sudo' ? { request_id: requestId, password: value } : { request_id: requestId, value };
    const reply = await client.request(`${method}.respond`, params);
    return isObject(reply) && typeof reply.status === 'string' ? { status: reply.status } : null;
  }

  // ---- connection ----

  client.onState((next) => {
    state.value = next;
    if (next === 'closed' || next === 'error') {
      resetProgress();
      registry.clear();
      dropDrafting();
      interrupted = false;
      // The live session belonged to that connection; prompts wait for the next one.
      liveSessionId.value = null;
      if (wasOpen && !userDisconnected && auth.value) scheduleReconnect();
    }
    wasOpen = next === 'open';
  });

  function clearHistoryState(): void {
    rawHistory = [];
    historyIds = new Set();
    historyOffset = 0;
    hasOlderHistory.value = false;
    loadingOlder.value = false;
    historyLoadFailed.value = false;
    historyTruncated.value = false;
  }

  /** Forgets everything of the old session: its messages, requests, queue and history. */
  function clearSession(): void {
    abort?.abort();
    abort = null;
    discardPendingDelta();
    messages.value = [];
    draftingId.value = null;
    liveSessionId.value = null;
    currentStoredId.value = null;
    isWaiting.value = false;
    interrupted = false;
    registry.clear();
    eventApprovals.clear();
    queue.clear();
    clearHistoryState();
    sessionWaitingInput.value = false;
    resetProgress();
    clearedListeners.emit();
  }

  function cancelReconnectTimer(): void {
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = null;
  }

  function scheduleReconnect(): void {
    const delay = RECONNECT_DELAYS_MS[Math.min(reconnectAttempts, RECONNECT_DELAYS_MS.length - 1)] as number;
    reconnectAttempts += 1;
    cancelReconnectTimer();
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      void attemptReconnect();
    }, delay);
  }

  function flushQueue(): void {
    queue.flush().catch((error: unknown) => console.error('offline queue flush failed:', error));
  }

  interface ConnectOptions {
    mode?: GatewayMode;
    profile?: string | null;
  }

  async function openChannel(gatewayUrl: string, token: string, opts: ConnectOptions): Promise<void> {
    const address = new URL(gatewayUrl);
    const mode: GatewayMode = opts.mode ?? 'loopback';
    const profile = opts.profile ?? null;
    const previous = auth.value;
    const switching =
      previous !== null &&
      (previous.gatewayUrl !== gatewayUrl || previous.token !== token || previous.mode !== mode || previous.profile !== profile);
    if (switching) {
      // Nothing of the old connection may reach the new one.
      userDisconnected = true;
      cancelReconnectTimer();
      client.close();
      clearSession();
    }
    let pair: [string, string];
    if (mode === 'gated') {
      const minted = await commands.mintWsTicket(gatewayUrl, token);
      if (minted.status === 'error') throw new Error(`ws-ticket mint 失败（gated 登录态失效？）: ${errorText(minted.error)}`);
      pair = ['ticket', minted.data.ticket];
    } else {
      pair = ['token', token];
    }
    await client.connect(buildWsUrl({ protocol: address.protocol, host: address.host, path: '/api/ws', authParam: pair }));
    let created: unknown;
    try {
      created = await client.request<unknown>('session.create', profile ? { profile } : {});
      if (!isObject(created) || typeof created.session_id !== 'string' || created.session_id === '') {
        throw new Error('session.create 未返回 session_id');
      }
    } catch (error) {
      // A channel without a session is of no use, and an open one would be
      // reused as it is by the next connect, whatever address that names.
      client.close();
      throw error;
    }
    liveSessionId.value = created.session_id;
    currentStoredId.value = typeof created.stored_session_id === 'string' ? created.stored_session_id : null;
    clearHistoryState();
    resetProgress();
    sessionWaitingInput.value = false;
    auth.value = { gatewayUrl, token, mode, profile };
    userDisconnected = false;
    cancelReconnectTimer();
    reconnectAttempts = 0;
    void loadSkills();
  }

  async function connect(gatewayUrl: string, token: string, opts: ConnectOptions = {}): Promise<void> {
    await openChannel(gatewayUrl, token, opts);
    flushQueue();
  }

  async function attemptReconnect(): Promise<void> {
    const record = auth.value;
    if (!record || state.value === 'open' || state.value === 'connecting') return;
    const storedId = currentStoredId.value;
    try {
      await openChannel(record.gatewayUrl, record.token, { mode: record.mode, profile: record.profile });
    } catch (error) {
      console.error('reconnect attempt failed:', error);
      // A channel that opened without a session was closed, and its close has
      // already scheduled the next rung.
      if (!userDisconnected && reconnectTimer === null) scheduleReconnect();
      return;
    }
    if (storedId) {
      try {
        await resumeSession(storedId, false);
      } catch (error) {
        console.warn('reconnect resume failed, staying on fresh session:', error);
      }
    }
    // Queued prompts go to the session the user will see, once it exists.
    flushQueue();
  }

  function disconnect(): void {
    userDisconnected = true;
    cancelReconnectTimer();
    client.close();
    // Sign-out: the old account's conversation and its credentials leave memory.
    clearSession();
    auth.value = null;
  }

  // ---- prompts ----

  function send(text: string): void {
    interrupted = false;
    const message: ChatMessage = { id: randomId(), role: 'user', content: text, ts: Date.now() };
    appendMessage(message);
    if (state.value !== 'open' || !liveSessionId.value) {
      queue.enqueue(text, message.id);
      return;
    }
    isWaiting.value = true;
    const handle = new AbortController();
    abort = handle;
    client.request('prompt.submit', { session_id: liveSessionId.value, text }, undefined, handle.signal).catch((error: unknown) => {
      if (abort === handle) abort = null;
      isWaiting.value = false;
      if (isAbortError(error)) return;
      console.error('prompt.submit failed:', error);
      const current = messages.value.find((m) => m.id === message.id);
      if (current) replaceMessage(message.id, { ...current, status: 'error' });
    });
  }

  async function sendSkillMessage(name: string, arg: string): Promise<void> {
    if (state.value !== 'open' || !liveSessionId.value) throw new Error(NOT_CONNECTED);
    interrupted = false;
    isWaiting.value = true;
    const handle = new AbortController();
    abort = handle;
    const endWait = () => {
      if (abort === handle) abort = null;
      isWaiting.value = false;
    };
    let message: ChatMessage;
    let expanded: string;
    try {
      const reply = await client.request<unknown>('command.dispatch', { name, arg }, undefined, handle.signal);
      const r = isObject(reply) ? reply : {};
      if (r.type !== 'skill' || typeof r.message !== 'string' || r.message === '') {
        throw new Error(`command.dispatch 返回异常（type=${String(r.type)}），消息未发送`);
      }
      expanded = r.message;
      message = {
        id: randomId(),
        role: 'user',
        content: typeof r.display === 'string' && r.display !== '' ? r.display : `/${name} ${arg}`,
        ts: Date.now(),
        skill: { name: typeof r.name === 'string' && r.name !== '' ? r.name : name, prompt: arg, expanded },
      };
      appendMessage(message);
    } catch (error) {
      endWait();
      if (isAbortError(error)) return;
      console.error('skill 链 dispatch 失败（未发送，重拉 skills 快照）:', error);
      void loadSkills();
      throw error;
    }
    const sessionId = liveSessionId.value;
    try {
      if (!sessionId) throw new Error(NOT_CONNECTED);
      await client.request('prompt.submit', { session_id: sessionId, text: expanded }, undefined, handle.signal);
    } catch (error) {
      endWait();
      if (isAbortError(error)) return;
      console.error('skill 链 prompt.submit failed:', error);
      const current = messages.value.find((m) => m.id === message.id);
      if (current) replaceMessage(message.id, { ...current, status: 'error' });
    }
  }

  function cancelWait(): void {
    abort?.abort();
    abort = null;
    isWaiting.value = false;
    flushDelta();
    interrupted = true;
  }

  function interruptTurn(): void {
    cancelWait();
    draftingId.value = null;
    resetProgress();
    const sessionId = liveSessionId.value;
    if (sessionId) {
      client
        .request('session.interrupt', { session_id: sessionId })
        .catch((error: unknown) => console.error('session.interrupt failed（本地已取消，服务端 turn 可能仍在跑）:', error));
    }
  }

  // ---- skills ----

  function loadSkills(): Promise<void> {
    if (catalogInFlight) return catalogInFlight;
    skillsLoading.value = true;
    const run = (async () => {
      try {
        const reply = await client.request<unknown>('commands.catalog', {});
        const r = isObject(reply) ? reply : {};
        const described = new Map<string, string>();
        if (Array.isArray(r.pairs)) {
          for (const pair of r.pairs) {
            if (Array.isArray(pair) && typeof pair[0] === 'string') {
              described.set(pair[0], typeof pair[1] === 'string' ? pair[1] : '');
            }
          }
        }
        const keys = isObject(r.skills) ? Object.keys(r.skills) : [];
        skills.value = keys
          .filter((key) => described.has(key))
          .map((key) => ({ key, slug: key.startsWith('/') ? key.slice(1) : key, description: described.get(key) ?? '' }))
          .sort((a, b) => a.slug.localeCompare(b.slug));
      } catch (error) {
        console.error('commands.catalog 拉取失败（保留旧 skills 快照）:', error);
      } finally {
        skillsLoading.value = false;
        catalogInFlight = null;
      }
    })();
    catalogInFlight = run;
    return run;
  }

  // ---- sessions ----

  function replyBusy(): boolean {
    return draftingId.value !== null || isWaiting.value;
  }

  async function newSession(): Promise<void> {
    if (state.value !== 'open') throw new Error(NOT_CONNECTED);
    if (replyBusy()) throw new Error('会话正忙，请等待当前回复完成后再新建对话');
    const profile = activeProfile.value;
    const created = await client.request<unknown>('session.create', profile ? { profile } : {});
    if (!isObject(created) || typeof created.session_id !== 'string' || created.session_id === '') {
      throw new Error('session.create 未返回 session_id');
    }
    const old = liveSessionId.value;
    if (old) {
      client
        .request('session.close', { session_id: old })
        .catch((error: unknown) => console.error('session.close 旧会话 teardown 失败（daemon reaper 兜底）:', error));
    }
    discardPendingDelta();
    messages.value = [];
    clearHistoryState();
    liveSessionId.value = created.session_id;
    currentStoredId.value = typeof created.stored_session_id === 'string' ? created.stored_session_id : null;
    interrupted = false;
    abort = null;
    resetProgress();
    sessionWaitingInput.value = false;
  }

  async function deleteSession(storedId: string): Promise<void> {
    if (state.value !== 'open') throw new Error(NOT_CONNECTED);
    const profile = activeProfile.value;
    await client.request('session.delete', profile ? { session_id: storedId, profile } : { session_id: storedId });
  }

  async function fetchHistoryPage(record: GatewayAuth, storedId: string, offset: number): Promise<StoredMessage[]> {
    const reply = await commands.fetchSessionMessages(
      record.gatewayUrl,
      record.token,
      record.mode,
      storedId,
      record.profile,
      HISTORY_PAGE_SIZE,
      offset,
    );
    if (reply.status === 'error') throw new Error(errorText(reply.error));
    const parsed = parseStoredHistory(reply.data);
    if (!parsed.ok) throw new Error(`会话消息数据结构不匹配: ${parsed.message}`);
    return parsed.value.messages;
  }

  async function resumeSession(storedId: string, flushAfter = true): Promise<void> {
    const record = auth.value;
    if (!record) throw new Error(NOT_CONNECTED);
    if (replyBusy()) throw new Error('会话正忙，请等待当前回复完成后再切换会话');
    const profile = record.profile;
    const params: JsonObject = { session_id: storedId, omit_messages: true };
    if (profile) params.profile = profile;
    const reply = await client.request<unknown>('session.resume', params);
    if (!isObject(reply) || typeof reply.session_id !== 'string' || reply.session_id === '') {
      throw new Error('session.resume 未返回 session_id');
    }
    const page = await fetchHistoryPage(record, storedId, 0);

    discardPendingDelta();
    draftingId.value = null;
    // Prompts still waiting to be sent are not in the stored history yet.
    const queuedIds = new Set(queue.items.value.map((q) => q.messageId));
    const queued = messages.value.filter((m) => queuedIds.has(m.id));
    messages.value = [...historyToMessages(page), ...queued];
    historyTruncated.value = page.length >= HISTORY_CAP;
    liveSessionId.value = reply.session_id;
    currentStoredId.value = storedId;
    rawHistory = [...page];
    historyIds = new Set(page.map((m) => String(m.id)));
    historyOffset = HISTORY_PAGE_SIZE;
    hasOlderHistory.value = page.length >= HISTORY_PAGE_SIZE;
    loadingOlder.value = false;
    historyLoadFailed.value = false;
    resetProgress();

    const pendingApproval = normalizeApproval(reply.pending_approval);
    const pendingClarify = normalizeClarify(reply.pending_clarify);
    if (pendingApproval) {
      eventApprovals.add(pendingApproval.request_id);
      announceApproval(pendingApproval);
    }
    if (pendingClarify) clarifyListeners.emit(pendingClarify);
    let openInput = false;
    if (Array.isArray(reply.open_requests)) {
      for (const entry of reply.open_requests) {
        if (!isObject(entry)) continue;
        const { id, method } = entry;
        if (typeof id !== 'string' || id === '' || typeof method !== 'string' || method === '') continue;
        if ((SERVER_REQUEST_METHODS as readonly string[]).includes(method)) openInput = true;
        client.dispatchServerRequest({ id, method, params: entry.params });
      }
    }
    sessionWaitingInput.value = reply.status === 'waiting' && !pendingApproval && !pendingClarify && !openInput;

    try {
      const pending = await client.request<unknown>('approval.pending', { session_id: reply.session_id });
      const list = isObject(pending) && Array.isArray(pending.approvals) ? pending.approvals : [];
      for (const entry of list) {
        const approval = normalizeApproval(entry);
        if (!approval) {
          console.warn('approval.pending 条目缺 command 字段，跳过扇出:', entry);
          continue;
        }
        if (!findRegistered('approval', approval.request_id)) eventApprovals.add(approval.request_id);
        announceApproval(approval);
      }
    } catch (error) {
      console.error('approval.pending 补全失败（快照卡已重建，best-effort 忽略）:', error);
    }
    if (flushAfter) flushQueue();
  }

  async function loadOlderMessages(): Promise<void> {
    const record = auth.value;
    const storedId = currentStoredId.value;
    if (loadingOlder.value || !hasOlderHistory.value || !storedId || !record) return;
    loadingOlder.value = true;
    try {
      const page = await fetchHistoryPage(record, storedId, historyOffset);
      if (currentStoredId.value !== storedId) return;
      const knownBefore = historyIds;
      const fresh = page.filter((m) => !knownBefore.has(String(m.id)));
      if (fresh.length) {
        rawHistory = [...fresh, ...rawHistory];
        const existing = new Map(messages.value.map((m) => [m.id, m]));
        const restored = historyToMessages(rawHistory).map((m) => existing.get(m.id) ?? m);
        const restoredIds = new Set(restored.map((m) => m.id));
        // Messages of this page's life (live turns, result cards) stay below the history.
        const live = messages.value.filter((m) => !knownBefore.has(m.id) && !restoredIds.has(m.id));
        messages.value = [...restored, ...live];
        historyIds = new Set([...knownBefore, ...fresh.map((m) => String(m.id))]);
      }
      historyOffset += HISTORY_PAGE_SIZE;
      if (page.length < HISTORY_PAGE_SIZE || fresh.length === 0 || rawHistory.length >= HISTORY_CAP) {
        hasOlderHistory.value = false;
        if (rawHistory.length >= HISTORY_CAP) historyTruncated.value = true;
      }
      historyLoadFailed.value = false;
    } catch (error) {
      console.error('加载更早历史失败:', error);
      historyLoadFailed.value = true;
    } finally {
      loadingOlder.value = false;
    }
  }

  function getApiAuth(): GatewayAuth | null {
    return auth.value ? { ...auth.value } : null;
  }

  return {
    state: readonly(state) as Readonly<Ref<ConnectionState>>,
    messages: computed<readonly ChatMessage[]>(() => messages.value),
    draftingId: readonly(draftingId),
    isWaiting: readonly(isWaiting),
    skills: computed<readonly SkillEntry[]>(() => skills.value),
    skillsLoading: readonly(skillsLoading),
    stallElapsedSec: readonly(stallElapsedSec),
    activeProfile,
    currentStoredId: readonly(currentStoredId),
    historyTruncated: readonly(historyTruncated),
    hasOlderHistory: readonly(hasOlderHistory),
    loadingOlder: readonly(loadingOlder),
    historyLoadFailed: readonly(historyLoadFailed),
    sessionWaitingInput: readonly(sessionWaitingInput),
    connect,
    disconnect,
    reconnect: attemptReconnect,
    send,
    sendSkillMessage,
    cancelWait,
    interruptTurn,
    newSession,
    deleteSession,
    resumeSession: (storedId: string) => resumeSession(storedId),
    loadOlderMessages,
    getApiAuth,
    loadSkills,
    onApproval: approvalListeners.add,
    onToolProgress: progressListeners.add,
    onClarify: clarifyListeners.add,
    onSudo: sudoListeners.add,
    onSecret: secretListeners.add,
    onServerRequestCancelled: cancelledListeners.add,
    /** The shown requests belong to a session that is gone (sign-out, switch, new or resumed session). */
    onRequestsCleared: clearedListeners.add,
    sendApprovalRespond,
    sendClarifyRespond,
    sendSudoRespond: (requestId: string, password: string) => sendValueRespond('sudo', requestId, password),
    sendSecretRespond: (requestId: string, value: string) => sendValueRespond('secret', requestId, value),
    /** The current tool progress, for a view that mounts while a tool runs. */
    currentToolProgress: (): ToolProgress | null => progress,
    /** Texts waiting for a session. */
    queuedPrompts: queue.items,
  };
}

export type ChatSession = ReturnType<typeof createChatSession>;

let instance: ChatSession | null = null;

/** The page's one chat store; created on first use. */
export function useChatSession(): ChatSession {
  instance ??= createChatSession();
  return instance;
}
