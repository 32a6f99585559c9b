// A settings form filled from a read of the stored settings that may come back
// after the user started typing. What the user typed wins: a late read fills
// only the fields left alone since the last read, and the read's values stay
// known as the baseline that tells edits apart.

import { reactive, watch } from 'vue';

export function useLateRead<T extends Record<string, string>>(form: T) {
  const typed = new Set<keyof T>();
  const baseline = reactive({ ...form }) as T;
  let writing = false;

  for (const key of Object.keys(form) as (keyof T)[]) {
    watch(
      () => form[key],
      () => {
        if (!writing) typed.add(key);
      },
      { flush: 'sync' },
    );
  }

  function write(values: Partial<T>, onlyUntyped: boolean) {
    writing = true;
    try {
      for (const key of Object.keys(values) as (keyof T)[]) {
        const value = values[key];
        if (value === undefined) continue;
        baseline[key] = value;
        if (!onlyUntyped || !typed.has(key)) form[key] = value;
      }
    } finally {
      writing = false;
    }
  }

  return {
    /** A read of the stored settings returned: fill what the user has not typed into. */
    take: (values: Partial<T>) => write(values, true),
    /** A save went through: the form is the stored state now, and the next read may fill every field. */
    settle(values: Partial<T> = {}) {
      typed.clear();
      write(values, false);
    },
    /** Fields that differ from what was last read or saved. */
    changed: (keys: readonly (keyof T)[] = Object.keys(form)) => keys.some((k) => form[k] !== baseline[k]),
  };
}
