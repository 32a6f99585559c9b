// The review queue: leads flagged "needs_review" worked through one at a
// time on two tabs. A reject leaves the queue at once and is sent without
// waiting; a pass waits for the service's settlement. A skip is the queue's
// own bookkeeping: the service has no such decision, so nothing is sent and
// the lead stays under review there. Requests for one company go out in the
// order they were made, so a restore never overtakes the rejection it undoes.
// The pieces sit beside this file; the queue only joins them.

import { computed, readonly, watch } from 'vue';
import type { LeadDetail } from '@/data/shapes';
import { fetchLeadsPage, type LeadsFilters } from '../leadsData';
import { reviewDecisionActions } from '../reviewDecisions';
import { failureText } from '../selectionBasket';
import { createQueueDecisions, type ReviewQueueActions } from './queueDecisions';
import { createQueueEvidence, fetchLeadDetail } from './queueEvidence';
import { fetchQueueRows, QUEUE_ROW_LIMIT, queueFilters } from './queueRows';
import { createQueueState, type QueueTab } from './queueState';

export { NOT_SAVED, type ReviewQueueActions } from './queueDecisions';
export { QUEUE_ROW_LIMIT } from './queueRows';
export type { ProcessedEntry, QueueDecision, QueuePhase, QueueTab, SentDecision } from './queueState';

export interface ReviewQueueDeps {
  actions?: ReviewQueueActions;
  rowLimit?: number;
  fetchPage?: typeof fetchLeadsPage;
  fetchEvidence?: (companyId: string) => Promise<LeadDetail>;
}

export function useReviewQueue(baseFilters?: LeadsFilters, deps: ReviewQueueDeps = {}) {
  const rowLimit = deps.rowLimit ?? QUEUE_ROW_LIMIT;
  const fetchPage = deps.fetchPage ?? fetchLeadsPage;
  const queue = createQueueState();
  const evidence = createQueueEvidence(deps.fetchEvidence ?? fetchLeadDetail);
  const decisions = createQueueDecisions(queue, deps.actions ?? reviewDecisionActions, evidence.clear);
  const { phase, error, rows, processed, total, truncated, tab, decisionError, current } = queue;
  let loadGeneration = 0;

  async function load(): Promise<void> {
    const mine = ++loadGeneration;
    phase.value = 'loading';
    error.value = null;
    decisionError.value = null;
    let read: Awaited<ReturnType<typeof fetchQueueRows>>;
    try {
      read = await fetchQueueRows(fetchPage, queueFilters(baseFilters), rowLimit);
    } catch (failure) {
      if (mine !== loadGeneration) return;
      error.value = failureText(failure);
      phase.value = 'error';
      return;
    }
    if (mine !== loadGeneration) return;
    rows.value = read.rows;
    processed.value = [];
    total.value = read.total;
    truncated.value = read.total > read.rows.length;
    phase.value = read.rows.length > 0 ? 'ready' : 'done';
  }

  watch(current, (row, previous) => {
    if (row !== previous) void evidence.load(row);
  });

  function setTab(next: QueueTab): void {
    tab.value = next;
    decisionError.value = null;
  }

  function reset(): Promise<void> {
    evidence.clear();
    rows.value = [];
    processed.value = [];
    error.value = null;
    decisionError.value = null;
    tab.value = 'outreach';
    return load();
  }

  const ready = load();

  return {
    phase: readonly(phase),
    error: readonly(error),
    rows: computed(() => rows.value),
    processed: computed(() => processed.value),
    total: readonly(total),
    truncated: readonly(truncated),
    tab: readonly(tab),
    decisionError: readonly(decisionError),
    acting: readonly(queue.acting),
    evidence: computed(() => evidence.evidence.value),
    evidenceLoading: readonly(evidence.loading),
    evidenceError: readonly(evidence.error),
    outreachCurrent: queue.outreachCurrent,
    businessCurrent: queue.businessCurrent,
    current,
    outreachCount: computed(() => queue.outreachRows.value.length),
    businessCount: computed(() => queue.businessRows.value.length),
    progress: queue.progress,
    summary: queue.summary,
    ready,
    setTab,
    ...decisions,
    retryLoad: load,
    retryEvidence: () => evidence.load(current.value),
    reset,
  };
}

export type ReviewQueue = ReturnType<typeof useReviewQueue>;
