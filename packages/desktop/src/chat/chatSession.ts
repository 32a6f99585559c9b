// The page's one conversation with the agent: the gateway channel and its
// reconnect ladder, and the live session, composed of the pieces in
// `session/` (streamed reply, tool progress, agent requests, prompts, skills,
// paged history).

import { computed, readonly, ref, shallowRef, type Ref } from 'vue';
import { notifications } from '@/framework';
import { commands } from '@/bindings/commands';
import { useLoginExpiry, type LoginExpiry } from '@/bindings/loginExpiry';
import type { GatewayMode } from '@/bindings/records';
import { currentServeToken } from '@/bindings/serveState';
import { historyToMessages, type ChatMessage } from './history';
import { useOfflineQueue } from './offlineQueue';
import { buildWsUrl, GatewayRpcClient, isObject, type ConnectionState, type JsonObject } from './rpcClient';
import { fetchHistoryPage, useHistoryPaging, type GatewayAuth } from './session/historyPaging';
import { errorText } from './session/listeners';
import { NOT_CONNECTED, usePrompts } from './session/prompts';
import { useReplyStream, type FrameScheduler } from './session/replyStream';
import { useServerRequests } from './session/serverRequests';
import { useSkillCatalog, type SkillEntry } from './session/skillCatalog';
import { useToolProgress } from './session/toolProgress';
import { useWindowFocus, type WindowFocus } from './windowFocus';

export type { GatewayAuth } from './session/historyPaging';
export type { FrameScheduler } from './session/replyStream';
export type { ClarifyResult } from './session/serverRequests';
export type { SkillEntry } from './session/skillCatalog';
export { STALL_AFTER_MS, type ApprovalChoice, type ToolPhase, type ToolProgress } from './session/toolProgress';

export const RECONNECT_DELAYS_MS = [1000, 2000, 5000, 10000, 30000] as const;

/** The gateway refused the saved login: retrying cannot help until the user logs in again. */
export class LoginExpiredError extends Error {
  override name = 'LoginExpiredError';
}

const EXPIRED_MINT = /^ws-ticket failed: HTTP 401\b/;
const REFUSED = /\bHTTP 401\b/;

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
  /** Shared with the data client: either side's refused login stops the conversation too. */
  loginExpiry?: LoginExpiry;
  /** The session token that the local tool's serve state holds now for a gateway address. */
  serveToken?: (gatewayUrl: string) => Promise<string | null>;
}

interface ConnectOptions {
  mode?: GatewayMode;
  profile?: string | null;
}

async function notifyDesktop(title: string, body: string): Promise<void> {
  let granted = await notifications.isPermissionGranted();
  if (!granted) granted = (await notifications.requestPermission()) === 'granted';
  if (granted) await notifications.notify(title, body);
}

export function createChatSession(options: ChatSessionOptions = {}) {
  const client = options.client ?? new GatewayRpcClient();
  const randomId = options.randomId ?? (() => crypto.randomUUID());

  const state = ref<ConnectionState>('idle');
  const liveSessionId = ref<string | null>(null);
  const currentStoredId = ref<string | null>(null);
  const auth = shallowRef<GatewayAuth | null>(null);
  const sessionWaitingInput = ref(false);
  /** When the reconnect ladder tries next (epoch ms), null while it does not wait. */
  const reconnectAt = ref<number | null>(null);
  const expiry = options.loginExpiry ?? useLoginExpiry();
  const serveToken = options.serveToken ?? currentServeToken;
  /** Counts changes of the stored session list made here (a new session's first reply). */
  const sessionsChanged = ref(0);
  let awaitingFirstReply = false;
  const activeProfile = computed(() => auth.value?.profile ?? null);

  /** The first turn of a new conversation reached the gateway: the stored list holds it now. */
  let firstTurnSent = false;

  function noteSessionStored(): void {
    if (!awaitingFirstReply || !currentStoredId.value) return;
    awaitingFirstReply = false;
    firstTurnSent = false;
    sessionsChanged.value += 1;
  }

  /** Leaving a conversation whose first turn went out, stopped or unanswered: it is listed all the same. */
  function noteLeavingSession(): void {
    if (firstTurnSent) noteSessionStored();
    firstTurnSent = false;
  }

  let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let reconnectAttempts = 0;
  let userDisconnected = false;
  let wasOpen = false;

  const stream = useReplyStream({
    frames: options.frames ?? animationFrames,
    onUnseenReply: () => void refreshHistory(),
    onReplyDone: () => noteSessionStored(),
    focus: options.focus ?? useWindowFocus(),
    notify: options.notify ?? notifyDesktop,
    randomId,
  });
  const progress = useToolProgress((embed) => {
    stream.flushDelta();
    stream.appendMessage({ id: `embed-${randomId()}`, role: 'assistant', content: '', ts: Date.now(), embed });
  });
  const requests = useServerRequests(client, liveSessionId, progress);
  const catalog = useSkillCatalog(client);
  const history = useHistoryPaging();
  const queue = useOfflineQueue(
    async (sessionId, text, messageId) => {
      // One turn at a time: each queued prompt waits for the reply to the one before.
      await stream.whenIdle();
      if (state.value !== 'open' || liveSessionId.value !== sessionId) throw new Error(NOT_CONNECTED);
      await client.request('prompt.submit', { session_id: sessionId, text });
      if (awaitingFirstReply) firstTurnSent = true;
      stream.queuedTurnStarted();
      if (messageId) stream.markSent(messageId);
    },
    () => (state.value === 'open' ? liveSessionId.value : null),
  );
  const prompts = usePrompts({
    client,
    stream,
    queue,
    state,
    liveSessionId,
    randomId,
    reloadSkills: () => void catalog.load(),
    resetProgress: progress.reset,
    turnSent: () => {
      if (awaitingFirstReply) firstTurnSent = true;
    },
    turnStopped: () => {
      // A stopped first turn may have had no answer to its submit yet; the prompt shown is enough.
      if (firstTurnSent || stream.messages.value.some((m) => m.role === 'user')) noteSessionStored();
    },
  });

  client.on('message.delta', stream.onDelta);
  client.on('message.complete', stream.onComplete);
  client.on('tool.start', progress.onToolStart);
  client.on('tool.progress', progress.onToolProgress);
  client.on('tool.complete', progress.onToolComplete);

  client.onState((next) => {
    state.value = next;
    if (next === 'closed' || next === 'error') {
      progress.reset();
      requests.forgetServerRequests();
      stream.channelLost();
      // The live session belonged to that connection; prompts wait for the next one.
      liveSessionId.value = null;
      if (wasOpen && !userDisconnected && auth.value) scheduleReconnect();
    }
    wasOpen = next === 'open';
  });

  /** Forgets everything of the old session: its messages, requests, queue and history. */
  function clearSession(): void {
    stream.reset();
    liveSessionId.value = null;
    currentStoredId.value = null;
    queue.clear();
    history.clear();
    sessionWaitingInput.value = false;
    progress.reset();
    requests.clear();
  }

  function cancelReconnectTimer(): void {
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    reconnectAt.value = null;
  }

  function scheduleReconnect(): void {
    const delay = RECONNECT_DELAYS_MS[Math.min(reconnectAttempts, RECONNECT_DELAYS_MS.length - 1)] as number;
    reconnectAttempts += 1;
    cancelReconnectTimer();
    reconnectAt.value = Date.now() + delay;
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      reconnectAt.value = null;
      void attemptReconnect();
    }, delay);
  }

  function flushQueue(): void {
    queue.flush().catch((error: unknown) => console.error('offline queue flush failed:', error));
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
      if (minted.status === 'error') {
        const text = errorText(minted.error);
        const message = `ws-ticket mint 失败（gated 登录态失效？）: ${text}`;
        throw EXPIRED_MINT.test(text) ? new LoginExpiredError(message) : new Error(message);
      }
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
    history.clear();
    progress.reset();
    sessionWaitingInput.value = false;
    auth.value = { gatewayUrl, token, mode, profile };
    userDisconnected = false;
    expiry.clear('gateway');
    awaitingFirstReply = true;
    cancelReconnectTimer();
    reconnectAttempts = 0;
    void catalog.load();
  }

  async function connect(gatewayUrl: string, token: string, opts: ConnectOptions = {}): Promise<void> {
    await openChannel(gatewayUrl, token, opts);
    flushQueue();
  }

  /**
   * On the local road the serve state is the source of the session token: the
   * tool writes a new one whenever it restarts its services. Takes the token
   * it holds now; true when that differs from the one in use.
   */
  async function refreshLocalToken(): Promise<boolean> {
    const record = auth.value;
    if (!record || record.mode !== 'loopback') return false;
    const token = await serveToken(record.gatewayUrl);
    // Another connect or a sign-out may have come meanwhile.
    if (!token || token === record.token || auth.value !== record) return false;
    auth.value = { ...record, token };
    // The next start restores with the token that works.
    if (record.profile) {
      commands
        .saveOnboardPairing(record.gatewayUrl, token, record.profile)
        .then((saved) => {
          if (saved.status === 'error') console.error('pairing token update failed:', saved.error);
        })
        .catch((error: unknown) => console.error('pairing token update failed:', error));
    }
    return true;
  }

  /** The local token was refused while the gateway itself answers: only a new login helps. */
  async function localTokenRefused(record: GatewayAuth): Promise<boolean> {
    if (record.mode !== 'loopback') return false;
    try {
      const probe = await commands.probeGateway(record.gatewayUrl);
      if (probe.status === 'error' || !probe.data.reachable) return false;
      const list = await commands.fetchSessions(record.gatewayUrl, record.token, record.mode, record.profile);
      return list.status === 'error' && REFUSED.test(errorText(list.error));
    } catch {
      return false;
    }
  }

  async function attemptReconnect(): Promise<void> {
    const channelBusy = () => state.value === 'open' || state.value === 'connecting';
    if (!auth.value || channelBusy()) return;
    await refreshLocalToken();
    const record = auth.value;
    if (!record || channelBusy()) return;
    const storedId = currentStoredId.value;
    try {
      await openChannel(record.gatewayUrl, record.token, { mode: record.mode, profile: record.profile });
    } catch (error) {
      console.error('reconnect attempt failed:', error);
      if (error instanceof LoginExpiredError || (auth.value === record && (await localTokenRefused(record)))) {
        // Stop the ladder: only a new login helps, and the user is told so.
        expiry.expire('gateway');
        userDisconnected = true;
        cancelReconnectTimer();
        client.close();
        return;
      }
      // A channel that opened without a session was closed, and its close has
      // already scheduled the next rung.
      if (!userDisconnected && reconnectTimer === null) scheduleReconnect();
      return;
    }
    if (storedId) {
      try {
        await resumeSession(storedId, false, true);
      } catch (error) {
        console.warn('reconnect resume failed, staying on fresh session:', error);
      }
    }
    // Queued prompts go to the session the user will see, once it exists.
    flushQueue();
  }

  function disconnect(): void {
    userDisconnected = true;
    expiry.clear('gateway');
    cancelReconnectTimer();
    client.close();
    // Sign-out: the old account's conversation and its credentials leave memory.
    clearSession();
    auth.value = null;
  }

  async function newSession(): Promise<void> {
    if (state.value !== 'open') throw new Error(NOT_CONNECTED);
    if (stream.busy()) throw new Error('会话正忙，请等待当前回复完成后再新建对话');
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
    noteLeavingSession();
    stream.reset();
    history.clear();
    liveSessionId.value = created.session_id;
    currentStoredId.value = typeof created.stored_session_id === 'string' ? created.stored_session_id : null;
    progress.reset();
    sessionWaitingInput.value = false;
    awaitingFirstReply = true;
  }

  async function deleteSession(storedId: string): Promise<void> {
    if (state.value !== 'open') throw new Error(NOT_CONNECTED);
    const profile = activeProfile.value;
    await client.request('session.delete', profile ? { session_id: storedId, profile } : { session_id: storedId });
  }

  async function resumeSession(storedId: string, flushAfter = true, reconnecting = false): Promise<void> {
    const record = auth.value;
    if (!record) throw new Error(NOT_CONNECTED);
    // After a drop the turn under way belongs to the session being resumed.
    const lostTurn = reconnecting && stream.awaitingLostTurn();
    if (stream.busy() && !lostTurn) throw new Error('会话正忙，请等待当前回复完成后再切换会话');
    const params: JsonObject = { session_id: storedId, omit_messages: true };
    if (record.profile) params.profile = record.profile;
    const completionsBefore = stream.completions();
    const reply = await client.request<unknown>('session.resume', params);
    if (!isObject(reply) || typeof reply.session_id !== 'string' || reply.session_id === '') {
      throw new Error('session.resume 未返回 session_id');
    }
    const page = await fetchHistoryPage(record, storedId, 0);

    // Prompts still waiting to be sent are not in the stored history yet.
    const queuedIds = new Set(queue.items.value.map((q) => q.messageId));
    const queued = stream.messages.value.filter((m) => queuedIds.has(m.id));
    if (currentStoredId.value !== storedId) noteLeavingSession();
    stream.show([...historyToMessages(page), ...queued]);
    history.start(page);
    liveSessionId.value = reply.session_id;
    currentStoredId.value = storedId;
    progress.reset();

    awaitingFirstReply = false;
    // A turn still under way shows once it completes, never from its middle on.
    // A turn that completed while the resume ran is over, and the history
    // fetched may predate its reply: fetch it again.
    const endedMeanwhile = stream.completions() !== completionsBefore;
    const underWay =
      !endedMeanwhile && (reply.status === 'running' || reply.status === 'waiting' || (lostTurn && reply.status === undefined));
    stream.turnUnderWay(underWay, underWay && reply.status !== 'waiting');
    if (endedMeanwhile) void refreshHistory();

    const open = requests.restoreOpen(reply);
    sessionWaitingInput.value = reply.status === 'waiting' && !open.approval && !open.clarify && !open.input;
    await requests.restorePendingApprovals(reply.session_id);
    if (flushAfter) flushQueue();
  }

  /** Shows the stored history again, for a reply whose start this page did not see. */
  async function refreshHistory(): Promise<void> {
    const record = auth.value;
    const storedId = currentStoredId.value;
    if (!record || !storedId) return;
    try {
      const page = await fetchHistoryPage(record, storedId, 0);
      if (currentStoredId.value !== storedId || stream.busy()) return;
      const queuedIds = new Set(queue.items.value.map((q) => q.messageId));
      stream.show([...historyToMessages(page), ...stream.messages.value.filter((m) => queuedIds.has(m.id))]);
      history.start(page);
    } catch (error) {
      console.error('会话历史刷新失败:', error);
    }
  }

  async function loadOlderMessages(): Promise<void> {
    const storedId = currentStoredId.value;
    const next = await history.loadOlder(
      auth.value,
      storedId,
      () => currentStoredId.value === storedId,
      () => stream.messages.value,
    );
    if (next) stream.messages.value = next;
  }

  function getApiAuth(): GatewayAuth | null {
    return auth.value ? { ...auth.value } : null;
  }

  return {
    state: readonly(state) as Readonly<Ref<ConnectionState>>,
    messages: computed<readonly ChatMessage[]>(() => stream.messages.value),
    draftingId: readonly(stream.draftingId),
    isWaiting: readonly(stream.isWaiting),
    skills: computed<readonly SkillEntry[]>(() => catalog.skills.value),
    skillsLoading: readonly(catalog.skillsLoading),
    stallElapsedSec: readonly(progress.stallElapsedSec),
    activeProfile,
    currentStoredId: readonly(currentStoredId),
    historyTruncated: readonly(history.historyTruncated),
    hasOlderHistory: readonly(history.hasOlderHistory),
    loadingOlder: readonly(history.loadingOlder),
    historyLoadFailed: readonly(history.historyLoadFailed),
    sessionWaitingInput: readonly(sessionWaitingInput),
    reconnectAt: readonly(reconnectAt),
    loginExpired: expiry.expired,
    sessionsChanged: readonly(sessionsChanged),
    /** Prompts can be typed once a session exists: while the channel is down they wait in the queue. */
    canCompose: computed(() => auth.value !== null && !expiry.expired.value),
    connect,
    disconnect,
    reconnect: attemptReconnect,
    refreshLocalToken,
    send: prompts.send,
    sendSkillMessage: prompts.sendSkillMessage,
    cancelWait: prompts.cancelWait,
    interruptTurn: prompts.interruptTurn,
    newSession,
    deleteSession,
    resumeSession: (storedId: string) => resumeSession(storedId),
    loadOlderMessages,
    getApiAuth,
    loadSkills: catalog.load,
    onApproval: requests.onApproval,
    onToolProgress: progress.onChange,
    onClarify: requests.onClarify,
    onSudo: requests.onSudo,
    onSecret: requests.onSecret,
    onServerRequestCancelled: requests.onCancelled,
    /** The shown requests belong to a session that is gone (sign-out, switch, new or resumed session). */
    onRequestsCleared: requests.onCleared,
    sendApprovalRespond: requests.sendApprovalRespond,
    sendClarifyRespond: requests.sendClarifyRespond,
    sendSudoRespond: (requestId: string, password: string) => requests.sendValueRespond('sudo', requestId, password),
    sendSecretRespond: (requestId: string, value: string) => requests.sendValueRespond('secret', requestId, value),
    /** The current tool progress, for a view that mounts while a tool runs. */
    currentToolProgress: progress.current,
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
