// The evidence of the lead on show, read whenever another lead comes up;
// an answer for a lead no longer on show is dropped.

import { ref, shallowRef } from 'vue';
import { useDataService } from '@/data/dataService';
import { LeadDetailShape, parseShape, type LeadDetail, type LeadRow } from '@/data/shapes';
import { failureText } from '../selectionBasket';

export async function fetchLeadDetail(companyId: string): Promise<LeadDetail> {
  const envelope = await useDataService().fetchView('lead_detail', { taskId: companyId });
  return parseShape('lead_detail', LeadDetailShape, envelope.data);
}

export function createQueueEvidence(fetchEvidence: (companyId: string) => Promise<LeadDetail>) {
  const evidence = shallowRef<LeadDetail | null>(null);
  const loading = ref(false);
  const error = ref<string | null>(null);
  let generation = 0;

  async function load(row: LeadRow | null): Promise<void> {
    const mine = ++generation;
    evidence.value = null;
    error.value = null;
    if (!row) {
      loading.value = false;
      return;
    }
    loading.value = true;
    try {
      const detail = await fetchEvidence(row.company_id);
      if (mine === generation) evidence.value = detail;
    } catch (failure) {
      if (mine === generation) error.value = failureText(failure);
    } finally {
      if (mine === generation) loading.value = false;
    }
  }

  /** Nothing on show: a read still under way is dropped. */
  function clear(): void {
    generation++;
    evidence.value = null;
    error.value = null;
    loading.value = false;
  }

  return { evidence, loading, error, load, clear };
}
