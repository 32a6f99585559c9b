// Only the topmost overlay closes on Escape; overlays register in mount order.
// The same order sets their stacking: an overlay opened from another paints
// above it, wherever the two sit in the document, so what Escape closes is
// always the one the user sees on top.

import { computed, onMounted, onUnmounted, ref, watch, type ComputedRef, type Ref } from 'vue';

const stack = ref<symbol[]>([]);

export interface OverlayLayer {
  /** Bind on the overlay's outermost fixed element. */
  layerStyle: ComputedRef<{ zIndex: string } | undefined>;
  isTop: ComputedRef<boolean>;
}

function layerOf(token: symbol): OverlayLayer {
  const index = computed(() => stack.value.indexOf(token));
  return {
    layerStyle: computed(() => (index.value < 0 ? undefined : { zIndex: `calc(var(--z-dialog) + ${index.value})` })),
    isTop: computed(() => index.value >= 0 && index.value === stack.value.length - 1),
  };
}

function push(token: symbol) {
  if (!stack.value.includes(token)) stack.value = [...stack.value, token];
}
function drop(token: symbol) {
  stack.value = stack.value.filter((t) => t !== token);
}

function listen(token: symbol, close: () => void) {
  const onKeydown = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && stack.value[stack.value.length - 1] === token) close();
  };
  window.addEventListener('keydown', onKeydown);
  return () => window.removeEventListener('keydown', onKeydown);
}

export function useDialogEscape(close: () => void): OverlayLayer {
  const token = Symbol('overlay');
  let stop: (() => void) | null = null;
  onMounted(() => {
    push(token);
    stop = listen(token, close);
  });
  onUnmounted(() => {
    drop(token);
    stop?.();
  });
  return layerOf(token);
}

/**
 * For a surface that is not an overlay of its own (the side drawer) but may
 * be opened from one: while `raised` is true it joins the stack above every
 * overlay open at that moment, and Escape closes it first.
 */
export function useRaisedLayer(raised: Ref<boolean>, close: () => void): OverlayLayer {
  const token = Symbol('raised');
  let stop: (() => void) | null = null;
  const leave = () => {
    drop(token);
    stop?.();
    stop = null;
  };
  watch(
    raised,
    (on) => {
      if (on && !stop) {
        push(token);
        stop = listen(token, close);
      } else if (!on) leave();
    },
    { immediate: true },
  );
  onUnmounted(leave);
  return layerOf(token);
}

/** How many overlays are registered; the drawer asks it to tell whether it opens over one. */
export function escapeStackDepth(): number {
  return stack.value.length;
}
