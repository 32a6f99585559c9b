// A company's background check inside the lead drill-down: its state, a run
// at a chosen depth, and the follow-up of a running check.

import { getCurrentScope, onScopeDispose, readonly, ref, shallowRef, type Ref } from 'vue';
import { createRequestGeneration, DataViewError, useDataService, type DataServiceClient } from '@/data/dataService';
import { apiPath } from '@/data/encode';
import { markTaskInFlight } from '@/data/inFlight';
import { validate } from '@/data/schema';
import {
  createProfilingPoll,
  errorPhase,
  LeadProfilingStateShape,
  parseRunAnswer,
  POLL_MS,
  profilingRunDisplay,
  type FailureVariant,
  type ProfilingDepth,
  type RunDisplay,
} from './profiling';
import type { ProfilingReportRow } from './profilingReport';
import { isTerminalDataError } from './taskActions';

export type LeadProfilingPhase =
  | { kind: 'loading' }
  | { kind: 'idle' }
  | { kind: 'submitting' }
  | { kind: 'running' }
  | { kind: 'report'; row: ProfilingReportRow; reused: boolean }
  | { kind: 'failed'; message: string; step: string | null; variant: FailureVariant }
  | ReturnType<typeof errorPhase>;

export interface EntityHint {
  name: string;
  registrationNumber: string;
  address: string;
}

export const REUSED_INFLIGHT_NOTICE = '已复用同名公司在跑的调查任务，未重新发起。';

export function createLeadProfiling(deps: { ds?: Pick<DataServiceClient, 'getData' | 'postData'> } = {}) {
  const ds = deps.ds ?? useDataService();
  const generation = createRequestGeneration();
  const phase = shallowRef<LeadProfilingPhase>({ kind: 'loading' });
  const runDisplay = shallowRef<RunDisplay | null>(null);
  const runTaskId = ref<string | null>(null);
  const reusedHint = ref(false);
  const reusedInflight = ref(false);
  const reuseMessage = ref<string | null>(null);
  let companyId: string | null = null;
  let info = { companyName: '', website: null as string | null };
  let retry: (() => Promise<void>) | null = null;
  let disposed = false;

  const poll = createProfilingPoll(ds, {
    current: () => !disposed && runTaskId.value !== null,
    rawStatus: () => {},
    running: (display) => {
      runDisplay.value = display;
      phase.value = { kind: 'running' };
    },
    completed: (row) => (phase.value = { kind: 'report', row, reused: false }),
    failed: (message, step, variant) => (phase.value = { kind: 'failed', message, step, variant }),
    error: (error) => (phase.value = errorPhase(error)),
  });

  function follow(taskId: string, display: RunDisplay) {
    runTaskId.value = taskId;
    runDisplay.value = display;
    phase.value = { kind: 'running' };
    poll.restart(taskId);
    poll.schedule(POLL_MS);
  }

  async function open(id: string, options: { companyName: string; website: string | null }): Promise<void> {
    if (disposed) return;
    companyId = id;
    info = { companyName: options.companyName, website: options.website };
    poll.restart('');
    runTaskId.value = null;
    runDisplay.value = null;
    reusedHint.value = false;
    reusedInflight.value = false;
    reuseMessage.value = null;
    retry = null;
    const gen = generation.begin();
    phase.value = { kind: 'loading' };
    try {
      const reply = await ds.getData(apiPath`/api/v1/leads/${id}/profiling`);
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      const checked = validate(LeadProfilingStateShape, reply);
      if (!checked.ok) throw new DataViewError('upstream', true, `背调状态数据结构不匹配: ${checked.message}`);
      const state = checked.value;
      if (state.report_row) phase.value = { kind: 'report', row: state.report_row, reused: false };
      else if (state.inflight) follow(state.inflight.task_id, profilingRunDisplay(state.inflight.status, state.inflight.queue_position));
      else phase.value = { kind: 'idle' };
    } catch (failure) {
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      retry = () => open(id, options);
      phase.value = errorPhase(failure);
    }
  }

  async function submit(depth: ProfilingDepth, force = false, hint?: EntityHint | null): Promise<void> {
    const kind = phase.value.kind;
    if (disposed || kind === 'submitting' || kind === 'running' || companyId === null) return;
    const id = companyId;
    const gen = generation.begin();
    reusedHint.value = false;
    reusedInflight.value = false;
    reuseMessage.value = null;
    phase.value = { kind: 'submitting' };
    const body: Record<string, unknown> = {
      company_name: info.companyName,
      company_id: id,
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
    try {
      // Sent once: the service may have started a charged check even when the answer is lost.
      const reply = await ds.postData('/api/v1/profiling/run', body);
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      let answer;
      try {
        answer = parseRunAnswer(reply);
      } catch (mismatch) {
        throw new DataViewError('upstream', true, (mismatch as Error).message);
      }
      if (answer.outcome === 'reused') {
        phase.value = { kind: 'report', row: answer.report_row, reused: true };
        reusedHint.value = true;
        return;
      }
      if (answer.outcome === 'submitted') {
        reusedInflight.value = answer.reused;
        reuseMessage.value = answer.message;
      }
      markTaskInFlight(answer.task_id);
      follow(answer.task_id, profilingRunDisplay('running', answer.outcome === 'submitted' ? answer.queue_position : null));
    } catch (failure) {
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      const err = failure instanceof DataViewError ? failure : null;
      if (err && isTerminalDataError(err)) {
        phase.value = { kind: 'failed', message: err.detail, step: null, variant: 'task-failed' };
        return;
      }
      await afterFailedSubmit(id, gen, failure, () => submit(depth, force, hint));
    }
  }

  /**
   * A run that failed may still have started a charged check: the state is
   * read again first, and a retry of the run is offered only when nothing
   * is running for the company.
   */
  async function afterFailedSubmit(id: string, gen: number, failure: unknown, again: () => Promise<void>) {
    try {
      const checked = validate(LeadProfilingStateShape, await ds.getData(apiPath`/api/v1/leads/${id}/profiling`));
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      const inflight = checked.ok ? checked.value.inflight : null;
      if (inflight) {
        markTaskInFlight(inflight.task_id);
        follow(inflight.task_id, profilingRunDisplay(inflight.status, inflight.queue_position));
        return;
      }
      retry = checked.ok ? again : () => open(id, info);
    } catch {
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      retry = () => open(id, info);
    }
    phase.value = errorPhase(failure);
  }

  function recheck(): Promise<void> {
    return companyId === null ? Promise.resolve() : open(companyId, info);
  }

  function retryError(): Promise<void> {
    const action = retry;
    retry = null;
    return action ? action() : recheck();
  }

  function dispose() {
    disposed = true;
    generation.begin();
    poll.stop();
  }
  if (getCurrentScope()) onScopeDispose(dispose);

  return {
    phase: readonly(phase) as Readonly<Ref<LeadProfilingPhase>>,
    runDisplay: readonly(runDisplay) as Readonly<Ref<RunDisplay | null>>,
    runTaskId: readonly(runTaskId),
    reusedHint: readonly(reusedHint),
    reusedInflight: readonly(reusedInflight),
    reusedNotice: () => (reusedInflight.value ? (reuseMessage.value?.trim() ? reuseMessage.value : REUSED_INFLIGHT_NOTICE) : null),
    open,
    submit,
    recheck,
    retryError,
    dispose,
  };
}

export type LeadProfiling = ReturnType<typeof createLeadProfiling>;

/** The lead section's composable; one per section. */
export const useLeadProfiling = createLeadProfiling;
