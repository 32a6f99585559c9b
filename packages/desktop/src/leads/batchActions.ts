// Bulk launches over the selection basket: background checks and contact
// mining, one company after another, and the batch ignore. A launch is a
// paid write, so a failed one is counted and never sent again by the page.

import { computed, ref, shallowRef } from 'vue';
import { DataViewError, useDataService, type DataServiceClient } from '@/data/dataService';
import { markTaskInFlight } from '@/data/inFlight';
import { apiPath } from '@/data/encode';
import { s, validate } from '@/data/schema';
import { ContactFieldsShape } from '@/tasks/enrich';
import type { ProfilingDepth } from '@/tasks/profiling';
import { isIgnorableStatus, leadDownstreamBlock, type IgnoreReason } from './leadsData';
import { failureText, leadIgnoreActions, type ActionResult, type BasketTarget } from './selectionBasket';

export const MALFORMED_LAUNCH = '发起响应形态异常（outcome 缺失）';

export interface BulkProgress {
  index: number;
  total: number;
}

export interface BulkFailure {
  company_id: string;
  company_name: string;
  detail: string;
}

/** A basket entry a launch left out, with the short reason shown in the summary. */
export interface BulkSkip {
  company_id: string;
  company_name: string;
  reason: string;
}

export interface ProfilingSummary {
  total: number;
  skipped: BulkSkip[];
  submitted: number;
  reused: number;
  inflight: number;
  reusedInflight: number;
  failed: BulkFailure[];
}

export type EnrichTargetState = { kind: 'running' } | { kind: 'mined' } | { kind: 'idle' } | { kind: 'error'; detail: string };

export interface EnrichTargetStatus {
  company_id: string;
  company_name: string;
  state: EnrichTargetState;
}

export interface EnrichSummary {
  total: number;
  skipped: BulkSkip[];
  submitted: number;
  reused: number;
  inflight: number;
  failed: BulkFailure[];
}

/**
 * Why the downstream rule forbids a charged launch for this target, as far as
 * the page knows the lead: its row on the page, else the basket's snapshot
 * status (a list status of "rejected" is a lead rejected in review).
 */
export function launchBlock(t: BasketTarget, snapshotStatus?: string): string | null {
  const status = t.row?.status ?? snapshotStatus;
  const reviewState = status === 'rejected' ? 'human_rejected' : null;
  const { message } = leadDownstreamBlock({
    reviewState,
    needsReview: t.row?.needs_review ?? false,
    status,
    ignoreReason: t.row?.ignore_reason ?? null,
  });
  if (!message) return null;
  return reviewState ? '已拒绝' : '已忽略';
}

/** Splits the targets into those a batch may launch and those it skips, both in basket order. */
export function splitLaunchTargets(
  targets: readonly BasketTarget[],
  statusOf: (id: string) => string | undefined = () => undefined,
): { launch: BasketTarget[]; skipped: BulkSkip[] } {
  const launch: BasketTarget[] = [];
  const skipped: BulkSkip[] = [];
  for (const t of targets) {
    const reason = launchBlock(t, statusOf(t.company_id));
    if (reason) skipped.push({ company_id: t.company_id, company_name: t.company_name, reason });
    else launch.push(t);
  }
  return { launch, skipped };
}

const countsByReason = (skipped: readonly BulkSkip[]) => {
  const counts = new Map<string, number>();
  for (const s of skipped) counts.set(s.reason, (counts.get(s.reason) ?? 0) + 1);
  return [...counts].map(([reason, n]) => `${reason} ${n} 条`).join('、');
};

/** What a confirmation says before anything is charged; null when nothing is skipped. */
export function skipNotice(skipped: readonly BulkSkip[], action: '背调' | '挖掘'): string | null {
  if (!skipped.length) return null;
  return `将跳过 ${skipped.length} 条（${countsByReason(skipped)}）：已拒绝或已忽略的线索不能发起${action}，不发送、不计费。`;
}

/** The note when every target is skipped and no confirmation opens. */
export const allSkippedNote = (skipped: readonly BulkSkip[], action: '背调' | '挖掘') =>
  `所选 ${skipped.length} 条线索均不能发起${action}（${countsByReason(skipped)}），未发送、不计费`;

function skippedLines(skipped: readonly BulkSkip[]): string[] {
  return skipped.length ? [`已跳过 ${skipped.length} 条（未发起、不计费）`] : [];
}

type Launch = { outcome: 'reused' } | { outcome: 'inflight' | 'submitted'; task_id: string; reused: boolean };

/** The launch answer as far as a batch needs it; null when it is not one of the three outcomes. */
export function readLaunchAnswer(value: unknown): Launch | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (v.outcome === 'reused') return { outcome: 'reused' };
  if ((v.outcome === 'inflight' || v.outcome === 'submitted') && typeof v.task_id === 'string' && v.task_id !== '') {
    return { outcome: v.outcome, task_id: v.task_id, reused: v.reused === true };
  }
  return null;
}

type Ds = Pick<DataServiceClient, 'postData' | 'getData'>;

/**
 * The shared loop: one request at a time, progress before each, and a stop
 * after the request in flight once disposed (nothing is reported then).
 */
function createLoop() {
  const running = ref(false);
  const progress = shallowRef<BulkProgress | null>(null);
  let disposed = false;
  async function each<T>(items: readonly T[], step: (item: T) => Promise<void>): Promise<boolean> {
    running.value = true;
    try {
      for (let i = 0; i < items.length; i++) {
        if (disposed) return false;
        progress.value = { index: i + 1, total: items.length };
        await step(items[i]!);
      }
      return !disposed;
    } finally {
      running.value = false;
      progress.value = null;
    }
  }
  return {
    running: computed(() => running.value),
    progress: computed(() => progress.value),
    each,
    isDisposed: () => disposed,
    dispose: () => {
      disposed = true;
    },
  };
}

export function useBulkProfiling(deps: { ds?: Ds } = {}) {
  const ds = deps.ds ?? useDataService();
  const loop = createLoop();
  const summary = shallowRef<ProfilingSummary | null>(null);

  async function run(targets: readonly BasketTarget[], depth: ProfilingDepth, skipped: readonly BulkSkip[] = []): Promise<void> {
    if (loop.running.value || loop.isDisposed()) return;
    const next: ProfilingSummary = { total: targets.length, skipped: [...skipped], submitted: 0, reused: 0, inflight: 0, reusedInflight: 0, failed: [] };
    const finished = await loop.each(targets, async (t) => {
      let answer: Launch | null;
      try {
        answer = readLaunchAnswer(
          await ds.postData('/api/v1/profiling/run', {
            company_name: t.company_name,
            company_id: t.company_id,
            website: null,
            depth,
            force: false,
          }),
        );
      } catch (error) {
        next.failed.push({ company_id: t.company_id, company_name: t.company_name, detail: failureText(error) });
        return;
      }
      if (!answer) {
        next.failed.push({ company_id: t.company_id, company_name: t.company_name, detail: MALFORMED_LAUNCH });
        return;
      }
      if (answer.outcome === 'reused') {
        next.reused++;
        return;
      }
      markTaskInFlight(answer.task_id);
      if (answer.outcome === 'inflight') next.inflight++;
      else {
        next.submitted++;
        if (answer.reused) next.reusedInflight++;
      }
    });
    if (finished) summary.value = next;
  }

  return {
    running: loop.running,
    progress: loop.progress,
    summary: computed(() => summary.value),
    run,
    dismissSummary: () => (summary.value = null),
    dispose: loop.dispose,
  };
}

const EnrichStateShape = s.object({
  contact_fields: s.nullable(ContactFieldsShape),
  inflight: s.nullable(s.record(s.any())),
});

export function useBulkEnrich(deps: { ds?: Ds } = {}) {
  const ds = deps.ds ?? useDataService();
  const loop = createLoop();
  const summary = shallowRef<EnrichSummary | null>(null);
  const statuses = shallowRef<EnrichTargetStatus[]>([]);
  const refreshing = ref(false);
  let launched: BasketTarget[] = [];

  async function run(targets: readonly BasketTarget[], skipped: readonly BulkSkip[] = []): Promise<void> {
    if (loop.running.value || refreshing.value || loop.isDisposed()) return;
    const next: EnrichSummary = { total: targets.length, skipped: [...skipped], submitted: 0, reused: 0, inflight: 0, failed: [] };
    const states: EnrichTargetStatus[] = [];
    const finished = await loop.each(targets, async (t) => {
      const record = (state: EnrichTargetState) => states.push({ company_id: t.company_id, company_name: t.company_name, state });
      let answer: Launch | null;
      try {
        answer = readLaunchAnswer(await ds.postData('/api/v1/leads/enrich/run', { company_id: t.company_id, force: false }));
      } catch (error) {
        const detail = failureText(error);
        next.failed.push({ company_id: t.company_id, company_name: t.company_name, detail });
        record({ kind: 'error', detail });
        return;
      }
      if (!answer) {
        next.failed.push({ company_id: t.company_id, company_name: t.company_name, detail: MALFORMED_LAUNCH });
        record({ kind: 'error', detail: MALFORMED_LAUNCH });
        return;
      }
      if (answer.outcome === 'reused') {
        next.reused++;
        record({ kind: 'mined' });
        return;
      }
      markTaskInFlight(answer.task_id);
      if (answer.outcome === 'inflight') next.inflight++;
      else next.submitted++;
      record({ kind: 'running' });
    });
    if (!finished) return;
    summary.value = next;
    statuses.value = states;
    launched = [...targets];
  }

  async function stateOf(t: BasketTarget): Promise<EnrichTargetState> {
    let body: unknown;
    try {
      body = await ds.getData(apiPath`/api/v1/leads/${t.company_id}/enrich`);
    } catch (error) {
      if (error instanceof DataViewError && error.kind === 'not-found') return { kind: 'idle' };
      return { kind: 'error', detail: failureText(error) };
    }
    const checked = validate(EnrichStateShape, body);
    if (!checked.ok) return { kind: 'error', detail: `挖掘状态数据结构不匹配: ${checked.message}` };
    if (checked.value.inflight) return { kind: 'running' };
    if (checked.value.contact_fields) return { kind: 'mined' };
    return { kind: 'error', detail: '挖掘状态数据结构不匹配: contact_fields 为 null' };
  }

  async function refresh(): Promise<void> {
    if (loop.running.value || refreshing.value || !launched.length || loop.isDisposed()) return;
    refreshing.value = true;
    try {
      const states: EnrichTargetStatus[] = [];
      for (const t of launched) {
        if (loop.isDisposed()) return;
        states.push({ company_id: t.company_id, company_name: t.company_name, state: await stateOf(t) });
      }
      if (!loop.isDisposed()) statuses.value = states;
    } finally {
      refreshing.value = false;
    }
  }

  return {
    running: loop.running,
    progress: loop.progress,
    summary: computed(() => summary.value),
    statuses: computed(() => statuses.value),
    refreshing: computed(() => refreshing.value),
    run,
    refresh,
    dismissSummary: () => {
      summary.value = null;
    },
    dispose: loop.dispose,
  };
}

export const enrichStateText = (state: EnrichTargetState) =>
  state.kind === 'running' ? '在跑' : state.kind === 'mined' ? '已挖' : state.kind === 'idle' ? '未挖' : `失败：${state.detail}`;

export function profilingSummaryLines(sum: ProfilingSummary): string[] {
  const lines = [
    `背调发起完成：已提交 ${sum.submitted} · 复用 ${sum.reused}（7 天内存档） · 在跑 ${sum.inflight} · 失败 ${sum.failed.length}`,
    `（共 ${sum.total} 条；各自进度在任务板跟进）`,
  ];
  if (sum.reusedInflight > 0) lines.push(`其中 ${sum.reusedInflight} 条与在跑的同名任务合并，复用其进度（未重复发起）。`);
  return [...lines, ...skippedLines(sum.skipped)];
}

export function enrichSummaryLines(sum: EnrichSummary): string[] {
  return [
    `挖掘发起完成：已提交 ${sum.submitted} · 复用 ${sum.reused}（30 天内已挖） · 在跑 ${sum.inflight} · 失败 ${sum.failed.length}`,
    `（共 ${sum.total} 条；手动刷新对账行内状态，权威进度在任务板）`,
    ...skippedLines(sum.skipped),
  ];
}

/** The basket entries a batch ignore works on: those whose snapshot status may still be ignored. */
export function ignorableIds(ids: readonly string[], statusOf: (id: string) => string | undefined): string[] {
  return ids.filter((id) => isIgnorableStatus(statusOf(id)));
}

export function ignoreDialogTexts(n: number) {
  return {
    title: `忽略 ${n} 条线索？`,
    intro: `将把这 ${n} 条可忽略线索标记为「已忽略」并移出待发清单——已发送/序列中的成员不会处理。`,
    confirmLabel: '确认忽略',
  };
}

/** One ignore request per id in order; returns the ids that took effect and the note to show. */
export async function runBatchIgnore(
  ids: readonly string[],
  reason: IgnoreReason,
  ignore: (input: { company_id: string; reason: IgnoreReason }) => Promise<ActionResult> = leadIgnoreActions.ignore,
): Promise<{ ignored: string[]; note: string; kind: 'info' | 'warn' }> {
  const ignored: string[] = [];
  for (const id of ids) {
    const result = await ignore({ company_id: id, reason });
    if (result.ok) ignored.push(id);
  }
  const failed = ids.length - ignored.length;
  return failed === 0
    ? { ignored, note: `已忽略 ${ignored.length} 条并移出待发清单`, kind: 'info' }
    : { ignored, note: `已忽略 ${ignored.length} 条，${failed} 条未生效（已发送/序列中/不存在）`, kind: 'warn' };
}
