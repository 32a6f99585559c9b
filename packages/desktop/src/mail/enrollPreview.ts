// The state machine of the enrolment flow: choices, the preview that the
// data service renders (polled, possibly for minutes), the user's edits
// kept across regenerations, review marks, saving the edits and enrolling.
// Enrolling sends real mail, so nothing here is sent again on its own and
// a second confirm is refused while one runs.

import { getCurrentScope, onScopeDispose, reactive, readonly, toRefs } from 'vue';
import { DataViewError, neverSent, RETRY_DELAYS_MS, type DataProblem } from '@/data/dataService';
import type { SequencePlanSummary } from '@/data/sequencePlan';
import type {
  EnrollResult,
  PreviewEditsResult,
  PreviewMessage,
  PreviewOverride,
  PreviewRequest,
  PreviewStatus,
  ProductGroup,
  ProductLinePlan,
  ProductLineRef,
  SequenceDetail,
  TaskProductLineReceipt,
} from './requests';

export const POLL_INTERVAL_MS = 1_600;
export const SLOW_AFTER_MS = 300_000;
export const SLOW_POLL_INTERVAL_MS = 30_000;
const TICK_MS = 1_000;

export type EnrollPhase = 'config' | 'previewing' | 'failed' | 'ready' | 'enrolling' | 'done';
export type StartRefusal =
  | 'empty-basket'
  | 'no-sequence'
  | 'product-unavailable'
  | 'no-plan'
  | 'unresolved-product'
  | 'cancelled'
  | 'start-failed';

export interface EnrollRequests {
  startPreview: (request: PreviewRequest) => Promise<{ preview_token: string }>;
  pollPreview: (token: string) => Promise<PreviewStatus>;
  savePreviewEdits: (token: string, overrides: PreviewOverride[], revision: number) => Promise<PreviewEditsResult>;
  enroll: (token: string, revision: number) => Promise<EnrollResult>;
  saveTaskProductLines: (taskIds: string[], productLineId: string) => Promise<TaskProductLineReceipt>;
  /** Reads the members of a sequence: how an enrolment whose answer was lost is checked when the preview cannot tell. */
  getMailSequence?: (sequenceId: string) => Promise<SequenceDetail>;
}

/**
 * After an enrolment failed without a clear refusal: "checking" while the
 * service is asked, "not-enrolled" when it said nothing was enrolled,
 * "unknown" when it could not tell (sending stays blocked until a new check).
 */
export type EnrollCheck = 'none' | 'checking' | 'not-enrolled' | 'unknown';

const ENROLLED_CODES = new Set(['preview_already_enrolled', 'already_enrolled']);

/**
 * Whether a failed enrolment may still have been carried out: no answer came
 * (a time-out, a cut connection), or one came that could not be read. A
 * refusal that names its cause, a refused login, a missing preview and a
 * connection that never opened sent nothing.
 */
export function enrolMayHaveApplied(error: unknown): boolean {
  if (!(error instanceof DataViewError)) return true;
  if (error.problem) return false;
  if (error.kind === 'auth' || error.kind === 'not-found') return false;
  return !neverSent(error);
}

const alreadyEnrolled = (error: unknown) => ENROLLED_CODES.has(problemOf(error)?.error_code ?? '');

export interface Draft {
  lead_id: string;
  step: number;
  subject: string;
  body: string;
  dirty: boolean;
  saved: boolean;
}

export type Outcome = { ok: true } | { ok: false; error: string };

export const messageKey = (leadId: string, step: number) => `${leadId}:${step}`;

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const problemOf = (error: unknown): DataProblem | null => {
  const problem = (error as { problem?: unknown } | null)?.problem;
  return typeof problem === 'object' && problem !== null ? (problem as DataProblem) : null;
};
const kindOf = (error: unknown) => (error as { kind?: unknown } | null)?.kind;

/** Why the last save of the drafts failed, so the hint can name what fixes it. */
export type DraftFailure = 'stale' | 'expired' | 'language' | 'other';

export function draftFailureOf(error: unknown): DraftFailure {
  const message = messageOf(error);
  if (kindOf(error) === 'not-found' || message.includes('[not-found]') || /(^|\D)404(\D|$)/.test(message)) return 'expired';
  const code = problemOf(error)?.error_code ?? '';
  if (/language/i.test(code)) return 'language';
  if (/stale/i.test(code) || /\bstale\b/i.test(message)) return 'stale';
  return 'other';
}


function statusProblem(status: PreviewStatus): DataProblem | null {
  if (!status.error_code || !status.error_source) return null;
  const problem: DataProblem = { error_code: status.error_code, error_source: status.error_source };
  if (status.field_key) problem.field_key = status.field_key;
  if (status.lead_id) problem.lead_id = status.lead_id;
  if (status.step !== undefined) problem.step = status.step;
  return problem;
}

export function useEnrollPreview(leadIds: readonly string[], requests: EnrollRequests) {
  const state = reactive({
    phase: 'config' as EnrollPhase,
    step: 1 as 1 | 2 | 3,
    leadIds: [...leadIds] as readonly string[],
    sequenceId: null as string | null,
    sequenceCopy: null as SequencePlanSummary | null,
    allowRecontact: false,
    allowRoleAddress: false,
    productLines: [] as ProductLineRef[],
    plan: null as ProductLinePlan | null,
    sessionOverrides: {} as Record<string, string>,
    productError: null as string | null,
    productLoading: true,
    previewToken: null as string | null,
    result: null as PreviewStatus | null,
    pollError: null as string | null,
    pollNotice: null as string | null,
    errorProblem: null as DataProblem | null,
    elapsedSeconds: 0,
    enrollResult: null as EnrollResult | null,
    enrollError: null as string | null,
    enrollCheck: 'none' as EnrollCheck,
    /** Members of the sequence among this preview's leads, when a check counted them. */
    enrolledMembers: null as number | null,
    drafts: {} as Record<string, Draft>,
    draftCount: 0,
    draftNotice: null as string | null,
    draftError: null as string | null,
    draftFailure: null as DraftFailure | null,
    reviewed: {} as Record<string, true>,
    reviewedCount: 0,
    unreviewedCount: 0,
  });

  const generated = new Map<string, { subject: string; body: string }>();
  let reusable: { token: string; fingerprint: string } | null = null;
  let generation = 0;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let elapsedTimer: ReturnType<typeof setInterval> | null = null;
  let stopped = false;

  const fingerprint = () => JSON.stringify([state.sequenceId, state.allowRecontact, state.allowRoleAddress]);
  const findMessage = (leadId: string, step: number): PreviewMessage | undefined =>
    state.result?.messages.find((m) => m.lead_id === leadId && m.step === step);
  const resultKeys = () => new Set((state.result?.messages ?? []).map((m) => messageKey(m.lead_id, m.step)));

  function recountDrafts() {
    let n = 0;
    for (const [key, draft] of Object.entries(state.drafts)) {
      const gen = generated.get(key);
      if (gen && (gen.subject !== draft.subject || gen.body !== draft.body)) n += 1;
    }
    state.draftCount = n;
  }

  function recountReview() {
    const keys = resultKeys();
    const kept: Record<string, true> = {};
    for (const key of Object.keys(state.reviewed)) if (keys.has(key)) kept[key] = true;
    state.reviewed = kept;
    state.reviewedCount = Object.keys(kept).length;
    state.unreviewedCount = keys.size - state.reviewedCount;
  }

  function unmark(key: string) {
    if (!(key in state.reviewed)) return;
    const next = { ...state.reviewed };
    delete next[key];
    state.reviewed = next;
    recountReview();
  }

  function stopElapsed() {
    if (elapsedTimer !== null) clearInterval(elapsedTimer);
    elapsedTimer = null;
  }

  function stopPolling() {
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
    stopElapsed();
    stopped = true;
  }

  function takeIn(status: PreviewStatus) {
    state.result = status;
    generated.clear();
    for (const m of status.messages) generated.set(messageKey(m.lead_id, m.step), { subject: m.subject, body: m.body });
    // The new preview may not hold what the user wrote: a draft is compared
    // with the message it now stands for, so a confirm saves what differs.
    for (const [key, draft] of Object.entries(state.drafts)) {
      const m = status.messages.find((x) => messageKey(x.lead_id, x.step) === key);
      if (!m) continue;
      const dirty = draft.subject !== m.subject || draft.body !== m.body;
      const gen = generated.get(key)!;
      state.drafts[key] = { ...draft, dirty, saved: !dirty && (draft.subject !== gen.subject || draft.body !== gen.body) };
    }
    recountDrafts();
    recountReview();
  }

  function beginPolling(token: string, gen: number, print: string) {
    stopped = false;
    state.elapsedSeconds = 0;
    const current = () => !stopped && gen === generation && state.previewToken === token;
    stopElapsed();
    elapsedTimer = setInterval(() => {
      if (gen === generation && state.previewToken === token) state.elapsedSeconds += 1;
      else stopElapsed();
    }, TICK_MS);
    const began = Date.now();
    let failures = 0;
    const tick = async () => {
      pollTimer = null;
      if (!current()) return;
      let status: PreviewStatus;
      try {
        status = await requests.pollPreview(token);
        failures = 0;
      } catch (error) {
        if (!current()) return;
        // A poll is a read: a passing outage (a 503, a garbled answer) is asked again before the preview counts as failed.
        const delay = RETRY_DELAYS_MS[failures];
        if (error instanceof DataViewError && error.retryable && error.kind !== 'not-found' && delay !== undefined) {
          failures += 1;
          pollTimer = setTimeout(tick, delay);
          return;
        }
        stopElapsed();
        state.pollError = kindOf(error) === 'not-found' ? '预览会话已中断，请重新生成。' : messageOf(error);
        state.errorProblem = problemOf(error);
        state.phase = 'failed';
        return;
      }
      if (!current()) return;
      if (status.status === 'running') {
        if (Date.now() - began > SLOW_AFTER_MS) {
          state.pollNotice = '后台仍在生成。你可以继续等待，或稍后返回；预览不会自动入列。';
          stopElapsed();
          pollTimer = setTimeout(tick, SLOW_POLL_INTERVAL_MS);
        } else {
          pollTimer = setTimeout(tick, POLL_INTERVAL_MS);
        }
        return;
      }
      stopElapsed();
      if (status.status === 'failed') {
        state.result = null;
        state.pollError = status.error ?? '渲染失败（无详情）';
        state.errorProblem = statusProblem(status);
        state.phase = 'failed';
        return;
      }
      state.pollNotice = null;
      reusable = { token, fingerprint: print };
      takeIn(status);
      state.phase = 'ready';
      state.step = 2;
    };
    void tick();
  }

  async function start(): Promise<{ ok: true } | { ok: false; reason: StartRefusal }> {
    if (state.leadIds.length === 0) return { ok: false, reason: 'empty-basket' };
    if (!state.sequenceId) return { ok: false, reason: 'no-sequence' };
    if (state.productError) return { ok: false, reason: 'product-unavailable' };
    if (!state.plan) return { ok: false, reason: 'no-plan' };
    if (!state.plan.ready) return { ok: false, reason: 'unresolved-product' };
    const mapping: Record<string, string> = {};
    for (const group of state.plan.groups) {
      if (!group.product_line_id) continue;
      for (const task of group.task_ids) mapping[task] = state.sessionOverrides[task] ?? group.product_line_id;
    }
    const gen = ++generation;
    const print = fingerprint();
    const reuse = reusable && reusable.fingerprint === print ? reusable.token : null;
    stopPolling();
    state.draftError = null;
    state.draftFailure = null;
    state.pollError = null;
    state.pollNotice = null;
    state.errorProblem = null;
    state.enrollError = null;
    state.phase = 'previewing';
    state.step = 2;
    const request: PreviewRequest = {
      lead_ids: state.leadIds,
      sequence_id: state.sequenceId,
      product_line_by_task_id: mapping,
      allow_recontact: state.allowRecontact,
      allow_role_address: state.allowRoleAddress,
    };
    if (reuse) request.reuse_from_token = reuse;
    let token: string;
    try {
      token = (await requests.startPreview(request)).preview_token;
    } catch (error) {
      if (gen !== generation) return { ok: false, reason: 'cancelled' };
      if (!state.result) {
        state.pollError = messageOf(error);
        state.errorProblem = problemOf(error);
        state.phase = 'failed';
      } else {
        if (reuse) reusable = null;
        state.draftError =
          `重新生成失败，仍保留上一次预览与草稿：${messageOf(error)}` +
          (reuse ? ' 已停止复用旧预览；再次生成会重新渲染完整预览。' : '');
        state.phase = 'ready';
      }
      return { ok: false, reason: 'start-failed' };
    }
    if (gen !== generation) return { ok: false, reason: 'cancelled' };
    const kept = state.draftCount;
    generated.clear();
    state.draftNotice = kept > 0 ? `已保留 ${kept} 处手填修改；请在本次预览中复核后再确认。` : null;
    state.result = null;
    state.previewToken = token;
    state.reviewed = {};
    state.reviewedCount = 0;
    state.unreviewedCount = 0;
    beginPolling(token, gen, print);
    return { ok: true };
  }

  function editMessage(leadId: string, step: number, patch: { subject?: string; body?: string }) {
    const m = findMessage(leadId, step);
    if (!m) return;
    const key = messageKey(leadId, step);
    const draft = state.drafts[key];
    const subject = patch.subject ?? draft?.subject ?? m.subject;
    const body = patch.body ?? draft?.body ?? m.body;
    const dirty = subject !== m.subject || body !== m.body;
    const gen = generated.get(key) ?? m;
    state.drafts[key] = { lead_id: leadId, step, subject, body, dirty, saved: !dirty && (subject !== gen.subject || body !== gen.body) };
    recountDrafts();
    unmark(key);
    state.draftError = null;
  }

  function restoreMessage(leadId: string, step: number) {
    const key = messageKey(leadId, step);
    const gen = generated.get(key);
    const m = findMessage(leadId, step);
    if (!gen || !m) return;
    const dirty = gen.subject !== m.subject || gen.body !== m.body;
    state.drafts[key] = { lead_id: leadId, step, subject: gen.subject, body: gen.body, dirty, saved: false };
    recountDrafts();
    unmark(key);
    state.draftError = null;
    state.draftNotice = null;
  }

  async function copyMessage(leadId: string, step: number): Promise<boolean> {
    const m = findMessage(leadId, step);
    if (!m) return false;
    const body = state.drafts[messageKey(leadId, step)]?.body ?? m.body;
    try {
      await navigator.clipboard.writeText(body);
      state.draftError = null;
      return true;
    } catch (error) {
      state.draftError = `复制正文失败：${messageOf(error)}`;
      return false;
    }
  }

  function markReviewed(leadId: string, step: number, flag = true) {
    if (!findMessage(leadId, step)) return;
    const key = messageKey(leadId, step);
    const next = { ...state.reviewed };
    if (flag) next[key] = true;
    else delete next[key];
    state.reviewed = next;
    recountReview();
  }

  function markWhere(test: (m: PreviewMessage) => boolean) {
    const next = { ...state.reviewed };
    for (const m of state.result?.messages ?? []) if (test(m)) next[messageKey(m.lead_id, m.step)] = true;
    state.reviewed = next;
    recountReview();
  }

  async function saveDrafts(): Promise<Outcome> {
    const token = state.previewToken;
    if (!token) return { ok: false, error: '预览会话不存在或已过期。' };
    const keys = resultKeys();
    const toSend = Object.entries(state.drafts).filter(([key, d]) => d.dirty && keys.has(key));
    if (toSend.length === 0) return { ok: true };
    const result = state.result!;
    let reply: PreviewEditsResult;
    try {
      reply = await requests.savePreviewEdits(
        token,
        toSend.map(([, d]) => ({ lead_id: d.lead_id, step: d.step, subject: d.subject, body: d.body })),
        result.payload_revision ?? 0,
      );
    } catch (error) {
      const message = messageOf(error);
      state.draftError = `草稿保存失败：${message}`;
      state.errorProblem = problemOf(error);
      state.draftFailure = draftFailureOf(error);
      if (state.draftFailure === 'expired') {
        state.draftNotice = '预览会话已过期。本地草稿仍保留；重新生成后请逐封复核再确认。';
      }
      return { ok: false, error: state.draftError };
    }
    // A reply for a preview that is no longer shown must not touch the new one.
    if (state.previewToken !== token || state.result !== result) return { ok: false, error: '预览未就绪——请回到生成页确认' };
    result.payload_revision = reply.payload_revision;
    for (const r of reply.messages) {
      const m = result.messages.find((x) => x.lead_id === r.lead_id && x.step === r.step);
      if (m) Object.assign(m, { subject: r.subject, body: r.body, footer: r.footer });
    }
    for (const [key, d] of toSend) {
      const r = reply.messages.find((x) => messageKey(x.lead_id, x.step) === key);
      if (r && r.subject === d.subject && r.body === d.body) state.drafts[key] = { ...d, dirty: false, saved: true };
    }
    recountDrafts();
    state.errorProblem = null;
    state.draftError = null;
    state.draftFailure = null;
    state.draftNotice = null;
    return { ok: true };
  }

  /**
   * Asks the service whether the preview was enrolled after its answer was
   * lost: the preview itself first (an enrolled one answers so), else the
   * sequence's members.
   */
  async function verifyEnrolment(token: string, sequenceId: string | null, leads: readonly string[], known = false): Promise<void> {
    state.enrollCheck = 'checking';
    let enrolled: boolean | null = known ? true : null;
    if (!known) {
      try {
        await requests.pollPreview(token);
        enrolled = false;
      } catch (error) {
        if (alreadyEnrolled(error)) enrolled = true;
      }
    }
    let members: number | null = null;
    if (sequenceId && requests.getMailSequence && enrolled !== false) {
      try {
        const wanted = new Set(leads);
        members = (await requests.getMailSequence(sequenceId)).members.filter((m) => wanted.has(m.lead_id)).length;
        enrolled ??= members > 0;
      } catch {
        // the members stay unknown; the preview's answer, if any, decides
      }
    }
    if (state.previewToken !== token) return;
    state.enrolledMembers = members;
    if (enrolled === true) {
      state.enrollCheck = 'none';
      state.enrollError = null;
      state.phase = 'done';
      state.step = 3;
    } else {
      state.enrollCheck = enrolled === false ? 'not-enrolled' : 'unknown';
    }
  }

  let checkedToken: string | null = null;

  async function recheckEnrolment(): Promise<void> {
    if (!checkedToken || state.enrollCheck === 'checking' || state.phase === 'done') return;
    await verifyEnrolment(checkedToken, state.result?.sequence_id ?? state.sequenceId, previewLeads());
  }

  const previewLeads = () => [...new Set((state.result?.messages ?? []).map((m) => m.lead_id))];

  async function confirm(): Promise<Outcome> {
    if (state.phase === 'enrolling') return { ok: false, error: '正在提交入列，请稍候。' };
    if (state.phase === 'done') return { ok: true };
    if (state.enrollCheck === 'checking' || state.enrollCheck === 'unknown') {
      return { ok: false, error: '入列状态尚未核实，为避免重复发送，暂不能再次确认。' };
    }
    if (!state.previewToken || !state.result) return { ok: false, error: '预览未就绪——请回到生成页确认' };
    recountReview();
    if (state.unreviewedCount > 0) {
      return { ok: false, error: `还有 ${state.unreviewedCount} 封邮件未标记审核，请逐封核对后再确认。` };
    }
    state.phase = 'enrolling';
    state.enrollError = null;
    state.enrollCheck = 'none';
    state.enrolledMembers = null;
    const saved = await saveDrafts();
    if (!saved.ok) {
      state.phase = 'ready';
      state.step = 2;
      return saved;
    }
    const token = state.previewToken;
    try {
      state.enrollResult = await requests.enroll(token, state.result?.payload_revision ?? 0);
      state.phase = 'done';
      state.step = 3;
      return { ok: true };
    } catch (error) {
      state.enrollError = messageOf(error);
      state.errorProblem = problemOf(error);
      state.phase = 'ready';
      if (alreadyEnrolled(error) || enrolMayHaveApplied(error)) {
        // First mails may have gone out: nothing is sent again before the service was asked.
        checkedToken = token;
        await verifyEnrolment(token, state.result?.sequence_id ?? state.sequenceId, previewLeads(), alreadyEnrolled(error));
      }
      // The check may have found the enrolment applied after all.
      if ((state.phase as EnrollPhase) === 'done') return { ok: true };
      return { ok: false, error: state.enrollError ?? '' };
    }
  }

  function backToConfig() {
    generation += 1;
    stopPolling();
    state.phase = 'config';
    state.step = 1;
    state.result = null;
    state.pollError = null;
    state.pollNotice = null;
    state.errorProblem = null;
  }

  function dispose() {
    generation += 1;
    stopPolling();
  }
  if (getCurrentScope()) onScopeDispose(dispose);

  const operations = {
    chooseSequence(id: string, summary: SequencePlanSummary | null) {
      state.sequenceId = id;
      state.sequenceCopy = summary;
    },
    setAllowRecontact(flag: boolean) {
      state.allowRecontact = flag;
    },
    setAllowRoleAddress(flag: boolean) {
      state.allowRoleAddress = flag;
    },
    setPlan(plan: ProductLinePlan, options: { resetSessionOverrides?: boolean } = {}) {
      state.plan = plan;
      state.productLines = plan.product_lines.map((p) => ({ ...p }));
      if (options.resetSessionOverrides !== false) {
        state.sessionOverrides = {};
      } else {
        const known = new Set(plan.product_lines.map((p) => p.product_line_id));
        state.sessionOverrides = Object.fromEntries(Object.entries(state.sessionOverrides).filter(([, id]) => known.has(id)));
      }
    },
    setGroupProductLine(group: ProductGroup, productLineId: string) {
      if (!group.product_line_id || !state.productLines.some((p) => p.product_line_id === productLineId)) return;
      const next = { ...state.sessionOverrides };
      for (const task of group.task_ids) next[task] = productLineId;
      state.sessionOverrides = next;
    },
    async saveManualProductLine(group: ProductGroup, productLineId: string): Promise<Outcome> {
      if (group.task_ids.length === 0) return { ok: false, error: '该来源缺少任务 ID，无法保存产品线匹配。' };
      try {
        await requests.saveTaskProductLines([...group.task_ids], productLineId);
        return { ok: true };
      } catch (error) {
        return { ok: false, error: messageOf(error) };
      }
    },
    setProductError(text: string | null) {
      state.productError = text;
    },
    setProductLoading(flag: boolean) {
      state.productLoading = flag;
    },
    start,
    editMessage,
    restoreMessage,
    copyMessage,
    markReviewed,
    markGroupReviewed: (leadId: string) => markWhere((m) => m.lead_id === leadId),
    markAllReviewed: () => markWhere(() => true),
    saveDrafts,
    confirm,
    recheckEnrolment,
    backToConfig,
    toConfirm() {
      if (!state.result || state.phase !== 'ready') return;
      state.draftError = null;
      state.step = 3;
    },
    backToCheck() {
      state.step = 2;
      state.phase = 'ready';
    },
    dispose,
  };

  return reactive({ ...toRefs(readonly(state)), ...operations });
}

export type EnrollPreview = ReturnType<typeof useEnrollPreview>;
