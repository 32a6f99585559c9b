// Deciding the lead on show. A pass and the business-type answers wait for
// the service's settlement; a reject leaves the queue at once and is sent
// without waiting, a refusal marked against it afterwards; a skip sends
// nothing; a restore brings a rejected lead back first and asks the service
// to recover it.

import type { LeadRow } from '@/data/shapes';
import { NO_SETTLEMENT, type ReviewResult } from '../reviewDecisions';
import { failureText } from '../selectionBasket';
import { createCompanyOrder } from './companyOrder';
import type { ProcessedEntry, QueueDecision, QueueState, SentDecision } from './queueState';
import { BUSINESS_TYPE_RULE } from './reviewRules';

export const NOT_SAVED = '决策未落库';

type Types = readonly string[] | null | undefined;

export interface ReviewQueueActions {
  decision(input: { company_id: string; decision: SentDecision; target_customer_types?: Types }): Promise<ReviewResult>;
  setCustomerType(input: { company_id: string; customer_type: string; target_customer_types?: Types }): Promise<ReviewResult>;
  confirmBusinessType(input: { company_id: string; target_customer_types?: Types }): Promise<ReviewResult>;
  recover(input: { company_id: string }): Promise<{ ok: boolean }>;
}

const companyLabel = (row: LeadRow) => row.company_name || row.company_id;

/** `onEmptied`: the last lead left the queue. */
export function createQueueDecisions(queue: QueueState, actions: ReviewQueueActions, onEmptied: () => void) {
  const { phase, rows, processed, tab, decisionError, acting, businessRows, businessCurrent, current } = queue;
  const inOrder = createCompanyOrder();

  function remove(row: LeadRow, decision: QueueDecision): ProcessedEntry {
    const entry: ProcessedEntry = { row, decision, failed: false };
    rows.value = rows.value.filter((r) => r !== row);
    processed.value = [...processed.value, entry];
    if (rows.value.length === 0) {
      phase.value = 'done';
      onEmptied();
    }
    return entry;
  }

  const canDecide = () => current.value !== null && phase.value === 'ready' && !acting.value;

  /** A business-type answer that left the lead under review for outreach: it moves to the other tab. */
  function moveToOutreach(row: LeadRow): void {
    const moved: LeadRow = { ...row, review_reasons: row.review_reasons.filter((r) => r.rule !== BUSINESS_TYPE_RULE) };
    rows.value = rows.value.map((r) => (r === row ? moved : r));
    if (tab.value === 'business_type' && businessRows.value.length === 0) tab.value = 'outreach';
  }

  async function settle(row: LeadRow, send: () => Promise<ReviewResult>): Promise<void> {
    acting.value = true;
    decisionError.value = null;
    try {
      let result: ReviewResult;
      try {
        result = await inOrder(row.company_id, send);
      } catch (failure) {
        result = { ok: false, error: failureText(failure) };
      }
      if (!result.ok) {
        decisionError.value = result.error || NOT_SAVED;
        return;
      }
      if (!result.outcome) {
        decisionError.value = NO_SETTLEMENT;
        return;
      }
      if (result.outcome === 'still_review') {
        moveToOutreach(row);
        return;
      }
      remove(row, result.outcome);
    } finally {
      acting.value = false;
    }
  }

  /** The reject is already out of the queue; a refusal marks it failed and names the company. */
  function sendReject(row: LeadRow, entry: ProcessedEntry): Promise<void> {
    const sent = inOrder(row.company_id, () =>
      actions.decision({ company_id: row.company_id, decision: 'reject', target_customer_types: null }),
    ).catch((failure: unknown): ReviewResult => ({ ok: false, error: failureText(failure) }));
    return sent.then((result) => {
      if (result.ok) return;
      processed.value = processed.value.map((p) => (p === entry ? { ...p, failed: true } : p));
      decisionError.value = `「${companyLabel(row)}」拒绝未落库：${result.error || NOT_SAVED}`;
    });
  }

  function decide(decision: QueueDecision, targets?: Types): Promise<void> {
    const row = current.value;
    if (!row || !canDecide()) return Promise.resolve();
    if (decision === 'clear') {
      return settle(row, () =>
        actions.decision({ company_id: row.company_id, decision: 'clear', target_customer_types: targets ?? null }),
      );
    }
    const entry = remove(row, decision);
    decisionError.value = null;
    if (decision === 'skip') return Promise.resolve();
    return sendReject(row, entry);
  }

  function setCustomerType(type: string, targets?: Types): Promise<void> {
    const row = businessCurrent.value;
    if (!row || tab.value !== 'business_type' || !canDecide()) return Promise.resolve();
    return settle(row, () =>
      actions.setCustomerType({ company_id: row.company_id, customer_type: type, target_customer_types: targets ?? null }),
    );
  }

  function confirmBusiness(targets?: Types): Promise<void> {
    const row = businessCurrent.value;
    if (!row || tab.value !== 'business_type' || !canDecide()) return Promise.resolve();
    return settle(row, () => actions.confirmBusinessType({ company_id: row.company_id, target_customer_types: targets ?? null }));
  }

  function restore(companyId: string): Promise<void> {
    const entry = processed.value.find((p) => p.row.company_id === companyId && p.decision === 'reject');
    if (!entry) return Promise.resolve();
    processed.value = processed.value.filter((p) => p !== entry);
    rows.value = [entry.row, ...rows.value];
    decisionError.value = null;
    phase.value = 'ready';
    // A refused rejection left the lead under review: there is nothing to recover.
    if (entry.failed) return Promise.resolve();
    return inOrder(companyId, () => actions.recover({ company_id: companyId })).then(
      () => undefined,
      () => undefined,
    );
  }

  return { decide, setCustomerType, confirmBusiness, restore };
}
