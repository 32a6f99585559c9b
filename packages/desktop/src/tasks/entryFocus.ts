// Bringing a lead section's start or re-run button into view when the
// drill-down asks for it, waiting for the section's state when it is still
// being read.

import { nextTick, onBeforeUnmount, readonly, ref, watch, type Ref } from 'vue';

export interface EntryFocusOptions<N extends string> {
  /** The section's phase kind. */
  kind: () => string;
  root: Readonly<Ref<HTMLElement | null>>;
  /** The entry to focus in a phase, or null when the phase has none. */
  entry: (kind: string) => { name: N; button: HTMLButtonElement | null } | null;
}

const HIGHLIGHT_MS = 2400;

export function useEntryFocus<N extends string>(options: EntryFocusOptions<N>) {
  const highlighted = ref<N | null>(null);
  let highlightTimer: ReturnType<typeof setTimeout> | null = null;
  let focusWhenLoaded = false;

  function focusEntry() {
    const kind = options.kind();
    const entry = options.entry(kind);
    if (entry?.button) {
      options.root.value?.scrollIntoView({ block: 'center', behavior: 'smooth' });
      entry.button.focus({ preventScroll: true });
      highlighted.value = entry.name;
      if (highlightTimer) clearTimeout(highlightTimer);
      highlightTimer = setTimeout(() => (highlighted.value = null), HIGHLIGHT_MS);
      return;
    }
    options.root.value?.scrollIntoView({ block: 'nearest' });
    focusWhenLoaded = kind === 'loading';
  }

  watch(options.kind, async (kind) => {
    if (!focusWhenLoaded || kind === 'loading') return;
    focusWhenLoaded = false;
    await nextTick();
    focusEntry();
  });
  onBeforeUnmount(() => {
    if (highlightTimer) clearTimeout(highlightTimer);
  });

  return { highlighted: readonly(highlighted), focusEntry };
}
