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
  type ClarifyRequest,
  type SecretRequest,
  type SudoRequest,
} from '../requests';
import { isObject, type GatewayRpcClient, type JsonObject, type ServerRequest } from '../rpcClient';
import { listeners } from './listeners';
import { useRequestAnswers } from './requestAnswers';
import { useRequestRegistry, type RequestRegistry } from './requestRegistry';
import type { ToolProgressTracker } from './toolProgress';

export type { ClarifyResult } from './requestAnswers';

/** Where the views learn of the requests: shown, withdrawn by the agent, or gone with their session. */
function requestAnnouncers() {
  const approvals = listeners<ApprovalRequest>();
  return {
    approvals,
    clarify: listeners<ClarifyRequest>(),
    sudo: listeners<SudoRequest>(),
    secret: listeners<SecretRequest>(),
    cancelled: listeners<string>(),
    cleared: listeners<void>(),
    // Approvals are shown redacted whatever road they took; answers go by id.
    approval(approval: ApprovalRequest): void {
      approvals.emit(redactApprovalCommand(approval));
    },
  };
}

type Announcers = ReturnType<typeof requestAnnouncers>;

/** The question ids of a clarification server request, in order. */
function clarifyQuestionIds(params: JsonObject): string[] {
  const questions = Array.isArray(params.questions) ? params.questions : [];
  return questions.map((q) => (isObject(q) && typeof q.qid === 'string' ? q.qid : '')).filter((qid) => qid !== '');
}

function listenForEvents(
  client: GatewayRpcClient,
  registry: RequestRegistry,
  progress: ToolProgressTracker,
  announce: Announcers,
): void {
  client.on('approval.request', (params) => {
    const approval = normalizeApproval(params.payload);
    if (!approval) return;
    registry.eventApprovals.add(approval.request_id);
    progress.approvalRaised(approval);
    announce.approval(approval);
  });
  client.on('clarify.request', (params) => {
    const request = normalizeClarify(params.payload);
    if (request) announce.clarify.emit(request);
  });
  client.on('sudo.request', (params) => {
    const request = normalizeSudo(params.payload);
    if (request) announce.sudo.emit(request);
  });
  client.on('secret.request', (params) => {
    const request = normalizeSecret(params.payload);
    if (request) announce.secret.emit(request);
  });
  client.on('request.cancel', (params) => {
    const payload = isObject(params.payload) ? params.payload : {};
    const id = payload.id;
    if (typeof id !== 'string' || id === '') return;
    const entry = registry.take(id);
    const requestId = entry ? entry.requestId : id;
    registry.eventApprovals.delete(requestId);
    announce.cancelled.emit(requestId);
  });
}

function listenForServerRequests(
  client: GatewayRpcClient,
  registry: RequestRegistry,
  progress: ToolProgressTracker,
  announce: Announcers,
): void {
  client.onServerRequest('approval', (req: ServerRequest) => {
    const approval = normalizeApproval(req.params);
    if (!approval) return client.respondError(req.id, -32602, 'invalid approval payload');
    registry.add(req.id, { method: 'approval', requestId: approval.request_id, qids: [] });
    progress.approvalRaised(approval);
    announce.approval(approval);
  });
  client.onServerRequest('clarify', (req) => {
    const qids = clarifyQuestionIds(req.params);
    const request = normalizeClarify({ ...req.params, request_id: req.id });
    if (!request) return client.respondError(req.id, -32602, 'invalid clarify payload');
    registry.add(req.id, { method: 'clarify', requestId: req.id, qids });
    announce.clarify.emit(request);
  });
  client.onServerRequest('sudo', (req) => {
    const request = normalizeSudo({ ...req.params, request_id: req.id });
    if (!request) return client.respondError(req.id, -32602, 'invalid sudo payload');
    registry.add(req.id, { method: 'sudo', requestId: req.id, qids: [] });
    announce.sudo.emit(request);
  });
  client.onServerRequest('secret', (req) => {
    const request = normalizeSecret({ ...req.params, request_id: req.id });
    if (!request) return client.respondError(req.id, -32602, 'invalid secret payload');
    registry.add(req.id, { method: 'secret', requestId: req.id, qids: [] });
    announce.secret.emit(request);
  });
}

export function useServerRequests(
  client: GatewayRpcClient,
  liveSessionId: Readonly<Ref<string | null>>,
  progress: ToolProgressTracker,
) {
  const registry = useRequestRegistry();
  const announce = requestAnnouncers();
  const answers = useRequestAnswers({ client, registry, liveSessionId, progress });
  listenForEvents(client, registry, progress, announce);
  listenForServerRequests(client, registry, progress, announce);

  /** Shows the requests a resumed session still has open; true when one of them asks for input. */
  function restoreOpen(reply: JsonObject): { approval: boolean; clarify: boolean; input: boolean } {
    const pendingApproval = normalizeApproval(reply.pending_approval);
    const pendingClarify = normalizeClarify(reply.pending_clarify);
    if (pendingApproval) {
      registry.eventApprovals.add(pendingApproval.request_id);
      announce.approval(pendingApproval);
    }
    if (pendingClarify) announce.clarify.emit(pendingClarify);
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
  /** `current` tells whether the session is still the one shown once the answer is in. */
  async function restorePendingApprovals(sessionId: string, current: () => boolean = () => true): Promise<void> {
    try {
      const pending = await client.request<unknown>('approval.pending', { session_id: sessionId });
      if (!current()) return;
      const list = isObject(pending) && Array.isArray(pending.approvals) ? pending.approvals : [];
      for (const entry of list) {
        const approval = normalizeApproval(entry);
        if (!approval) {
          console.warn('approval.pending 条目缺 command 字段，跳过扇出:', entry);
          continue;
        }
        if (!registry.find('approval', approval.request_id)) registry.eventApprovals.add(approval.request_id);
        announce.approval(approval);
      }
    } catch (error) {
      console.error('approval.pending 补全失败（快照卡已重建，best-effort 忽略）:', error);
    }
  }

  return {
    ...answers,
    restoreOpen,
    restorePendingApprovals,
    forgetServerRequests: registry.forgetServerRequests,
    /** Forgets every request and tells the views their cards are gone. */
    clear(): void {
      registry.clear();
      announce.cleared.emit();
    },
    onApproval: announce.approvals.add,
    onClarify: announce.clarify.add,
    onSudo: announce.sudo.add,
    onSecret: announce.secret.add,
    onCancelled: announce.cancelled.add,
    onCleared: announce.cleared.add,
  };
}

export type ServerRequests = ReturnType<typeof useServerRequests>;
