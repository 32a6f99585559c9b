// The view's list or quadrant mode, kept for the session, and whether the
// list is still covered while the quadrant comes down.

import { ref, watch } from 'vue';
import { afterNextPaint } from '@/shared/afterPaint';
import { readViewMode, writeViewMode, type LeadsViewMode } from '../leadsView';

export function useLeadsViewMode() {
  const mode = ref<LeadsViewMode>(readViewMode());
  watch(mode, writeViewMode);
  // Back from the quadrant, the chart's thousands of elements come down in one
  // frame and the list is uncovered in the next: both in one task held the page
  // up for longer than a frame.
  const listCovered = ref(mode.value !== 'list');
  watch(mode, (next) => {
    if (next !== 'list') {
      listCovered.value = true;
      return;
    }
    afterNextPaint(() => {
      if (mode.value === 'list') listCovered.value = false;
    });
  });
  return { mode, listCovered };
}
