// Keeps keyboard focus inside an overlay while it is mounted. Giving focus
// back afterwards is left to the overlay's owner. With overlays stacked,
// only the most recently mounted trap acts, so a lower dialog never cancels
// Tab presses meant for the one above it.

import { onMounted, onUnmounted, type Ref } from 'vue';
import { trapTab } from './focusable';

const traps: symbol[] = [];

export function useFocusTrap(container: Ref<HTMLElement | null | undefined>): void {
  const token = Symbol('focus-trap');
  const onKeydown = (event: KeyboardEvent) => {
    if (traps[traps.length - 1] !== token) return;
    if (container.value) trapTab(event, container.value);
  };
  onMounted(() => {
    traps.push(token);
    window.addEventListener('keydown', onKeydown);
    container.value?.focus();
  });
  onUnmounted(() => {
    const index = traps.indexOf(token);
    if (index >= 0) traps.splice(index, 1);
    window.removeEventListener('keydown', onKeydown);
  });
}
