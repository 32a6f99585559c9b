// The user's answers to the agent's requests: to the server request itself
// when it came as one, otherwise through the gateway's respond methods.

import type { Ref } from 'vue';
import type { ClarifyAnswer } from '../requests';
import { isObject, type GatewayRpcClient, type JsonObject } from '../rpcClient';
import type { RequestRegistry } from './requestRegistry';
import type { ApprovalChoice, ToolProgressTracker } from './toolProgress';

export interface ClarifyResult {
  status: string;
  remaining?: string[];
}

export interface RequestAnswerDeps {
  client: GatewayRpcClient;
  registry: RequestRegistry;
  liveSessionId: Readonly<Ref<string | null>>;
  progress: ToolProgressTracker;
}

function resolvedCount(reply: unknown): number | null {
  return isObject(reply) && typeof reply.resolved === 'number' ? reply.resolved : null;
}

function clarifyResult(reply: unknown): ClarifyResult | null {
  if (!isObject(reply) || typeof reply.status !== 'string') return null;
  const out: ClarifyResult = { status: reply.status };
  if (Array.isArray(reply.remaining)) out.remaining = reply.remaining.filter((x): x is string => typeof x === 'string');
  return out;
}

export function useRequestAnswers({ client, registry, liveSessionId, progress }: RequestAnswerDeps) {
  async function answerAllApprovals(choice: ApprovalChoice): Promise<{ resolved: number } | null> {
    const entries = registry.entries('approval');
    for (const [id] of entries) {
      client.respond(id, { choice });
      registry.take(id);
    }
    if (entries.length) progress.approvalAnswered(choice);
    // Approvals that came as events wait on the gateway method; answering
    // only the server requests would leave them to time out as denied.
    const askGateway = entries.length === 0 || registry.eventApprovals.size > 0;
    if (!askGateway) return { resolved: entries.length };
    if (!liveSessionId.value) return entries.length ? { resolved: entries.length } : null;
    const reply = await client.request<unknown>('approval.respond', { session_id: liveSessionId.value, choice, all: true });
    registry.eventApprovals.clear();
    if (!entries.length) progress.approvalAnswered(choice);
    const more = resolvedCount(reply);
    if (more === null) return entries.length ? { resolved: entries.length } : null;
    return { resolved: entries.length + more };
  }

  async function answerApproval(choice: ApprovalChoice, requestId?: string): Promise<{ resolved: number } | null> {
    const found = requestId ? registry.find('approval', requestId) : null;
    if (found) {
      client.respond(found[0], { choice });
      registry.take(found[0]);
      progress.approvalAnswered(choice);
      return { resolved: 1 };
    }
    if (!liveSessionId.value) return null;
    const params: JsonObject = { session_id: liveSessionId.value, choice, all: false };
    if (requestId) params.request_id = requestId;
    const reply = await client.request<unknown>('approval.respond', params);
    registry.eventApprovals.delete(requestId ?? '');
    progress.approvalAnswered(choice);
    const resolved = resolvedCount(reply);
    return resolved === null ? null : { resolved };
  }

  function sendApprovalRespond(choice: ApprovalChoice, requestId?: string, all = false): Promise<{ resolved: number } | null> {
    return all ? answerAllApprovals(choice) : answerApproval(choice, requestId);
  }

  async function sendClarifyRespond(
    requestId: string,
    answer: ClarifyAnswer,
    questionId?: string | null,
  ): Promise<ClarifyResult | null> {
    if (!requestId) return null;
    const found = registry.find('clarify', requestId);
    if (found) {
      const [id, entry] = found;
      if (questionId) {
        const reply = await client.request('clarify.lock', { request_id: requestId, question_id: questionId, answer });
        const result = clarifyResult(reply);
        if (result && (result.status === 'expired' || (result.remaining && result.remaining.length === 0))) {
          registry.take(id);
        }
        return result;
      }
      // Without noted questions the answer is carried under "answer", so it is not lost.
      const key = entry.qids[0] ?? 'answer';
      client.respond(id, { answers: { [key]: answer } });
      registry.take(id);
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
    const found = registry.find(method, requestId);
    if (found) {
      client.respond(found[0], { value });
      registry.take(found[0]);
      return { status: 'ok' };
    }
    const params = method === 'sudo' ? { request_id: requestId, password: value } : { request_id: requestId, value };
    const reply = await client.request(`${method}.respond`, params);
    return isObject(reply) && typeof reply.status === 'string' ? { status: reply.status } : null;
  }

  return { sendApprovalRespond, sendClarifyRespond, sendValueRespond };
}
