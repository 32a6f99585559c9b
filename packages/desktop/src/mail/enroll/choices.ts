// What the user chooses before a preview: the sequence, the two contact
// allowances and a product line for every source of leads; and the
// preview request those choices make, or why there is none yet.

import type { SequencePlanSummary } from '@/data/sequencePlan';
import type { PreviewRequest, ProductGroup, ProductLinePlan } from '../requests';
import { messageOf } from './failures';
import type { EnrollRequests, EnrollState, Outcome } from './state';

export type StartRefusal =
  | 'empty-basket'
  | 'no-sequence'
  | 'product-unavailable'
  | 'no-plan'
  | 'unresolved-product'
  | 'cancelled'
  | 'start-failed';

/** Every task of a resolved group to its product line, the user's choice for this session first. */
function productLineByTask(plan: ProductLinePlan, overrides: Record<string, string>): Record<string, string> {
  const mapping: Record<string, string> = {};
  for (const group of plan.groups) {
    if (!group.product_line_id) continue;
    for (const task of group.task_ids) mapping[task] = overrides[task] ?? group.product_line_id;
  }
  return mapping;
}

export function previewRequestOf(state: EnrollState): { ok: true; request: PreviewRequest } | { ok: false; reason: StartRefusal } {
  if (state.leadIds.length === 0) return { ok: false, reason: 'empty-basket' };
  if (!state.sequenceId) return { ok: false, reason: 'no-sequence' };
  if (state.productError) return { ok: false, reason: 'product-unavailable' };
  if (!state.plan) return { ok: false, reason: 'no-plan' };
  if (!state.plan.ready) return { ok: false, reason: 'unresolved-product' };
  const request: PreviewRequest = {
    lead_ids: state.leadIds,
    sequence_id: state.sequenceId,
    product_line_by_task_id: productLineByTask(state.plan, state.sessionOverrides),
    allow_recontact: state.allowRecontact,
    allow_role_address: state.allowRoleAddress,
  };
  return { ok: true, request };
}

export function createEnrollChoices(state: EnrollState, requests: Pick<EnrollRequests, 'saveTaskProductLines'>) {
  return {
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
  };
}
