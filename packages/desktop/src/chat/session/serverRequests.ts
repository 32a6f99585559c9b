// The agent's requests (approvals, clarifications, sudo and secret prompts),
// whether they came as events or as server requests, and their answers.

import type { Ref } from 'vue';
import {
  normalizeApproval,
  normalizeClarify,
  normalizeSecret,
  normalizeSudo,
  redactApprovalCommand,
  SERVER_REQUEST_METHODS,
  type ApprovalRequest,
  type ClarifyAnswer,
  type ClarifyRequest,
  type SecretRequest,
  type ServerRequestMethod,
  type SudoRequest,
} from '../requests';
import { isObject, type GatewayRpcClient, type JsonObject, type ServerRequest } from '../rpcClient';
import { listeners } from './listeners';
import type { ApprovalChoice, ToolProgressTracker } from './toolProgress';

export interface ClarifyResult {
  status: string;
  remaining?: string[];
}

interface OpenServerRequest {
  method: ServerRequestMethod;
  requestId: string;
  qids: string[];
}

export function useServerRequests(
  client: GatewayRpcClient,
  liveSessionId: Readonly<Ref<string | null>>,
  progress: ToolProgressTracker,
) {
  const registry = new Map<string, OpenServerRequest>();
  // Approvals that came as events and are answered through the gateway method.
  const eventApprovals = new Set<string>();

  const approvalListeners = listeners<ApprovalRequest>();
  const clarifyListeners = listeners<ClarifyRequest>();
  const sudoListeners = listeners<SudoRequest>();
  const secretListeners = listeners<SecretRequest>();
  const cancelledListeners = listeners<string>();
  const clearedListeners = listeners<void>();

  // Approvals are shown redacted whatever road they took; answers go by id.
  function announceApproval(approval: ApprovalRequest): void {
    approvalListeners.emit(redactApprovalCommand(approval));
  }

  client.on('approval.request', (params) => {
    const approval = normalizeApproval(params.payload);
    if (!approval) return;
    eventApprovals.add(approval.request_id);
    progress.approvalRaised(approval);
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
    progress.approvalRaised(approval);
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
      if (entries.length) progress.approvalAnswered(choice);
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
      if (!entries.length) progress.approvalAnswered(choice);
      const more = isObject(reply) && typeof reply.resolved === 'number' ? reply.resolved : null;
      if (more === null) return entries.length ? { resolved: entries.length } : null;
      return { resolved: entries.length + more };
    }
    if (requestId) {
      const found = findRegistered('approval', requestId);
      if (found) {
        client.respond(found[0], { choice });
        registry.delete(found[0]);
        progress.approvalAnswered(choice);
        return { resolved: 1 };
      }
    }
    if (!liveSessionId.value) return null;
    const params: JsonObject = { session_id: liveSessionId.value, choice, all: false };
    if (requestId) params.request_id = requestId;
    const reply = await client.request<unknown>('approval.respond', params);
    eventApprovals.delete(requestId ?? '');
    progress.approvalAnswered(choice);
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

  /** Shows the requests a resumed session still has open; true when one of them asks for input. */
  function restoreOpen(reply: JsonObject): { approval: boolean; clarify: boolean; input: boolean } {
    const pendingApproval = normalizeApproval(reply.pending_approval);
    const pendingClarify = normalizeClarify(reply.pending_clarify);
    if (pendingApproval) {
      eventApprovals.add(pendingApproval.request_id);
      announceApproval(pendingApproval);
    }
    if (pendingClarify) clarifyListeners.emit(pendingClarify);
    let input = false;
    if (Array.isArray(reply.open_requests)) {
      for (const entry of reply.open_requests) {
        if (!isObject(entry)) continue;
        const { id, method } = entry;
        if (typeof id !== 'string' || id === '' || typeof method !== 'string' || method === '') continue;
        if ((SERVER_REQUEST_METHODS as readonly string[]).includes(method)) input = true;
        client.dispatchServerRequest({ id, method, params: entry.params });
      }
    }
    return { approval: pendingApproval !== null, clarify: pendingClarify !== null, input };
  }

  /** Adds the approvals the gateway still waits on (best effort). */
  async function restorePendingApprovals(sessionId: string): Promise<void> {
    try {
      const pending = await client.request<unknown>('approval.pending', { session_id: sessionId });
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
  }

  return {
    sendApprovalRespond,
    sendClarifyRespond,
    sendValueRespond,
    restoreOpen,
    restorePendingApprovals,
    /** The channel closed: its server requests can no longer be answered. */
    forgetServerRequests: (): void => registry.clear(),
    /** Forgets every request and tells the views their cards are gone. */
    clear(): void {
      registry.clear();
      eventApprovals.clear();
      clearedListeners.emit();
    },
    onApproval: approvalListeners.add,
    onClarify: clarifyListeners.add,
    onSudo: sudoListeners.add,
    onSecret: secretListeners.add,
    onCancelled: cancelledListeners.add,
    onCleared: clearedListeners.add,
  };
}
