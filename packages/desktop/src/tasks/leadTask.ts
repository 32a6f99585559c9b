// A lead's charged task inside its drill-down (contact mining, background
// check): the lead's state, a run, and the follow-up of a running task. Each
// kind is a configuration of it.

import { computed, getCurrentScope, onScopeDispose, readonly, ref, shallowRef, type Ref } from 'vue';
import { createRequestGeneration, DataViewError, toDataViewError, useDataService, type DataServiceClient } from '@/data/dataService';
import { markTaskInFlight } from '@/data/inFlight';
import { validate, type Schema } from '@/data/schema';
import { isTerminalDataError, type RunningTask } from './taskActions';
import {
  createTaskPoll,
  errorPhase,
  POLL_MS,
  type ErrorPhase,
  type FailureVariant,
  type Reader,
  forwardDisplay,
  type RunDisplay,
  type TaskPollKind,
  type TaskStatusRecord,
} from './taskPoll';

export interface LeadInflight {
  task_id: string;
  status: string;
  queue_position: number | null;
}

export interface LeadInfo {
  companyName: string;
  website: string | null;
}

/** The phases every kind shares; a kind adds its result and failure phases. */
export type LeadTaskPhase<P> = { kind: 'loading' } | { kind: 'idle' } | { kind: 'submitting' } | { kind: 'running' } | ErrorPhase | P;

export type RunAnswerReading<V> =
  | { kind: 'reused'; value: V }
  | { kind: 'started'; taskId: string; display: RunDisplay; notice: string | null };

export interface LeadTaskKind<V, R extends TaskStatusRecord, S extends { inflight: LeadInflight | null }, P, A extends unknown[]> {
  poll: TaskPollKind<V, R>;
  statePath(companyId: string): string;
  stateShape: Schema<S>;
  stateMismatch: string;
  /** Whether a 404 of the lead's state means nothing was ever run; otherwise it is an error. */
  missingStateMeansNone: boolean;
  /** What an opened lead shows: its result, its running task, or the start (null). Throws on a contract breach. */
  opened(state: S): { result: V } | { inflight: LeadInflight } | null;
  runRequest(companyId: string, info: LeadInfo, ...args: A): { path: string; body: Record<string, unknown> };
  /** Throws a DataViewError when the reply does not match. */
  readRun(reply: unknown): RunAnswerReading<V>;
  resultPhase(value: V, reused: boolean): P;
  failedPhase(message: string, step: string | null, variant: FailureVariant): P;
}

/** The lead's running task of this kind, or null when none runs or its state cannot be read. */
export async function readRunningTask<S extends { inflight: LeadInflight | null }>(
  ds: Reader,
  kind: { statePath(companyId: string): string; stateShape: Schema<S> },
  companyId: string,
): Promise<RunningTask | null> {
  const checked = validate(kind.stateShape, await ds.getData(kind.statePath(companyId)));
  return checked.ok && checked.value.inflight ? { task_id: checked.value.inflight.task_id, status: checked.value.inflight.status } : null;
}

export function createLeadTask<V, R extends TaskStatusRecord, S extends { inflight: LeadInflight | null }, P, A extends unknown[]>(
  kind: LeadTaskKind<V, R, S, P, A>,
  deps: { ds?: Pick<DataServiceClient, 'getData' | 'postData'> } = {},
) {
  const ds = deps.ds ?? useDataService();
  const generation = createRequestGeneration();
  const phase = shallowRef<LeadTaskPhase<P>>({ kind: 'loading' });
  const runDisplay = shallowRef<RunDisplay | null>(null);
  const runTaskId = ref<string | null>(null);
  const reusedHint = ref(false);
  const startNotice = ref<string | null>(null);
  let companyId: string | null = null;
  let info: LeadInfo = { companyName: '', website: null };
  let retry: (() => Promise<void>) | null = null;
  let disposed = false;

  const stale = (gen: number, id: string) => disposed || !generation.isCurrent(gen) || companyId !== id;

  const poll = createTaskPoll(ds, kind.poll, {
    current: () => !disposed && runTaskId.value !== null,
    rawStatus: () => {},
    running: (display) => {
      runDisplay.value = forwardDisplay(runDisplay.value, display);
      phase.value = { kind: 'running' };
    },
    completed: (value) => (phase.value = kind.resultPhase(value, false)),
    failed: (message, step, variant) => (phase.value = kind.failedPhase(message, step, variant)),
    error: (error) => (phase.value = errorPhase(error)),
  });

  function follow(taskId: string, display: RunDisplay) {
    runTaskId.value = taskId;
    runDisplay.value = display;
    phase.value = { kind: 'running' };
    poll.restart(taskId);
    poll.schedule(POLL_MS);
  }

  const followInflight = (inflight: LeadInflight) => follow(inflight.task_id, kind.poll.runDisplay(inflight.status, inflight.queue_position));

  async function open(id: string, options: LeadInfo): Promise<void> {
    if (disposed) return;
    companyId = id;
    info = { companyName: options.companyName, website: options.website };
    poll.restart('');
    runTaskId.value = null;
    runDisplay.value = null;
    reusedHint.value = false;
    startNotice.value = null;
    retry = null;
    const gen = generation.begin();
    phase.value = { kind: 'loading' };
    try {
      const reply = await ds.getData(kind.statePath(id));
      if (stale(gen, id)) return;
      const checked = validate(kind.stateShape, reply);
      if (!checked.ok) throw new DataViewError('upstream', true, `${kind.stateMismatch}: ${checked.message}`);
      const shown = kind.opened(checked.value);
      if (!shown) phase.value = { kind: 'idle' };
      else if ('result' in shown) phase.value = kind.resultPhase(shown.result, false);
      else followInflight(shown.inflight);
    } catch (failure) {
      if (stale(gen, id)) return;
      const err = toDataViewError(failure);
      if (kind.missingStateMeansNone && err.kind === 'not-found') {
        phase.value = { kind: 'idle' };
        return;
      }
      retry = () => open(id, options);
      phase.value = errorPhase(err);
    }
  }

  async function submit(...args: A): Promise<void> {
    const current = phase.value.kind;
    if (disposed || current === 'submitting' || current === 'running' || companyId === null) return;
    const id = companyId;
    const gen = generation.begin();
    reusedHint.value = false;
    startNotice.value = null;
    phase.value = { kind: 'submitting' };
    const request = kind.runRequest(id, info, ...args);
    try {
      // Sent once: the task is charged, and a lost answer does not mean it did not start.
      const reply = await ds.postData(request.path, request.body);
      if (stale(gen, id)) return;
      const answer = kind.readRun(reply);
      if (answer.kind === 'reused') {
        phase.value = kind.resultPhase(answer.value, true);
        reusedHint.value = true;
        return;
      }
      startNotice.value = answer.notice;
      markTaskInFlight(answer.taskId);
      follow(answer.taskId, answer.display);
    } catch (failure) {
      if (stale(gen, id)) return;
      const err = toDataViewError(failure);
      if (isTerminalDataError(err)) {
        phase.value = kind.failedPhase(err.detail, null, 'task-failed');
        return;
      }
      await afterFailedSubmit(id, gen, err, () => submit(...args));
    }
  }

  /**
   * A run that failed may still have started a charged task: the state is
   * read again first, and a retry of the run is offered only when nothing
   * is running for the company.
   */
  async function afterFailedSubmit(id: string, gen: number, err: DataViewError, again: () => Promise<void>) {
    try {
      const checked = validate(kind.stateShape, await ds.getData(kind.statePath(id)));
      if (stale(gen, id)) return;
      const inflight = checked.ok ? checked.value.inflight : null;
      if (inflight) {
        markTaskInFlight(inflight.task_id);
        followInflight(inflight);
        return;
      }
      retry = checked.ok ? again : () => open(id, info);
    } catch (failure) {
      if (stale(gen, id)) return;
      const nothingRan = kind.missingStateMeansNone && toDataViewError(failure).kind === 'not-found';
      retry = nothingRan ? again : () => open(id, info);
    }
    phase.value = errorPhase(err);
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
    phase: readonly(phase) as Readonly<Ref<LeadTaskPhase<P>>>,
    runDisplay: readonly(runDisplay) as Readonly<Ref<RunDisplay | null>>,
    runTaskId: readonly(runTaskId),
    reusedHint: readonly(reusedHint),
    /** Said when the run joined a task that was already running instead of starting one. */
    startNotice: computed(() => startNotice.value),
    open,
    submit,
    recheck,
    retryError,
    dispose,
  };
}
