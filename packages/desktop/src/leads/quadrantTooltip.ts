// The quadrant's hover card: shown after 300 ms over a company, hidden
// 120 ms after the pointer leaves it (unless it enters the card).

import { getCurrentScope, onScopeDispose, ref } from 'vue';

const SHOW_MS = 300;
const HIDE_MS = 120;

export function useQuadrantTooltip() {
  const shownId = ref<string | null>(null);
  let waitingId: string | null = null;
  let showTimer: ReturnType<typeof setTimeout> | null = null;
  let hideTimer: ReturnType<typeof setTimeout> | null = null;

  const clearShow = () => {
    if (showTimer) clearTimeout(showTimer);
    showTimer = null;
    waitingId = null;
  };
  const clearHide = () => {
    if (hideTimer) clearTimeout(hideTimer);
    hideTimer = null;
  };
  const scheduleHide = () => {
    clearHide();
    hideTimer = setTimeout(() => {
      hideTimer = null;
      shownId.value = null;
    }, HIDE_MS);
  };

  function enterPoint(id: string) {
    clearHide();
    if (id === waitingId || id === shownId.value) return;
    clearShow();
    shownId.value = null;
    waitingId = id;
    showTimer = setTimeout(() => {
      showTimer = null;
      waitingId = null;
      shownId.value = id;
    }, SHOW_MS);
  }

  function leavePoint(id: string) {
    if (id === waitingId) clearShow();
    else if (id === shownId.value) scheduleHide();
  }

  function onKeydown(event: KeyboardEvent) {
    if (event.key !== 'Escape' || shownId.value === null) return;
    event.stopImmediatePropagation();
    event.preventDefault();
    clearHide();
    shownId.value = null;
  }
  window.addEventListener('keydown', onKeydown, true);

  function dispose() {
    clearShow();
    clearHide();
    window.removeEventListener('keydown', onKeydown, true);
  }
  if (getCurrentScope()) onScopeDispose(dispose);

  return { shownId, enterPoint, leavePoint, enterTooltip: clearHide, leaveTooltip: scheduleHide, dispose };
}
