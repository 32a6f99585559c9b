// A company's background check inside the lead drill-down: its state, a run
// at a chosen depth, and the follow-up of a running check.

import type { DataServiceClient } from '@/data/dataService';
import { createLeadTask, type LeadTaskKind, type LeadTaskPhase } from './leadTask';
import {
  LeadProfilingStateShape,
  parseRunAnswer,
  profilingPoll,
  profilingRunDisplay,
  profilingState,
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
