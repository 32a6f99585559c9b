// Select-all from the list: offered once the whole page is in the basket and
// more leads match, it counts the matches and takes them in by score.

import { computed, ref, watch } from 'vue';
import { createRequestGeneration } from '@/data/dataService';
import { countLeads, sameLeadsFilters, type LeadRow, type LeadsFilters } from '../leadsData';
import { useSelectionBasket } from '@/shared/selectionBasket';
import { basketMetaOfRow, failureText, selectAllLeads } from '../selectionBasket';
import type { NoteKind } from './transientNote';

export interface SelectAllOptions {
  rows: () => readonly LeadRow[];
  filters: () => LeadsFilters;
  /** Leads matching the filters, as the list's last page said. */
  total: () => number;
  notify: (text: string, kind?: NoteKind) => void;
}

export function useSelectAllMatches({ rows, filters, total, notify }: SelectAllOptions) {
  const basket = useSelectionBasket();

  // What the last select-all took in: while the same filters match as many
  // leads and every one taken is still in the basket, there is nothing left to
  // offer, so the bar stays away.
  const selectedAll = ref<{ filters: LeadsFilters; total: number; ids: readonly string[] } | null>(null);
  const allMatchesTaken = computed(() => {
    const last = selectedAll.value;
    if (!last || !sameLeadsFilters(last.filters, filters()) || last.total !== total()) return false;
    return last.ids.every((id) => basket.idSet.value.has(id));
  });
  const visible = computed(
    () =>
      rows().length > 0 &&
      rows().every((r) => basket.idSet.value.has(r.company_id)) &&
      total() > rows().length &&
      !allMatchesTaken.value,
  );
  const matchTotal = ref<number | null>(null);
  const matchLoading = ref(false);
  const matchGeneration = createRequestGeneration();
  const selecting = ref(false);

  async function loadMatchTotal() {
    const gen = matchGeneration.begin();
    matchLoading.value = true;
    try {
      const n = await countLeads(filters());
      if (matchGeneration.isCurrent(gen)) matchTotal.value = n;
    } catch {
      if (matchGeneration.isCurrent(gen)) matchTotal.value = null;
    } finally {
      if (matchGeneration.isCurrent(gen)) matchLoading.value = false;
    }
  }

  function forgetMatchTotal() {
    matchGeneration.begin();
    matchTotal.value = null;
    matchLoading.value = false;
  }

  watch(visible, (shown) => {
    if (shown && matchTotal.value === null) void loadMatchTotal();
    if (!shown) forgetMatchTotal();
  });
  watch(filters, () => {
    forgetMatchTotal();
    if (visible.value) void loadMatchTotal();
  });

  /** Takes in the matches up to `cap`: the basket's own cap for all, or a smaller one for the top few. */
  async function selectAll(cap: number) {
    if (selecting.value) return;
    selecting.value = true;
    try {
      const asked = { ...filters() };
      const result = await selectAllLeads(asked, cap);
      if (cap === basket.cap) selectedAll.value = { filters: asked, total: result.total, ids: result.ids };
      const added = basket.add(result.rows.map((r) => ({ id: r.company_id, meta: basketMetaOfRow(r) })));
      // The note says what the basket took in, which the basket's own cap may have cut short.
      if (added.truncated) notify(`待发清单已达上限 ${basket.cap} 条——本次加入 ${added.added} 条`, 'warn');
      else if (cap < basket.cap) notify(`已按评分选入前 ${result.ids.length} 条`);
      else if (result.truncated) notify(`匹配 ${result.total} 条超过上限——已选入前 ${result.ids.length} 条`, 'warn');
      else notify(`已把匹配的 ${result.ids.length} 条加入待发清单`);
    } catch (error) {
      notify(`${cap < basket.cap ? '选前 100 失败：' : '选择全部失败：'}${failureText(error)}`, 'warn');
    } finally {
      selecting.value = false;
    }
  }

  return { visible, matchTotal, matchLoading, selecting, selectAll };
}
