// The leads of one task, for the task drill-down: uncached, one page of 20,
// answers for an earlier task or query dropped. While open it follows its
// task: every change the data service reports reloads it quietly, and a
// task still running counts as in flight so that those reports come.

import { computed, readonly, ref, shallowRef, type Ref } from 'vue';
import { createRequestGeneration, toDataViewError, useDataService, type DataViewError } from './dataService';
import { encodeDataValue } from './encode';
import { clearTaskInFlight, isRunningStatus, markTaskInFlight } from './inFlight';
import { onRevisionDirty } from './revisionSignal';
import { createSignalPacer } from './signalPacing';
import { parseShape, TaskLeadsShape, type TaskLeads, type TaskRow } from './shapes';

export type TaskLeadsSort = 'composite_score' | 'created_at' | 'company_name';
const SORTS: readonly string[] = ['composite_score', 'created_at', 'company_name'];
const PAGE_SIZE = 20;

export interface TaskLeadsQuery {
  page: number;
  tier: string | null;
  sort: TaskLeadsSort;
  order: 'asc' | 'desc';
}

export interface TaskLeadsEnvelope {
  type: 'task_leads';
  generated_at: string;
  data: TaskLeads;
}

const startQuery = (): TaskLeadsQuery => ({ page: 1, tier: null, sort: 'created_at', order: 'desc' });

export function taskLeadsQueryText(q: TaskLeadsQuery): string {
  let text = `offset=${(q.page - 1) * PAGE_SIZE}&limit=${PAGE_SIZE}`;
  if (q.tier) text += `&tier=${encodeDataValue(q.tier)}`;
  return `${text}&sort=${q.sort}&order=${q.order}`;
}

export function createTaskDrilldown() {
  const ds = useDataService();
  const generation = createRequestGeneration();
  const selectedTask = shallowRef<TaskRow | null>(null);
  const loading = ref(false);
  const error = shallowRef<DataViewError | null>(null);
  const embedPayload = shallowRef<TaskLeadsEnvelope | null>(null);
  const query = ref<TaskLeadsQuery>(startQuery());
  let refreshDue = false;
  let followed: string | null = null;

  async function fetchPage(task: TaskRow): Promise<TaskLeadsEnvelope> {
    const envelope = await ds.fetchView('task_leads', { taskId: task.task_id, query: taskLeadsQueryText(query.value) });
    const data = parseShape('task_leads', TaskLeadsShape, envelope.data);
    if (!envelope.generated_at) throw new Error('task_leads envelope 缺 generated_at（数据服务契约漂移）');
    return { type: 'task_leads', generated_at: envelope.generated_at, data };
  }

  /** Keeps the revision probe awake while the open task runs, and lets go once it ended or closed. */
  function follow(taskId: string | null, status: string | null) {
    const next = taskId && isRunningStatus(status) ? taskId : null;
    if (followed && followed !== next) clearTaskInFlight(followed);
    followed = next;
    if (next) markTaskInFlight(next);
  }

  async function load(): Promise<void> {
    const task = selectedTask.value;
    if (!task) return;
    const gen = generation.begin();
    loading.value = true;
    error.value = null;
    embedPayload.value = null;
    try {
      const payload = await fetchPage(task);
      if (!generation.isCurrent(gen) || selectedTask.value !== task) return;
      embedPayload.value = payload;
      follow(task.task_id, payload.data.status);
    } catch (failure) {
      if (!generation.isCurrent(gen) || selectedTask.value !== task) return;
      error.value = toDataViewError(failure);
    } finally {
      if (generation.isCurrent(gen)) {
        loading.value = false;
        if (refreshDue && selectedTask.value) {
          refreshDue = false;
          void refreshQuiet();
        }
      }
    }
  }

  /** Reloads the open task without clearing what is shown; a failure keeps it (or the error shown). */
  async function refreshQuiet(): Promise<void> {
    const task = selectedTask.value;
    if (!task) return;
    if (loading.value) {
      refreshDue = true;
      return;
    }
    const gen = generation.begin();
    try {
      const payload = await fetchPage(task);
      if (!generation.isCurrent(gen) || selectedTask.value !== task) return;
      embedPayload.value = payload;
      error.value = null;
      follow(task.task_id, payload.data.status);
    } catch (failure) {
      if (!generation.isCurrent(gen) || selectedTask.value !== task) return;
      console.warn('[useTaskDrilldown] 联动刷新失败，保留当前面板数据：', failure);
    }
  }

  function select(task: TaskRow): Promise<void> {
    selectedTask.value = task;
    refreshDue = false;
    follow(task.task_id, task.status);
    query.value = startQuery();
    return load();
  }

  async function setQuery(partial: Partial<TaskLeadsQuery>): Promise<void> {
    const current = query.value;
    const merged: TaskLeadsQuery = { ...current, ...partial };
    if (!SORTS.includes(merged.sort) || (merged.order !== 'asc' && merged.order !== 'desc')) {
      throw new Error(`useTaskDrilldown: 非法查询参数 ${JSON.stringify(partial)}（sort 白名单 ${SORTS.join('|')}）`);
    }
    if (merged.tier !== current.tier || merged.sort !== current.sort || merged.order !== current.order) merged.page = 1;
    if (
      merged.page === current.page &&
      merged.tier === current.tier &&
      merged.sort === current.sort &&
      merged.order === current.order
    ) {
      return;
    }
    query.value = merged;
    if (selectedTask.value) await load();
  }

  function close() {
    generation.begin();
    refreshDue = false;
    follow(null, null);
    selectedTask.value = null;
    loading.value = false;
    error.value = null;
    embedPayload.value = null;
    query.value = startQuery();
  }

  return {
    selectedTask: readonly(selectedTask) as Readonly<Ref<TaskRow | null>>,
    open: computed(() => selectedTask.value !== null),
    loading: readonly(loading),
    error: readonly(error) as Readonly<Ref<DataViewError | null>>,
    embedPayload: readonly(embedPayload) as Readonly<Ref<TaskLeadsEnvelope | null>>,
    query: readonly(query),
    select,
    setQuery,
    retry: load,
    refreshQuiet,
    close,
  };
}

export type TaskDrilldown = ReturnType<typeof createTaskDrilldown>;

let shared: TaskDrilldown | null = null;

/** The workspace's one task drill-down source. */
export function useTaskDrilldown(): TaskDrilldown {
  if (!shared) {
    const source = createTaskDrilldown();
    // A burst of changes reloads the open task once after the first.
    const pacer = createSignalPacer(() => {
      if (source.selectedTask.value) void source.refreshQuiet();
    });
    onRevisionDirty(() => {
      if (source.selectedTask.value) pacer.signal();
    });
    shared = source;
  }
  return shared;
}
