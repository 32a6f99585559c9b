// Only the topmost overlay closes on Escape; overlays register in mount order.

import { onMounted, onUnmounted } from 'vue';

const stack: symbol[] = [];

export function useDialogEscape(close: () => void): void {
  const token = Symbol('overlay');
  const onKeydown = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && stack[stack.length - 1] === token) close();
  };
  onMounted(() => {
    stack.push(token);
    window.addEventListener('keydown', onKeydown);
  });
  onUnmounted(() => {
    const index = stack.indexOf(token);
    if (index >= 0) stack.splice(index, 1);
    window.removeEventListener('keydown', onKeydown);
  });
}

/** For tests: how many overlays are registered. */
export function escapeStackDepth(): number {
  return stack.length;
}
