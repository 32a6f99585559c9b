// Option sources of the leads filter bar: the source tasks (paged, searched
// on the service) and the products and countries of the leads.

import { readonly, ref, shallowRef } from 'vue';
import { createRequestGeneration, useDataService } from '@/data/dataService';
import { encodeDataValue } from '@/data/encode';
import { syncInFlightFromRows } from '@/data/inFlight';
import { parseShape, TaskBoardShape, type TaskRow } from '@/data/shapes';
import { formatMonthDayTime } from '@/shared/format';
import { failureText } from './selectionBasket';
import { fetchLeadsFilterFacet, type LeadsFilterFacet } from './leadsData';

/** An option of `SearchSelect`; the "全部" row is added by the select itself. */
export interface SearchSelectOption {
  value: string;
  label: string;
  sub?: string;
}

export interface TaskOption {
  id: string;
  title: string;
  sub?: string;
}

const TASK_PAGE = 100;

export function taskOptionOf(task: Pick<TaskRow, 'task_id' | 'product' | 'market' | 'created_at'>): TaskOption {
  const title = task.product || task.market || task.task_id;
  const parts: string[] = [];
  if (task.market && task.market !== title) parts.push(task.market);
  const t = task.created_at ? Date.parse(task.created_at) : Number.NaN;
  if (!Number.isNaN(t)) parts.push(formatMonthDayTime(t));
  return parts.length ? { id: task.task_id, title, sub: parts.join(' · ') } : { id: task.task_id, title };
}

export function taskOptionsQuery(search: string, offset: number): string {
  const q = search ? `&q=${encodeDataValue(search)}` : '';
  return `task_type=discover${q}&offset=${offset}&limit=${TASK_PAGE}&sort=created_at&order=desc`;
}

export function useLeadTaskOptions(options: { autoload?: boolean } = {}) {
  const generation = createRequestGeneration();
  const list = shallowRef<TaskOption[]>([]);
  const loading = ref(false);
  const hasMore = ref(false);
  const error = ref<string | null>(null);
  let seen = new Set<string>();
  let received = 0;
  let lastSearch = '';

  async function load(search: string, append: boolean) {
    const gen = generation.begin();
    loading.value = true;
    if (!append) {
      seen = new Set();
      received = 0;
    }
    lastSearch = search;
    try {
      const envelope = await useDataService().fetchView('task_board', { query: taskOptionsQuery(search, received) });
      if (!generation.isCurrent(gen)) return;
      const tasks = parseShape('task_board', TaskBoardShape, envelope.data).tasks;
      syncInFlightFromRows(tasks);
      received += tasks.length;
      const fresh: TaskOption[] = [];
      for (const task of tasks) {
        if (seen.has(task.task_id)) continue;
        seen.add(task.task_id);
        if (task.task_type === 'discover') fresh.push(taskOptionOf(task));
      }
      list.value = append ? [...list.value, ...fresh] : fresh;
      hasMore.value = tasks.length >= TASK_PAGE;
      error.value = null;
    } catch (failure) {
      if (!generation.isCurrent(gen)) return;
      console.warn('[useLeadTaskOptions] 任务选项加载失败（来源任务下拉降级为空）:', failure);
      list.value = [];
      seen = new Set();
      received = 0;
      hasMore.value = false;
      error.value = failureText(failure);
    } finally {
      if (generation.isCurrent(gen)) loading.value = false;
    }
  }

  const search = (text: string) => load(text, false);
  const loadMore = async () => {
    if (loading.value || !hasMore.value) return;
    await load(lastSearch, true);
  };
  if (options.autoload ?? true) void search('');

  return { options: readonly(list), loading: readonly(loading), hasMore: readonly(hasMore), error: readonly(error), search, loadMore, reset: () => search('') };
}

export type LeadTaskOptions = ReturnType<typeof useLeadTaskOptions>;

export function useLeadsFilterOptions() {
  const generation = createRequestGeneration();
  const facet = shallowRef<LeadsFilterFacet | null>(null);
  const loading = ref(false);
  const error = ref<string | null>(null);

  async function refresh() {
    const gen = generation.begin();
    loading.value = true;
    try {
      const next = await fetchLeadsFilterFacet();
      if (!generation.isCurrent(gen)) return;
      facet.value = next;
      error.value = null;
    } catch (failure) {
      if (!generation.isCurrent(gen)) return;
      console.warn('[useLeadsFilterOptions] 过滤选项加载失败（产品/国家下拉降级为空）:', failure);
      facet.value = null;
      error.value = failureText(failure);
    } finally {
      if (generation.isCurrent(gen)) loading.value = false;
    }
  }

  return { facet: readonly(facet), loading: readonly(loading), error: readonly(error), refresh };
}

export type LeadsFilterOptions = ReturnType<typeof useLeadsFilterOptions>;
