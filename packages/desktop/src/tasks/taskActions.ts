// What the task panels share: how a failure is classified, the re-run and
// cancel texts, a confirmed submit that a stale answer can no longer change,
// and cancelling a task that has not started.

import { computed, readonly, ref, type Ref } from 'vue';
import { useDataService, type DataServiceClient, type DataViewError } from '@/data/dataService';
import type { TaskType } from '@/data/shapes';
import { s, validate } from '@/data/schema';

export function isTerminalDataError(error: DataViewError): boolean {
  return !error.retryable && (error.kind === 'upstream' || error.kind === 'not-found');
}

export interface FailureClass {
  retryable: boolean;
  guide: string | null;
}

export function classifyTaskFailure(failureKind: string | null | undefined): FailureClass {
  if (failureKind === 'config') return { retryable: false, guide: '该失败无法通过重新发起恢复，请先按上方信息处理。' };
  return { retryable: true, guide: null };
}

export const rerunTexts = {
  title: '确认重新发起？',
  confirm: '重新发起',
  started: '已重新发起，正在任务板运行',
  failed: '重新发起失败，请稍后重试',
  missingParams: '无法获取原任务参数，暂不能重新发起',
} as const;

export const cancelTexts = {
  title: '确认取消任务？',
  body: '取消后该任务不会开始执行，也不会计费。',
  confirm: '确认取消',
  failed: '取消失败，请稍后重试',
  refused: '任务已开始执行，无法取消',
} as const;

/** A task cancelled before it started: every task panel shows it so, never as a failure. */
export const CANCELLED_TASK_TEXT = '该任务在排队中被取消，未开始执行，也不会计费';
/** Why a panel now follows another task than the one it was opened on. */
export const FOLLOWING_LATEST_TASK = '重新发起未收到应答，但该线索已有任务在运行，已转到该任务，未再次发起';

export const PENDING_REVIEW_NOTICE = '该线索尚未复核确认（低置信标记），费用与复核结果无关，不予退还。';

export function rerunCostClause(kind: TaskType | string | null | undefined): string {
  if (kind === 'enrich') return '将消耗 50 credits（挖到联系人时扣，未挖到不计费）';
  if (kind === 'profiling') return '将按当前档位重新消耗一次背调额度（快速 30 / 标准 50 / 深度 100 credits）';
  return '将按新增条数消耗拓客额度（每条 10 credits）';
}

export function rerunConfirmBody(kind: TaskType | string | null | undefined): string {
  return `该任务上次执行失败。将新建一个任务；${rerunCostClause(kind)}。`;
}

export function failedTaskHint(kind: TaskType | string | null | undefined): string {
  return `该任务已失败；重试将按原参数重新发起，${rerunCostClause(kind)}。`;
}

export interface ConfirmedSubmitOptions {
  submit: () => Promise<unknown>;
  failureMessage?: string;
}

/**
 * A submit behind a confirmation. It is sent once per confirm and never
 * again by itself: a write that starts a charged task may have reached the
 * service even when its answer was lost.
 */
export function useConfirmedSubmit(options: ConfirmedSubmitOptions) {
  const confirmOpen = ref(false);
  const done = ref(false);
  const error = ref<string | null>(null);
  const pending = ref(false);
  let generation = 0;

  function openConfirm() {
    if (done.value || pending.value) return;
    error.value = null;
    confirmOpen.value = true;
  }

  function cancelConfirm() {
    confirmOpen.value = false;
  }

  async function confirm(): Promise<void> {
    confirmOpen.value = false;
    if (done.value || pending.value) return;
    const gen = ++generation;
    pending.value = true;
    error.value = null;
    try {
      await options.submit();
      if (gen === generation) done.value = true;
    } catch (failure) {
      if (gen === generation) {
        const message = failure instanceof Error ? failure.message : '';
        error.value = options.failureMessage ?? (message || rerunTexts.failed);
      }
    } finally {
      if (gen === generation) pending.value = false;
    }
  }

  function reset() {
    generation += 1;
    confirmOpen.value = false;
    done.value = false;
    error.value = null;
    pending.value = false;
  }

  return {
    confirmOpen: readonly(confirmOpen),
    done: readonly(done),
    error: readonly(error),
    pending: readonly(pending),
    openConfirm,
    cancelConfirm,
    confirm,
    reset,
  };
}

export type ConfirmedSubmit = ReturnType<typeof useConfirmedSubmit>;

/** The task record a mining or background-check panel is opened on. */
export interface LeadTaskRecord {
  task_id: string;
  product: string;
  market: string;
  status: string;
  company_id?: string | null;
}

/** A lead's running task, as its profiling or mining state names it. */
export interface RunningTask {
  task_id: string;
  status: string;
}

/**
 * Sends a charged re-run once. A failed request may still have started a
 * task (its answer lost after sending), so before a retry is offered again
 * the lead's latest task is read: a running one is handed to `follow` and
 * the re-run does not count as failed; otherwise it fails with the re-run
 * failure text.
 */
export async function sendRerunOnce(options: {
  send: () => Promise<unknown>;
  latest: () => Promise<RunningTask | null>;
  follow: (task: RunningTask) => void;
}): Promise<void> {
  try {
    await options.send();
    return;
  } catch {
    // Read below what the lost request may have started.
  }
  const running = await options.latest().catch(() => null);
  if (!running) throw new Error(rerunTexts.failed);
  options.follow(running);
}

export interface ChargedRerunOptions {
  /** The request of one confirm; throws, with the text to show, when it cannot be sent. */
  request: () => { send: () => Promise<unknown>; latest: () => Promise<RunningTask | null> };
  follow: (task: RunningTask) => void;
  /** Reads the panel's task again after a failed re-run, before another try is offered. */
  refresh: () => void;
}

/** A task panel's charged re-run: behind a confirmation, sent once, the lead's latest task read when its answer is lost. */
export function useChargedRerun(options: ChargedRerunOptions) {
  return useConfirmedSubmit({
    submit: async () => {
      const { send, latest } = options.request();
      try {
        await sendRerunOnce({ send, latest, follow: options.follow });
      } catch (failure) {
        options.refresh();
        throw failure;
      }
    },
  });
}

const CancelReplyShape = s.object({
  outcome: s.oneOf('cancelled', 'not_cancellable'),
  message: s.nullable(s.string()),
});

export async function cancelTask(path: string, ds: Pick<DataServiceClient, 'postData'> = useDataService()): Promise<void> {
  let reply: unknown;
  try {
    reply = await ds.postData(path, {});
  } catch {
    throw new Error(cancelTexts.failed);
  }
  const body = typeof reply === 'object' && reply !== null ? { message: null, ...reply } : reply;
  const checked = validate(CancelReplyShape, body);
  if (!checked.ok) throw new Error(cancelTexts.failed);
  if (checked.value.outcome === 'not_cancellable') throw new Error(checked.value.message || cancelTexts.refused);
}

export interface TaskCancelOptions {
  status: Readonly<Ref<string | null | undefined>>;
  path: () => string;
  onSettled: () => void;
  ds?: Pick<DataServiceClient, 'postData'>;
}

export function useTaskCancel(options: TaskCancelOptions) {
  const submit = useConfirmedSubmit({
    submit: async () => {
      try {
        await cancelTask(options.path(), options.ds);
      } finally {
        options.onSettled();
      }
    },
  });
  const canCancel = computed(() => options.status.value === 'accepted' || options.status.value === 'queued');
  return { canCancel, ...submit };
}

export type TaskCancel = ReturnType<typeof useTaskCancel>;

/** The market part of "City, CC": the text after the last comma and blank, when it looks like a code. */
export function marketFromCountryCity(text: string | null | undefined): string {
  const value = text ?? '';
  const at = value.lastIndexOf(', ');
  const tail = (at >= 0 ? value.slice(at + 2) : value).trim();
  if (!tail || tail.length > 4 || /^[0-9]/.test(tail)) return '';
  return tail;
}
