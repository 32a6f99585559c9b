// The leads view's part in the revision signal. Kept alive, the view is
// active only while shown: the data changing meanwhile refreshes its options
// at once if it is seen, else when it is shown again.

import { onActivated, onBeforeUnmount, onDeactivated, onMounted } from 'vue';
import { onRevisionDirty, onRevisionRevalidate, registerRevisionSource, setListViewActive } from '@/data/revisionSignal';
import type { LeadsSource } from '../leadsData';

export interface LeadsViewLifeOptions {
  source: LeadsSource;
  /** Reads the counts and option lists again after the data changed. */
  refreshOptions: () => void;
  /** The first showing, right after mount. */
  mounted: () => void;
  /** Shown again after being kept alive unseen. */
  reactivated: () => void;
}

export function useLeadsViewLife({ source, refreshOptions, mounted, reactivated }: LeadsViewLifeOptions) {
  let active = false;
  let optionsDue = false;

  function markActive() {
    if (active) return;
    active = true;
    setListViewActive(true);
  }
  function markInactive() {
    if (!active) return;
    active = false;
    setListViewActive(false);
  }
  function refreshDueOptions() {
    optionsDue = false;
    refreshOptions();
  }

  const unregister = registerRevisionSource({
    isActive: () => active,
    invalidateAll: source.invalidateAll,
    markAllStale: source.markAllStale,
    revalidateIfStale: source.revalidateIfStale,
    revalidateOnSignal: source.revalidateOnSignal,
  });
  const offDirty = onRevisionDirty(() => {
    if (active && document.visibilityState === 'visible') refreshDueOptions();
    else optionsDue = true;
  });
  const offRevalidate = onRevisionRevalidate(() => {
    if (active && optionsDue) refreshDueOptions();
  });

  onMounted(() => {
    markActive();
    mounted();
  });
  onActivated(() => {
    // The first activation comes right after mount, which already did the work.
    if (active) return;
    markActive();
    reactivated();
    if (optionsDue) refreshDueOptions();
  });
  onDeactivated(markInactive);
  onBeforeUnmount(() => {
    unregister();
    offDirty();
    offRevalidate();
    markInactive();
  });
}
