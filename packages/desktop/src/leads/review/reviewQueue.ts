// The review queue: leads flagged "needs_review" worked through one at a
// time on two tabs. A reject leaves the queue at once and is sent without
// waiting; a pass waits for the service's settlement. A skip is the queue's
// own bookkeeping: the service has no such decision, so nothing is sent and
// the lead stays under review there. Requests for one company go out in the
// order they were made, so a restore never overtakes the rejection it undoes.

import { computed, readonly, ref, shallowRef, watch } from 'vue';
import { useDataService } from '@/data/dataService';
import { LeadDetailShape, parseShape, type LeadDetail, type LeadRow } from '@/data/shapes';
import { defaultLeadsFilters, fetchLeadsPage, type LeadsFilters } from '../leadsData';
import { NO_SETTLEMENT, reviewDecisionActions, type ReviewResult } from '../reviewDecisions';
import { failureText } from '../selectionBasket';
import { BUSINESS_TYPE_RULE, isBusinessTypeRow } from './reviewRules';

export type QueuePhase = 'loading' | 'ready' | 'done' | 'error';
export type QueueTab = 'outreach' | 'business_type';
export type QueueDecision = 'clear' | 'reject' | 'skip';
/** The decisions the service records; a skip is not one of them. */
export type SentDecision = Exclude<QueueDecision, 'skip'>;

export interface ProcessedEntry {
  row: LeadRow;
  decision: QueueDecision;
  /** The service refused it: shown, not counted, and nothing to undo. */
  failed: boolean;
}

export const QUEUE_ROW_LIMIT = 100;
export const NOT_SAVED = '决策未落库';

type Types = readonly string[] | null | undefined;

export interface ReviewQueueActions {
  decision(input: { company_id: string; decision: SentDecision; target_customer_types?: Types }): Promise<ReviewResult>;
  setCustomerType(input: { company_id: string; customer_type: string; target_customer_types?: Types }): Promise<ReviewResult>;
  confirmBusinessType(input: { company_id: string; target_customer_types?: Types }): Promise<ReviewResult>;
  recover(input: { company_id: string }): Promise<{ ok: boolean }>;
}

export interface ReviewQueueDeps {
  actions?: ReviewQueueActions;
  rowLimit?: number;
  fetchPage?: typeof fetchLeadsPage;
  fetchEvidence?: (companyId: string) => Promise<LeadDetail>;
}

async function fetchLeadDetail(companyId: string): Promise<LeadDetail> {
  const envelope = await useDataService().fetchView('lead_detail', { taskId: companyId });
  return parseShape('lead_detail', LeadDetailShape, envelope.data);
}

const companyLabel = (row: LeadRow) => row.company_name || row.company_id;

export function useReviewQueue(baseFilters?: LeadsFilters, deps: ReviewQueueDeps = {}) {
  const actions: ReviewQueueActions = deps.actions ?? reviewDecisionActions;
  const rowLimit = deps.rowLimit ?? QUEUE_ROW_LIMIT;
  const fetchPage = deps.fetchPage ?? fetchLeadsPage;
  const fetchEvidence = deps.fetchEvidence ?? fetchLeadDetail;

  const phase = ref<QueuePhase>('loading');
  const error = ref<string | null>(null);
  const rows = shallowRef<LeadRow[]>([]);
  const processed = shallowRef<ProcessedEntry[]>([]);
  const total = ref(0);
  const truncated = ref(false);
  const tab = ref<QueueTab>('outreach');
  const decisionError = ref<string | null>(null);
  const acting = ref(false);
  const evidence = shallowRef<LeadDetail | null>(null);
  const evidenceLoading = ref(false);
  const evidenceError = ref<string | null>(null);
  let evidenceGeneration = 0;
  let loadGeneration = 0;
  const chains = new Map<string, Promise<unknown>>();

  const outreachRows = computed(() => rows.value.filter((r) => !isBusinessTypeRow(r.review_reasons)));
  const businessRows = computed(() => rows.value.filter((r) => isBusinessTypeRow(r.review_reasons)));
  const outreachCurrent = computed(() => outreachRows.value[0] ?? null);
  const businessCurrent = computed(() => businessRows.value[0] ?? null);
  const current = computed(() => (tab.value === 'outreach' ? outreachCurrent.value : businessCurrent.value));
  const progress = computed(() => processed.value.length + 1);
  const summary = computed(() => {
    const counted = processed.value.filter((p) => !p.failed);
    const cleared = counted.filter((p) => p.decision === 'clear').length;
    const rejected = counted.filter((p) => p.decision === 'reject').length;
    return { cleared, rejected, skipped: counted.length - cleared - rejected, total: counted.length };
  });

  /** Runs `send` after every earlier request for the same company has settled. */
  function inOrder<T>(companyId: string, send: () => Promise<T>): Promise<T> {
    const before = chains.get(companyId) ?? Promise.resolve();
    const next = before.then(send, send);
    const tail = next.catch(() => undefined);
    chains.set(companyId, tail);
    void tail.then(() => {
      if (chains.get(companyId) === tail) chains.delete(companyId);
    });
    return next;
  }

  async function load(): Promise<void> {
    const mine = ++loadGeneration;
    phase.value = 'loading';
    error.value = null;
    decisionError.value = null;
    const filters: LeadsFilters = { ...(baseFilters ?? defaultLeadsFilters()), status: 'needs_review', recontactable: false };
    const collected: LeadRow[] = [];
    let serviceTotal = 0;
    try {
      for (let offset = 0; collected.length < rowLimit; ) {
        const page = await fetchPage(filters, { offset, limit: rowLimit, sort: 'score', order: 'desc' });
        serviceTotal = page.total;
        collected.push(...page.rows);
        offset += page.rows.length;
        if (page.rows.length === 0 || offset >= page.total) break;
      }
    } catch (failure) {
      if (mine !== loadGeneration) return;
      error.value = failureText(failure);
      phase.value = 'error';
      return;
    }
    if (mine !== loadGeneration) return;
    rows.value = collected;
    processed.value = [];
    total.value = serviceTotal;
    truncated.value = serviceTotal > collected.length;
    phase.value = collected.length > 0 ? 'ready' : 'done';
  }

  async function loadEvidence(row: LeadRow | null): Promise<void> {
    const mine = ++evidenceGeneration;
    evidence.value = null;
    evidenceError.value = null;
    if (!row) {
      evidenceLoading.value = false;
      return;
    }
    evidenceLoading.value = true;
    try {
      const detail = await fetchEvidence(row.company_id);
      if (mine === evidenceGeneration) evidence.value = detail;
    } catch (failure) {
      if (mine === evidenceGeneration) evidenceError.value = failureText(failure);
    } finally {
      if (mine === evidenceGeneration) evidenceLoading.value = false;
    }
  }

  watch(current, (row, previous) => {
    if (row !== previous) void loadEvidence(row);
  });

  function afterRemoval(): void {
    if (rows.value.length > 0) return;
    phase.value = 'done';
    evidenceGeneration++;
    evidence.value = null;
    evidenceError.value = null;
    evidenceLoading.value = false;
  }

  function remove(row: LeadRow, decision: QueueDecision): ProcessedEntry {
    const entry: ProcessedEntry = { row, decision, failed: false };
    rows.value = rows.value.filter((r) => r !== row);
    processed.value = [...processed.value, entry];
    afterRemoval();
    return entry;
  }

  const canDecide = () => current.value !== null && phase.value === 'ready' && !acting.value;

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
        const moved: LeadRow = { ...row, review_reasons: row.review_reasons.filter((r) => r.rule !== BUSINESS_TYPE_RULE) };
        rows.value = rows.value.map((r) => (r === row ? moved : r));
        if (tab.value === 'business_type' && businessRows.value.length === 0) tab.value = 'outreach';
        return;
      }
      remove(row, result.outcome);
    } finally {
      acting.value = false;
    }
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
    const sent = inOrder(row.company_id, () =>
      actions.decision({ company_id: row.company_id, decision: 'reject', target_customer_types: null }),
    ).catch((failure: unknown): ReviewResult => ({ ok: false, error: failureText(failure) }));
    return sent.then((result) => {
      if (result.ok) return;
      processed.value = processed.value.map((p) => (p === entry ? { ...p, failed: true } : p));
      decisionError.value = `「${companyLabel(row)}」拒绝未落库：${result.error || NOT_SAVED}`;
    });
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

  function setTab(next: QueueTab): void {
    tab.value = next;
    decisionError.value = null;
  }

  function reset(): Promise<void> {
    evidenceGeneration++;
    rows.value = [];
    processed.value = [];
    evidence.value = null;
    evidenceLoading.value = false;
    evidenceError.value = null;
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
    acting: readonly(acting),
    evidence: computed(() => evidence.value),
    evidenceLoading: readonly(evidenceLoading),
    evidenceError: readonly(evidenceError),
    outreachCurrent,
    businessCurrent,
    current,
    outreachCount: computed(() => outreachRows.value.length),
    businessCount: computed(() => businessRows.value.length),
    progress,
    summary,
    ready,
    setTab,
    decide,
    setCustomerType,
    confirmBusiness,
    restore,
    retryLoad: load,
    retryEvidence: () => loadEvidence(current.value),
    reset,
  };
}

export type ReviewQueue = ReturnType<typeof useReviewQueue>;
