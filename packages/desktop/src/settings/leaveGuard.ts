// How a settings panel tells the dialog that leaving it now would drop the user's edits, and how
// the dialog can save them first. Only the mounted panel has a say.

import { inject, onBeforeUnmount, provide, shallowRef, type InjectionKey, type ShallowRef } from 'vue';

export interface LeaveGuard {
  /** Edits that leaving the panel would drop. */
  dirty: () => boolean;
  /** Saves them; true when they are safe. */
  save: () => Promise<boolean>;
  /** Whether a save could be started now (a form with open issues cannot). */
  canSave: () => boolean;
}

const KEY: InjectionKey<ShallowRef<LeaveGuard | null>> = Symbol('settings-leave-guard');

/** The dialog's slot for the guard of the panel it shows. */
export function provideLeaveGuard(): Readonly<ShallowRef<LeaveGuard | null>> {
  const slot = shallowRef<LeaveGuard | null>(null);
  provide(KEY, slot);
  return slot;
}

/** A panel's guard, in force while the panel is mounted inside the dialog. */
export function useLeaveGuard(guard: LeaveGuard) {
  const slot = inject(KEY, null);
  if (!slot) return;
  slot.value = guard;
  onBeforeUnmount(() => {
    if (slot.value === guard) slot.value = null;
  });
}
