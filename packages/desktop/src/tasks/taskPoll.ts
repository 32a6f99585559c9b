// Following one charged task (a contact mining or a background check) by its
// id: the status reads, their pacing, the result read once it is done, and
// the texts of a running task. Each kind of task is a configuration of it.

import { DataViewError, toDataViewError, type DataServiceClient, type DataViewErrorKind } from '@/data/dataService';
import { validate, type Schema } from '@/data/schema';
import { CANCELLED_TASK_TEXT, isTerminalDataError } from './taskActions';

export const POLL_MS = 2000;
export const POLL_LIMIT_MS = 15 * 60_000;
const MAX_FAILURES = 3;

/** The wait after the n-th consecutive failure: 4 s, 8 s, … at most 30 s. */
export function backoffMs(failures: number): number {
  return Math.min(failures * POLL_MS * 2, 30_000);
}

export interface RunDisplay {
  statusLabel: string;
  queueText: string | null;
}

const QUEUED_LABEL = '排队中';
const ACCEPTED_LABEL = '已受理，即将开始';

/** The status a display stands for: how far the task got. */
export function displayStatus(display: RunDisplay): 'queued' | 'accepted' | 'running' {
  return display.statusLabel === QUEUED_LABEL ? 'queued' : display.statusLabel === ACCEPTED_LABEL ? 'accepted' : 'running';
}
const STAGES = ['queued', 'accepted', 'running'];

/**
 * The display to show next: a task never moves back, so a reading of an
 * earlier stage than the one shown (an older answer, a lagging replica)
 * keeps the shown one.
 */
export function forwardDisplay(shown: RunDisplay | null, next: RunDisplay): RunDisplay {
  return shown && STAGES.indexOf(displayStatus(next)) < STAGES.indexOf(displayStatus(shown)) ? shown : next;
}

/** A running task's status line; `noun` names the work ("挖掘", "调查"). */
export function taskRunDisplay(noun: string, status: string | null | undefined, queuePosition?: number | null): RunDisplay {
  const statusLabel = status === 'queued' ? QUEUED_LABEL : status === 'accepted' ? ACCEPTED_LABEL : `${noun}进行中`;
  const n = queuePosition;
  const queueText = typeof n === 'number' && Number.isFinite(n) && n > 0 ? `前方还有 ${n} 个${noun}任务` : null;
  return { statusLabel, queueText };
}

export type ErrorPhase = { kind: 'error'; errorKind: DataViewErrorKind; retryable: boolean; detail: string };

export function errorPhase(error: unknown): ErrorPhase {
  const e = toDataViewError(error);
  return { kind: 'error', errorKind: e.kind, retryable: e.retryable, detail: e.detail };
}

export type FailureVariant = 'task-failed' | 'cancelled';

/** A reply told apart by its `outcome`, each checked by its own shape; a mismatch is a retryable upstream error. */
export function byOutcome<T = Record<string, unknown>>(value: unknown, shapes: Record<string, Schema<unknown>>, label: string): { outcome: string } & T {
  const outcome = typeof value === 'object' && value !== null ? (value as { outcome?: unknown }).outcome : undefined;
  const shape = typeof outcome === 'string' ? shapes[outcome] : undefined;
  if (!shape) throw new DataViewError('upstream', true, `${label}: outcome 期望 ${Object.keys(shapes).join('|')}，实际 ${JSON.stringify(outcome ?? null)}`);
  const checked = validate(shape, value);
  if (!checked.ok) throw new DataViewError('upstream', true, `${label}: ${checked.message}`);
  return { outcome, ...(checked.value as object) } as { outcome: string } & T;
}

export interface TaskStatusRecord {
  status: string;
  queue_position: number | null;
  error_message: string | null;
  error_step: string | null;
}

export type Reader = Pick<DataServiceClient, 'getData'>;

/** What a kind of task says about its records; `V` is its finished result. */
export interface TaskPollKind<V, R extends TaskStatusRecord> {
  statusPath(taskId: string): string;
  statusShape: Schema<R>;
  statusMismatch: string;
  /** The status that means the result can be read. */
  doneStatus: string;
  noFailureDetail: string;
  resultPath(taskId: string): string;
  /** Throws a DataViewError when the reply does not match. */
  readResult(reply: unknown): { ready: true; value: V } | { ready: false; status: string };
  runDisplay(status: string | null | undefined, queuePosition?: number | null): RunDisplay;
  timeoutText: string;
  /**
   * Asked when the service no longer knows the task; without it the
   * not-found detail is the failure.
   */
  settleGone?(ds: Reader, taskId: string): Promise<{ settled: true; value: V } | { settled: false; message: string }>;
}

export interface TaskPollHooks<V, R> {
  /** A reply is used only while this holds. */
  current(): boolean;
  rawStatus(status: string): void;
  running(display: RunDisplay): void;
  completed(value: V): void;
  failed(message: string, step: string | null, variant: FailureVariant, record: R | null): void;
  error(error: unknown): void;
}

/**
 * Status and result reads of one running task: every 2 s, backing off after
 * failures, giving up after three in a row or 15 minutes. One timer; a new
 * schedule replaces the pending one.
 */
export function createTaskPoll<V, R extends TaskStatusRecord>(ds: Reader, kind: TaskPollKind<V, R>, hooks: TaskPollHooks<V, R>) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let startedAt = Date.now();
  let failures = 0;
  let taskId = '';

  const stillFollowing = (id: string) => hooks.current() && id === taskId;

  function stop() {
    if (timer) clearTimeout(timer);
    timer = null;
  }

  function restart(id: string) {
    stop();
    taskId = id;
    startedAt = Date.now();
    failures = 0;
  }

  function schedule(ms: number) {
    stop();
    timer = setTimeout(() => {
      timer = null;
      void readStatus(false);
    }, ms);
  }

  function keepRunning() {
    if (Date.now() - startedAt > POLL_LIMIT_MS) hooks.error(new DataViewError('upstream', true, kind.timeoutText));
    else schedule(POLL_MS);
  }

  async function readStatus(first: boolean): Promise<void> {
    const id = taskId;
    let record: R;
    try {
      const reply = await ds.getData(kind.statusPath(id));
      if (!stillFollowing(id)) return;
      const checked = validate(kind.statusShape, reply);
      if (!checked.ok) throw new DataViewError('upstream', true, `${kind.statusMismatch}: ${checked.message}`);
      record = checked.value;
    } catch (failure) {
      if (!stillFollowing(id)) return;
      const err = toDataViewError(failure);
      if (err.kind === 'not-found') return whenGone(id, err);
      if (first) return hooks.error(err);
      failures += 1;
      if (failures >= MAX_FAILURES) return hooks.error(err);
      return schedule(backoffMs(failures));
    }
    failures = 0;
    hooks.rawStatus(record.status);
    if (record.status === kind.doneStatus) return fetchResult();
    if (record.status === 'failed' || record.status === 'cancelled') {
      const cancelled = record.status === 'cancelled';
      return hooks.failed(
        record.error_message || (cancelled ? CANCELLED_TASK_TEXT : kind.noFailureDetail),
        record.error_step,
        cancelled ? 'cancelled' : 'task-failed',
        record,
      );
    }
    hooks.running(kind.runDisplay(record.status, record.queue_position));
    keepRunning();
  }

  async function fetchResult(): Promise<void> {
    const id = taskId;
    try {
      const reply = await ds.getData(kind.resultPath(id));
      if (!stillFollowing(id)) return;
      const answer = kind.readResult(reply);
      if (!answer.ready) {
        hooks.rawStatus(answer.status);
        hooks.running(kind.runDisplay(answer.status));
        return keepRunning();
      }
      hooks.completed(answer.value);
    } catch (failure) {
      if (!stillFollowing(id)) return;
      const err = toDataViewError(failure);
      if (!isTerminalDataError(err)) hooks.error(err);
      else if (err.kind === 'not-found') await whenGone(id, err);
      else hooks.failed(err.detail, null, 'task-failed', null);
    }
  }

  async function whenGone(id: string, err: DataViewError): Promise<void> {
    if (!kind.settleGone) return hooks.failed(err.detail, null, 'task-failed', null);
    try {
      const answer = await kind.settleGone(ds, id);
      if (!stillFollowing(id)) return;
      if (answer.settled) hooks.completed(answer.value);
      else hooks.failed(answer.message, null, 'task-failed', null);
    } catch (failure) {
      if (stillFollowing(id)) hooks.error(failure);
    }
  }

  return { restart, stop, schedule, readStatus };
}
