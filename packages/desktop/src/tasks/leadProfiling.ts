// A company's background check inside the lead drill-down: its state, a run
// at a chosen depth, and the follow-up of a running check.

import type { DataServiceClient } from '@/data/dataService';
import { apiPath, encodeDataValue } from '@/data/encode';
import { validate } from '@/data/schema';
import { parseShape, TaskBoardShape } from '@/data/shapes';
import { createLeadTask, type LeadTaskKind, type LeadTaskPhase } from './leadTask';
import {
  LeadProfilingStateShape,
  parseRunAnswer,
  profilingPoll,
  profilingRunDisplay,
  profilingState,
  ProfilingStatusShape,
  type FailureVariant,
  type ProfilingDepth,
  type ProfilingStatus,
} from './profiling';
import type { ProfilingReportRow } from './profilingReport';

type ProfilingResultPhase =
  | { kind: 'report'; row: ProfilingReportRow; reused: boolean }
  | { kind: 'failed'; message: string; step: string | null; variant: FailureVariant };
export type LeadProfilingPhase = LeadTaskPhase<ProfilingResultPhase>;

export interface EntityHint {
  name: string;
  registrationNumber: string;
  address: string;
}

export const REUSED_INFLIGHT_NOTICE = '已复用同名公司在跑的调查任务，未重新发起。';

const profilingKind: LeadTaskKind<
  ProfilingReportRow,
  ProfilingStatus,
  ReturnType<typeof LeadProfilingStateShape.check>,
  ProfilingResultPhase,
  [depth: ProfilingDepth, force?: boolean, hint?: EntityHint | null]
> = {
  poll: profilingPoll,
  ...profilingState,
  stateMismatch: '背调状态数据结构不匹配',
  missingStateMeansNone: false,
  opened(state) {
    if (state.report_row) return { result: state.report_row };
    if (state.inflight) return { inflight: state.inflight };
    return null;
  },
  runRequest(companyId, info, depth, force = false, hint) {
    const body: Record<string, unknown> = {
      company_name: info.companyName,
      company_id: companyId,
      website: info.website ?? null,
      depth,
      force,
    };
    if (hint && hint.name.trim()) {
      body.entity_hint = {
        name: hint.name.trim(),
        registration_number: hint.registrationNumber.trim(),
        address: hint.address.trim(),
      };
    }
    return { path: '/api/v1/profiling/run', body };
  },
  readRun(reply) {
    const answer = parseRunAnswer(reply);
    if (answer.outcome === 'reused') return { kind: 'reused', value: answer.report_row };
    if (answer.outcome === 'inflight') return { kind: 'started', taskId: answer.task_id, display: profilingRunDisplay('running', null), notice: null };
    // The service joined a running check of the same company instead of starting one.
    const notice = answer.reused ? (answer.message?.trim() ? answer.message : REUSED_INFLIGHT_NOTICE) : null;
    // A check just submitted waits its turn first; the polls then move it forward.
    return { kind: 'started', taskId: answer.task_id, display: profilingRunDisplay('queued', answer.queue_position), notice };
  },
  resultPhase: (row, reused) => ({ kind: 'report', row, reused }),
  failedPhase: (message, step, variant) => ({ kind: 'failed', message, step, variant }),
};

export interface LastFailedCheck {
  task_id: string;
  message: string;
  step: string | null;
}

/**
 * The company's newest background check when it failed, so that a lead with
 * no report can say that its last attempt failed instead of "no report". The
 * company's checks are found on the task board under its name; any failure
 * to read them means "nothing known" (the section then shows its start).
 */
export async function readLastFailedCheck(
  ds: Pick<DataServiceClient, 'fetchView' | 'getData'>,
  companyId: string,
  companyName: string,
): Promise<LastFailedCheck | null> {
  if (!companyName) return null;
  try {
    const query = `task_type=profiling&q=${encodeDataValue(companyName)}&offset=0&limit=10&sort=created_at&order=desc`;
    const board = parseShape('task_board', TaskBoardShape, (await ds.fetchView('task_board', { query })).data);
    const newest = board.tasks.find((row) => row.company_id === companyId);
    if (!newest || newest.status !== 'failed') return null;
    const checked = validate(ProfilingStatusShape, await ds.getData(apiPath`/api/v1/profiling/status/${newest.task_id}`));
    if (!checked.ok || checked.value.status !== 'failed') return null;
    return { task_id: newest.task_id, message: checked.value.error_message || '背调任务未完成（服务端未返回失败详情）', step: checked.value.error_step };
  } catch (error) {
    console.warn('[LeadProfilingSection] 上次背调记录不可得：', error);
    return null;
  }
}

export function createLeadProfiling(deps: { ds?: Pick<DataServiceClient, 'getData' | 'postData'> } = {}) {
  const task = createLeadTask(profilingKind, deps);
  return {
    ...task,
    reusedNotice: () => task.startNotice.value,
  };
}

export type LeadProfiling = ReturnType<typeof createLeadProfiling>;

/** The lead section's composable; one per section. */
export const useLeadProfiling = createLeadProfiling;
