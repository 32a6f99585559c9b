// Background checks: depths and their costs, the service's records, the
// follower of one check's progress, and the downstream-action gate of a
// task panel's company.

import { getCurrentScope, onScopeDispose, readonly, ref, shallowRef, watch, type Ref } from 'vue';
import { createRequestGeneration, DataViewError, toDataViewError, useDataService, type DataServiceClient } from '@/data/dataService';
import { apiPath } from '@/data/encode';
import { s, validate, withDefault, type Schema } from '@/data/schema';
import { LeadDetailShape, parseShape } from '@/data/shapes';
import { readRunningTask } from './leadTask';
import type { ProfilingReportRow } from './profilingReport';
import type { RunningTask } from './taskActions';
import {
  byOutcome,
  createTaskPoll,
  errorPhase,
  forwardDisplay,
  taskRunDisplay,
  type ErrorPhase,
  type FailureVariant,
  type Reader,
  type RunDisplay,
  type TaskPollKind,
} from './taskPoll';

export type ProfilingDepth = 'quick' | 'standard' | 'deep';

export const profilingDepths: readonly { value: ProfilingDepth; label: string; credits: number; hint: string }[] = [
  { value: 'quick', label: '快速', credits: 30, hint: '约 1-2 分钟 · 30 credits · 仅初筛，重大负面可能漏检' },
  { value: 'standard', label: '标准', credits: 50, hint: '约 3-5 分钟 · 50 credits · 均衡推荐' },
  { value: 'deep', label: '深度', credits: 100, hint: '约 5-8 分钟 · 100 credits · 覆盖最全' },
];

export function depthInfo(depth: string | null | undefined) {
  return profilingDepths.find((d) => d.value === depth) ?? null;
}

export function batchEstimateText(n: number, depth: string): string {
  const info = depthInfo(depth);
  return `预计消耗：${n} 家 × ${info?.label ?? depth}档 ${info?.credits ?? 0} credits`;
}

const text = s.string();
const textOrNull = s.nullable(text);
const numOrNull = s.nullable(s.number());

const REPORT_TEXT_FIELDS = [
  'company_id', 'country', 'risk_tier', 'veto_reason', 'name_set', 'name_change_status', 'data_confidence',
  'risk_factors', 'summary_stats', 'report_md', 'report_json', 'depth', 'created_at',
] as const;

/** Known fields checked, further keys carried along. */
export const ProfilingReportRowShape: Schema<ProfilingReportRow> = {
  check(value, path) {
    const known = s
      .object({
        company_name: text,
        overall_rating: withDefault(numOrNull, null),
        needs_manual_review: withDefault(numOrNull, null),
        ...Object.fromEntries(REPORT_TEXT_FIELDS.map((k) => [k, withDefault(textOrNull, null)])),
      })
      .check(value, path);
    return { ...(value as Record<string, unknown>), ...known } as ProfilingReportRow;
  },
};

export const ProfilingStatusShape = s.object({
  task_id: text,
  status: text,
  queue_position: numOrNull,
  error_message: textOrNull,
  error_step: textOrNull,
  company_name: withDefault(text, ''),
  country: withDefault(textOrNull, null),
  website: withDefault(textOrNull, null),
  depth: withDefault(textOrNull, null),
  failure_kind: withDefault(s.nullable(s.oneOf('transient', 'config')), null),
});
export type ProfilingStatus = ReturnType<typeof ProfilingStatusShape.check>;

const LocalShapes = {
  local: s.object({ task_id: text, report_row: s.nullable(ProfilingReportRowShape), error_message: withDefault(textOrNull, null) }),
  terminal: s.object({
    task_id: text,
    report_row: s.refine(s.any(), (v) => v === null, 'null'),
    error_message: s.refine(text, (v) => v !== '', 'non-empty text'),
  }),
  none: s.object({ task_id: text, report_row: s.refine(s.any(), (v) => v === null, 'null'), error_message: withDefault(textOrNull, null) }),
};

const ReportShapes = {
  persisted: s.object({ report_row: ProfilingReportRowShape }),
  gone_local: s.object({ report_row: ProfilingReportRowShape }),
  not_ready: s.object({ status: text, task_id: text }),
};

export const RunAnswerShapes = {
  reused: s.object({ report_row: ProfilingReportRowShape }),
  inflight: s.object({ task_id: text }),
  submitted: s.object({
    task_id: text,
    queue_position: numOrNull,
    reused: withDefault(s.boolean(), false),
    message: withDefault(textOrNull, null),
  }),
};

export type RunAnswer =
  | { outcome: 'reused'; report_row: ProfilingReportRow }
  | { outcome: 'inflight'; task_id: string }
  | { outcome: 'submitted'; task_id: string; queue_position: number | null; reused: boolean; message: string | null };

export function parseRunAnswer(value: unknown): RunAnswer {
  return byOutcome<unknown>(value, RunAnswerShapes, '背调发起响应结构不匹配') as unknown as RunAnswer;
}

export const LeadProfilingStateShape = s.object({
  company_id: text,
  report_row: s.nullable(ProfilingReportRowShape),
  inflight: s.nullable(s.object({ task_id: text, status: text, queue_position: numOrNull })),
});

export function profilingRunDisplay(status: string | null | undefined, queuePosition?: number | null): RunDisplay {
  return taskRunDisplay('调查', status, queuePosition);
}

export const PROFILING_STAGES = '调查阶段：身份核实 → 联网调查 → 风险分析 → 生成报告';
export const PROFILING_TIMEOUT = '背调进度轮询超时（超过 15 分钟）——任务可能仍在平台处理，可稍后重查';
const NO_FAILURE_DETAIL = '背调任务未完成（服务端未返回失败详情）';

export type ProfilingPhase =
  | { kind: 'loading' }
  | { kind: 'running'; display: RunDisplay }
  | { kind: 'completed'; row: ProfilingReportRow }
  | { kind: 'failed'; message: string; step: string | null; variant: FailureVariant }
  | ErrorPhase;

export interface RerunParams {
  company_name: string;
  country: string | null;
  website: string | null;
  depth: string | null;
}

/** The status, report and archive reads of one background check. */
export const profilingPoll: TaskPollKind<ProfilingReportRow, ProfilingStatus> = {
  statusPath: (id) => apiPath`/api/v1/profiling/status/${id}`,
  statusShape: ProfilingStatusShape,
  statusMismatch: '背调任务状态结构不匹配',
  doneStatus: 'completed',
  noFailureDetail: NO_FAILURE_DETAIL,
  resultPath: (id) => apiPath`/api/v1/profiling/report/${id}`,
  readResult(reply) {
    const answer = byOutcome<{ status?: string; report_row?: ProfilingReportRow }>(reply, ReportShapes, '背调报告数据结构不匹配');
    return answer.outcome === 'not_ready' ? { ready: false, status: answer.status! } : { ready: true, value: answer.report_row! };
  },
  runDisplay: profilingRunDisplay,
  timeoutText: PROFILING_TIMEOUT,
};

export interface ProfilingFollowerDeps {
  ds?: Reader;
}

/** Follows one background-check task for the task profiling panel. */
export function createTaskProfilingStatus(deps: ProfilingFollowerDeps = {}) {
  const ds = deps.ds ?? useDataService();
  const generation = createRequestGeneration();
  const phase = shallowRef<ProfilingPhase>({ kind: 'loading' });
  const failureKind = ref<'transient' | 'config' | null>(null);
  const rerunParams = shallowRef<RerunParams | null>(null);
  const rawStatus = ref<string | null>(null);
  let taskId = '';
  let gen = 0;
  let disposed = false;

  const current = () => !disposed && generation.isCurrent(gen);
  const poll = createTaskPoll(ds, profilingPoll, {
    current,
    rawStatus: (status) => (rawStatus.value = status),
    running: (display) => {
      const shown = phase.value.kind === 'running' ? phase.value.display : null;
      phase.value = { kind: 'running', display: forwardDisplay(shown, display) };
    },
    completed: (row) => (phase.value = { kind: 'completed', row }),
    failed: (message, step, variant, record) => {
      phase.value = { kind: 'failed', message, step, variant };
      if (record) {
        failureKind.value = record.failure_kind;
        rerunParams.value = {
          company_name: record.company_name,
          country: record.country,
          website: record.website,
          depth: record.depth,
        };
      }
    },
    error: (error) => (phase.value = errorPhase(error)),
  });

  async function start(id: string, skipLocal: boolean): Promise<void> {
    if (disposed) return;
    taskId = id;
    failureKind.value = null;
    rerunParams.value = null;
    rawStatus.value = null;
    poll.restart(id);
    gen = generation.begin();
    const mine = gen;
    phase.value = { kind: 'loading' };
    if (!skipLocal) {
      try {
        const reply = await ds.getData(apiPath`/api/v1/profiling/local/${id}`);
        if (!current() || mine !== gen) return;
        const answer = byOutcome<{ report_row: ProfilingReportRow | null; error_message: string | null }>(reply, LocalShapes, '背调本地存档结构不匹配');
        if (answer.outcome === 'terminal') {
          phase.value = { kind: 'failed', message: answer.error_message ?? '', step: null, variant: 'task-failed' };
          return;
        }
        if (answer.outcome === 'local') {
          if (!answer.report_row) {
            throw new DataViewError(
              'upstream',
              true,
              '背调本地存档结构不匹配: outcome=local 但 report_row 为 null（契约违约，拒绝渲染空完成态）',
            );
          }
          phase.value = { kind: 'completed', row: answer.report_row };
          return;
        }
      } catch (failure) {
        if (!current() || mine !== gen) return;
        const err = toDataViewError(failure);
        if (err.kind !== 'not-found') {
          phase.value = errorPhase(err);
          return;
        }
      }
    }
    await poll.readStatus(true);
  }

  function dispose() {
    disposed = true;
    generation.begin();
    poll.stop();
  }
  if (getCurrentScope()) onScopeDispose(dispose);

  return {
    phase: readonly(phase) as Readonly<Ref<ProfilingPhase>>,
    failureKind: readonly(failureKind),
    rerunParams: readonly(rerunParams) as Readonly<Ref<RerunParams | null>>,
    rawStatus: readonly(rawStatus),
    open: (id: string) => start(id, false),
    recheck: () => start(taskId, true),
    retryError: () => start(taskId, false),
    dispose,
    /** Exposed for the lead section, which follows runs by task id alone. */
    get taskId() {
      return taskId;
    },
  };
}

export type TaskProfilingStatus = ReturnType<typeof createTaskProfilingStatus>;

export interface LeadBlock {
  blockReason: string | null;
  pendingReview: boolean;
}

/**
 * Rejected or ignored leads get no background check or mining. The message
 * names the control the lead's drill-down shows for undoing the decision.
 */
export function downstreamBlock(input: {
  reviewState: string | null | undefined;
  needsReview: boolean | null | undefined;
  status?: string | null;
  ignoreReason?: string | null;
}): LeadBlock {
  let blockReason: string | null = null;
  if (input.reviewState === 'human_rejected') blockReason = '该线索已被人工拒绝复核，无法发起下游动作。请先「撤销拒绝」后再试。';
  else if (input.ignoreReason || input.status === 'ignored') blockReason = '该线索已被忽略，无法发起下游动作。请先「撤销忽略」后再试。';
  const pendingReview =
    input.reviewState !== 'human_rejected' && input.reviewState !== 'human_cleared' && input.needsReview === true;
  return { blockReason, pendingReview };
}

export const profilingState = { statePath: (companyId: string) => apiPath`/api/v1/leads/${companyId}/profiling`, stateShape: LeadProfilingStateShape };

/** The company's running background check, or null when none runs or its state cannot be read. */
export function readRunningProfiling(ds: Reader, companyId: string): Promise<RunningTask | null> {
  return readRunningTask(ds, profilingState, companyId);
}

/** Shown where a charged action would be, until the lead's review state is known. */
export const GATE_READING = '正在读取该线索的复核状态，读取完成前不能发起计费动作';
export const GATE_UNREAD = '未能读取该线索的复核状态，暂不能发起计费动作';

/**
 * The downstream-action rule for a task panel's company. Answers for an
 * earlier company are dropped. Until the lead's review state has been read,
 * and when that read failed, the lead counts as blocked: a charged start or
 * re-run must not go out for a lead that may have been rejected or ignored.
 */
export function useLeadActionGate(companyId: Readonly<Ref<string | null | undefined>>, deps: { ds?: Pick<DataServiceClient, 'fetchView'> } = {}) {
  const ds = deps.ds ?? useDataService();
  const generation = createRequestGeneration();
  const blockReason = ref<string | null>(null);
  const pendingReview = ref(false);

  async function read(id: string | null | undefined) {
    const gen = generation.begin();
    blockReason.value = id ? GATE_READING : null;
    pendingReview.value = false;
    if (!id) return;
    try {
      const envelope = await ds.fetchView('lead_detail', { taskId: id });
      if (!generation.isCurrent(gen)) return;
      const checked = validate(LeadDetailShape, envelope.data);
      if (!checked.ok) {
        console.error('lead 门禁取数结构不匹配:', checked.message);
        blockReason.value = `${GATE_UNREAD}（lead_detail 数据结构不匹配: ${checked.message}）`;
        return;
      }
      const block = downstreamBlock({
        reviewState: checked.value.review_state,
        needsReview: checked.value.needs_review,
        ignoreReason: checked.value.ignore_reason ?? null,
      });
      blockReason.value = block.blockReason;
      pendingReview.value = block.pendingReview;
    } catch (error) {
      if (!generation.isCurrent(gen)) return;
      console.error('lead 门禁取数失败:', error);
      blockReason.value = `${GATE_UNREAD}（${toDataViewError(error).detail}）`;
    }
  }

  watch(companyId, (id) => void read(id), { immediate: true });
  return { blockReason: readonly(blockReason), pendingReview: readonly(pendingReview) };
}

export { backoffMs, errorPhase, POLL_LIMIT_MS, POLL_MS, type FailureVariant, type RunDisplay } from './taskPoll';
export { parseShape };
