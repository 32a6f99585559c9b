// The review queue's record: the leads still under review on two tabs, the
// ones decided on this visit, and the counts the queue shows of them.

import { computed, ref, shallowRef } from 'vue';
import type { LeadRow } from '@/data/shapes';
import { isBusinessTypeRow } from './reviewRules';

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

/** How many decisions of each kind this visit made; refused ones are not counted. */
export function summaryOf(processed: readonly ProcessedEntry[]) {
  const counted = processed.filter((p) => !p.failed);
  const cleared = counted.filter((p) => p.decision === 'clear').length;
  const rejected = counted.filter((p) => p.decision === 'reject').length;
  return { cleared, rejected, skipped: counted.length - cleared - rejected, total: counted.length };
}

export function createQueueState() {
  const phase = ref<QueuePhase>('loading');
  const error = ref<string | null>(null);
  const rows = shallowRef<LeadRow[]>([]);
  const processed = shallowRef<ProcessedEntry[]>([]);
  const total = ref(0);
  const truncated = ref(false);
  const tab = ref<QueueTab>('outreach');
  const decisionError = ref<string | null>(null);
  const acting = ref(false);

  const outreachRows = computed(() => rows.value.filter((r) => !isBusinessTypeRow(r.review_reasons)));
  const businessRows = computed(() => rows.value.filter((r) => isBusinessTypeRow(r.review_reasons)));
  const outreachCurrent = computed(() => outreachRows.value[0] ?? null);
  const businessCurrent = computed(() => businessRows.value[0] ?? null);
  const current = computed(() => (tab.value === 'outreach' ? outreachCurrent.value : businessCurrent.value));

  return {
    phase,
    error,
    rows,
    processed,
    total,
    truncated,
    tab,
    decisionError,
    acting,
    outreachRows,
    businessRows,
    outreachCurrent,
    businessCurrent,
    current,
    progress: computed(() => processed.value.length + 1),
    summary: computed(() => summaryOf(processed.value)),
  };
}

export type QueueState = ReturnType<typeof createQueueState>;
