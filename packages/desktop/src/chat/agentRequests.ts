// The agent's requests as one chat view shows them: waiting approvals, the
// shown clarification, sudo and secret requests, and the tool progress.
// Lives as long as the component that creates it.

import { computed, getCurrentScope, onScopeDispose, ref, shallowRef, watch } from 'vue';
import type { ApprovalChoice, ChatSession, ToolProgress } from './chatSession';
import type { ApprovalRequest, ClarifyAnswer, ClarifyRequest, SecretRequest, SudoRequest } from './requests';

export function useAgentRequests(session: ChatSession) {
  const pendingApprovals = shallowRef<ApprovalRequest[]>([]);
  const toolProgress = shallowRef<ToolProgress | null>(null);
  const pendingClarify = shallowRef<ClarifyRequest | null>(null);
  const pendingSudo = shallowRef<SudoRequest | null>(null);
  const pendingSecret = shallowRef<SecretRequest | null>(null);
  const currentApproval = computed(() => pendingApprovals.value[0] ?? null);
  const pendingCount = computed(() => pendingApprovals.value.length);
  const approvalDisconnected = computed(() => pendingApprovals.value.length > 0 && session.state.value !== 'open');

  function removeApprovals(requestId: string): void {
    pendingApprovals.value = pendingApprovals.value.filter((a) => a.request_id !== requestId);
  }

  const stops = [
    session.onApproval((approval) => {
      const id = approval.request_id;
      if (id !== '' && pendingApprovals.value.some((a) => a.request_id === id)) return;
      pendingApprovals.value = [...pendingApprovals.value, approval];
    }),
    session.onToolProgress((p) => (toolProgress.value = p)),
    session.onClarify((r) => (pendingClarify.value = r)),
    session.onSudo((r) => (pendingSudo.value = r)),
    session.onSecret((r) => (pendingSecret.value = r)),
    session.onServerRequestCancelled((requestId) => {
      removeApprovals(requestId);
      if (pendingClarify.value?.request_id === requestId) pendingClarify.value = null;
      if (pendingSudo.value?.request_id === requestId) pendingSudo.value = null;
      if (pendingSecret.value?.request_id === requestId) pendingSecret.value = null;
    }),
    session.onRequestsCleared(() => {
      pendingApprovals.value = [];
      pendingClarify.value = null;
      pendingSudo.value = null;
      pendingSecret.value = null;
      toolProgress.value = null;
    }),
  ];
  toolProgress.value = session.currentToolProgress();

  function dispose(): void {
    for (const stop of stops.splice(0)) stop();
  }
  if (getCurrentScope()) onScopeDispose(dispose);

  async function respond(choice: ApprovalChoice): Promise<void> {
    const current = currentApproval.value;
    if (!current) return;
    const result = await session.sendApprovalRespond(choice, current.request_id);
    if (result && result.resolved === 0) {
      console.info('approval.respond resolved=0（已被超时/interrupt deny），本地移除卡:', current.request_id);
    }
    removeApprovals(current.request_id);
    if (choice === 'deny') toolProgress.value = null;
  }

  async function approveAll(): Promise<void> {
    if (pendingApprovals.value.length === 0) return;
    await session.sendApprovalRespond('once', undefined, true);
    pendingApprovals.value = [];
  }

  function clearPendingApprovals(): void {
    pendingApprovals.value = [];
  }

  async function respondClarify({ answer, questionId }: { answer: ClarifyAnswer; questionId?: string | null }): Promise<void> {
    const shown = pendingClarify.value;
    if (!shown) return;
    const result = await session.sendClarifyRespond(shown.request_id, answer, questionId ?? undefined);
    if (pendingClarify.value !== shown) return;
    if (result?.status === 'expired') {
      pendingClarify.value = null;
      return;
    }
    if (questionId && shown.questions.length > 0) {
      const answers = { ...shown.answers, [questionId]: answer };
      const allAnswered = shown.questions.every((q) => q.qid in answers);
      const noneRemaining = Array.isArray(result?.remaining) && result.remaining.length === 0;
      pendingClarify.value = allAnswered || noneRemaining ? null : { ...shown, answers };
      return;
    }
    pendingClarify.value = null;
  }

  async function respondSudo(password: string): Promise<void> {
    const shown = pendingSudo.value;
    if (!shown) return;
    const result = await session.sendSudoRespond(shown.request_id, password);
    if (result?.status === 'expired') console.info('sudo.respond expired（服务端已超时），移除卡:', shown.request_id);
    if (pendingSudo.value === shown) pendingSudo.value = null;
  }

  async function respondSecret(value: string): Promise<void> {
    const shown = pendingSecret.value;
    if (!shown) return;
    const result = await session.sendSecretRespond(shown.request_id, value);
    if (result?.status === 'expired') console.info('secret.respond expired（服务端已超时），移除卡:', shown.request_id);
    if (pendingSecret.value === shown) pendingSecret.value = null;
  }

  return {
    pendingApprovals: computed<readonly ApprovalRequest[]>(() => pendingApprovals.value),
    currentApproval,
    pendingCount,
    approvalDisconnected,
    toolProgress: computed(() => toolProgress.value),
    pendingClarify: computed(() => pendingClarify.value),
    pendingSudo: computed(() => pendingSudo.value),
    pendingSecret: computed(() => pendingSecret.value),
    respond,
    approveAll,
    clearPendingApprovals,
    respondClarify,
    respondSudo,
    respondSecret,
    dispose,
  };
}

export type AgentRequests = ReturnType<typeof useAgentRequests>;

/** The clarification submission under way and the last failed one, for the card. */
export function useClarifySubmission(requests: AgentRequests) {
  const submitting = shallowRef<{ requestId: string; questionId: string | null } | null>(null);
  const failedFor = ref<string | null>(null);

  watch(
    () => requests.pendingClarify.value?.request_id ?? null,
    () => {
      submitting.value = null;
      failedFor.value = null;
    },
    { flush: 'sync' },
  );

  async function submit(answer: { questionId?: string | null; answer: ClarifyAnswer }): Promise<void> {
    const shown = requests.pendingClarify.value;
    if (!shown || submitting.value?.requestId === shown.request_id) return;
    const record = { requestId: shown.request_id, questionId: answer.questionId ?? null };
    submitting.value = record;
    failedFor.value = null;
    try {
      await requests.respondClarify(answer);
    } catch (error) {
      if (requests.pendingClarify.value?.request_id === shown.request_id) {
        console.error('clarify.respond failed:', shown.request_id, error);
        failedFor.value = shown.request_id;
      }
    } finally {
      if (submitting.value === record) submitting.value = null;
    }
  }

  const state = computed(() => {
    const id = requests.pendingClarify.value?.request_id ?? null;
    const mine = id !== null && submitting.value?.requestId === id ? submitting.value : null;
    return {
      submitting: mine !== null,
      submittingQuestionId: mine ? mine.questionId : null,
      submitError: id !== null && failedFor.value === id,
    };
  });

  return { submit, state };
}
