// Hover texts of small marks repeated on every row of a list (badges, pills).
// Each mark carries its text up front as a hidden described-by target, so a
// screen reader reads it as before; the `Tooltip` that shows it (parent mode,
// on the mark's positioned wrapper) is built only once the pointer or focus
// reaches the mark, instead of one tooltip component per mark per row.

import { shallowRef } from 'vue';

export type HoverTipEntry = { by: 'pointer'; x: number; y: number } | { by: 'focus' };

let serial = 0;

export function useHoverTips<K extends string>() {
  serial += 1;
  const base = `tirn-tip-${serial}`;
  // The mark left last keeps its tooltip, so that it can still close on its own delay.
  const engaged = shallowRef<readonly { key: K; entry: HoverTipEntry }[]>([]);

  function engage(key: K, event: Event) {
    if (engaged.value[0]?.key === key) return;
    const entry: HoverTipEntry = event instanceof MouseEvent ? { by: 'pointer', x: event.clientX, y: event.clientY } : { by: 'focus' };
    engaged.value = [{ key, entry }, ...engaged.value.filter((e) => e.key !== key)].slice(0, 2);
  }

  return {
    /** The id of the hidden text the mark's aria-describedby points at. */
    id: (key: K) => `${base}-${key}`,
    engage,
    /** How the pointer or focus came to the mark; null while it has no tooltip. */
    entry: (key: K): HoverTipEntry | null => engaged.value.find((e) => e.key === key)?.entry ?? null,
  };
}
