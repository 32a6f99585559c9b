// The task board's data: one page of ten tasks, newest first, with a kind
// filter, and the depth of the lead processing queue.

import { readonly, ref } from 'vue';
import { useDataService, type DataServiceClient } from '@/data/dataService';
import { encodeDataValue } from '@/data/encode';
import { usePagedDataView } from '@/data/pagedDataView';
import { s, validate } from '@/data/schema';
import { TaskBoardShape, type TaskType } from '@/data/shapes';

export const TASK_SORT_KEYS = ['created_at', 'lead_count', 'status', 'duration', 'task_type'] as const;
export const TASK_PAGE_SIZE = 10;

export function createTasks() {
  const taskType = ref<TaskType | null>(null);
  const source = usePagedDataView({
    viewType: 'task_board',
    label: 'useTasks',
    schema: TaskBoardShape,
    rowsKey: 'tasks',
    pageSize: TASK_PAGE_SIZE,
    sortKeys: TASK_SORT_KEYS,
    defaultSort: { key: 'created_at', order: 'desc' },
    extraQuery: () => (taskType.value ? `task_type=${encodeDataValue(taskType.value)}` : ''),
  });

  async function setTaskType(kind: TaskType | null): Promise<void> {
    if (kind === taskType.value) return;
    taskType.value = kind;
    if (source.page.value === 1) await source.fetch();
    else await source.setPage(1);
  }

  return {
    tasks: source.rows,
    total: source.total,
    page: source.page,
    sort: source.sort,
    loading: source.loading,
    error: source.error,
    stale: source.stale,
    staleSince: source.staleSince,
    rowsFromSignal: source.rowsFromSignal,
    signalError: source.signalError,
    setPage: source.setPage,
    setSort: source.setSort,
    fetchTasks: source.fetch,
    refresh: source.refresh,
    revalidateIfStale: source.revalidateIfStale,
    revalidateOnSignal: source.revalidateOnSignal,
    invalidateAll: source.invalidateAll,
    markAllStale: source.markAllStale,
    taskType: readonly(taskType),
    setTaskType,
  };
}

export type Tasks = ReturnType<typeof createTasks>;
export const useTasks = createTasks;

const QueueDepthShape = s.object({
  queued: s.refine(s.number(), (v) => Number.isInteger(v) && v >= 0, 'non-negative integer'),
  generated_at: s.string(),
});

export async function readQueueDepth(ds: Pick<DataServiceClient, 'getData'> = useDataService()): Promise<number> {
  const reply = await ds.getData('/api/v1/workspace/leads/queue-depth');
  const checked = validate(QueueDepthShape, reply);
  if (!checked.ok) throw new Error(`leads queue depth 数据结构不匹配: ${checked.message}`);
  return checked.value.queued;
}
