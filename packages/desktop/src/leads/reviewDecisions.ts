// Review decisions on leads and the page-wide counter through which the
// leads view learns that one was taken.

import { readonly, ref } from 'vue';
import { useDataService } from '@/data/dataService';
import { s } from '@/data/schema';
import { parseShape } from '@/data/shapes';
import { failureText } from './selectionBasket';

const ReviewAnswerShape = s.object({
  outcome: s.oneOf('clear', 'reject', 'still_review'),
  fully_cleared: s.boolean(),
  remaining_flags: s.number(),
});

export type ReviewOutcome = 'clear' | 'reject' | 'still_review';
export type ReviewResult =
  | { ok: true; outcome: ReviewOutcome; fullyCleared: boolean; remainingFlags: number }
  | { ok: false; error: string };

/** The fee the service charges when a review clears a lead. */
export const REVIEW_CLEAR_FEE = '10 credits';
/** An answer that does not say how the review settled: the service drifted from the contract. */
export const NO_SETTLEMENT = '复核响应缺少结算结果（契约漂移）';

const lacksOutcome = (body: unknown) =>
  typeof body === 'object' && body !== null && !Array.isArray(body) && (body as { outcome?: unknown }).outcome == null;

async function reviewPost(name: string, path: string, body: unknown): Promise<ReviewResult> {
  try {
    const raw = await useDataService().postData(path, body);
    if (lacksOutcome(raw)) return { ok: false, error: NO_SETTLEMENT };
    const answer = parseShape(name, ReviewAnswerShape, raw);
    return { ok: true, outcome: answer.outcome, fullyCleared: answer.fully_cleared, remainingFlags: answer.remaining_flags };
  } catch (error) {
    return { ok: false, error: failureText(error) };
  }
}

const copyTypes = (types: readonly string[] | undefined | null) => (types ? [...types] : null);

export const reviewDecisionActions = {
  decision(input: { company_id: string; decision: 'clear' | 'reject'; target_customer_types?: readonly string[] }) {
    return reviewPost('review-decision', '/api/v1/leads/review-decision', {
      company_id: input.company_id,
      decision: input.decision,
      target_customer_types: copyTypes(input.target_customer_types),
    });
  },
  async recover(input: { company_id: string }): Promise<{ ok: true } | { ok: false; error: string }> {
    try {
      await useDataService().postData('/api/v1/leads/review-recover', { company_id: input.company_id });
      return { ok: true };
    } catch (error) {
      return { ok: false, error: failureText(error) };
    }
  },
  setCustomerType(input: { company_id: string; customer_type: string; target_customer_types?: readonly string[] | null }) {
    return reviewPost('review-customer-type', '/api/v1/leads/review-customer-type', {
      company_id: input.company_id,
      customer_type: input.customer_type,
      target_customer_types: copyTypes(input.target_customer_types),
    });
  },
  confirmBusinessType(input: { company_id: string; target_customer_types?: readonly string[] | null }) {
    return reviewPost('review-business-type-confirm', '/api/v1/leads/review-business-type-confirm', {
      company_id: input.company_id,
      target_customer_types: copyTypes(input.target_customer_types),
    });
  },
};

const tick = ref(0);
export const leadsMutationTick = readonly(tick);
export function raiseLeadsMutationTick(): void {
  tick.value += 1;
}

export type DecidedOverride = 'none' | 'cleared' | 'rejected' | 'recovered';
export type BarMode = 'ignored' | 'rejected' | 'pending' | 'cleared' | 'plain' | 'minimal';
export type ReviewMode = 'rejected' | 'cleared' | 'pending' | null;

export interface BarInputs {
  status?: string | null;
  reviewState?: string | null;
  needsReview?: boolean;
}

export interface BarOverrides {
  decided: DecidedOverride;
  ignoredHere: boolean;
  unignoredHere: boolean;
}

const HIDDEN_STATUSES: readonly string[] = ['bounced', 'suppressed', 'replied', 'sent', 'in_sequence'];

export function reviewStatusOf(input: BarInputs): string {
  if (input.reviewState === 'human_rejected') return 'rejected';
  return input.needsReview ? 'needs_review' : 'untouched';
}

export function effectiveStatus(input: BarInputs, o: BarOverrides): string | null {
  if (o.ignoredHere) return 'ignored';
  if (o.decided === 'cleared') return 'untouched';
  if (o.decided === 'rejected') return 'rejected';
  if (o.decided === 'recovered') return 'needs_review';
  if (o.unignoredHere) return reviewStatusOf(input);
  return input.status ?? null;
}

/** Null: the bar is not shown. */
export function barMode(input: BarInputs, o: BarOverrides): BarMode | null {
  const status = effectiveStatus(input, o);
  const cleared = o.decided === 'cleared' || input.reviewState === 'human_cleared';
  if (status === 'ignored') return 'ignored';
  if (status === 'rejected') return 'rejected';
  if (status === 'needs_review') return 'pending';
  if (status === 'untouched') return cleared ? 'cleared' : 'plain';
  if (status !== null && HIDDEN_STATUSES.includes(status)) return null;
  return 'minimal';
}

export function reviewModeOf(input: BarInputs): ReviewMode {
  if (input.reviewState === 'human_rejected') return 'rejected';
  if (input.reviewState === 'human_cleared') return 'cleared';
  return input.needsReview ? 'pending' : null;
}
