// How many leads wait for review within the current filters: the toolbar's
// queue button and the filter bar's review chip show it.

import { ref } from 'vue';
import { createRequestGeneration } from '@/data/dataService';
import { countLeads, reviewCountFilters, type LeadsFilters } from '../leadsData';

const COUNT_FRESH_MS = 30_000;

export function useReviewCount(filters: () => LeadsFilters) {
  const count = ref<number | null>(null);
  const generation = createRequestGeneration();
  let countKey: string | null = null;
  let countAt = -Infinity;

  /** Asks again unless the same filters were counted within the last half minute; `force` always asks. */
  async function request(force = false): Promise<void> {
    const base = reviewCountFilters(filters());
    const key = JSON.stringify(base);
    if (!force && key === countKey && Date.now() - countAt <= COUNT_FRESH_MS) return;
    const changed = key !== countKey;
    countKey = key;
    if (changed) count.value = null;
    const gen = generation.begin();
    try {
      const n = await countLeads({ ...base, status: 'needs_review' });
      if (!generation.isCurrent(gen)) return;
      count.value = n;
      countAt = Date.now();
    } catch (error) {
      if (!generation.isCurrent(gen)) return;
      console.warn('[LeadsView] 待复核计数失败:', error);
      if (changed) count.value = null;
    }
  }

  return { count, request };
}
