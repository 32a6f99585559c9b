// A view whose load failed asks again by itself: when the revision stream is
// live again, when the window comes back to the front, and on a slowing timer
// while the failure is one that time can mend. A refused login or a missing
// view is not asked again on the timer: only the user or a catch-up can mend it.

import { getCurrentScope, onScopeDispose } from 'vue';
import type { DataViewErrorKind } from './dataService';
import { onRevisionRevalidate } from './revisionSignal';

export const RECOVERY_RETRY_MS = [5000, 15000, 30000, 60000] as const;

export interface LoadRecovery {
  /** The load failed: ask again later. */
  failed(error: { kind: DataViewErrorKind }): void;
  /** The load succeeded, or the user started another: no retry is due. */
  settled(): void;
  dispose(): void;
}

export function createLoadRecovery(retry: () => void): LoadRecovery {
  let failing = false;
  let step = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const cancel = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const stopListening = onRevisionRevalidate(() => {
    if (!failing) return;
    cancel();
    retry();
  });

  const recovery: LoadRecovery = {
    failed(error) {
      failing = true;
      cancel();
      if (error.kind === 'auth' || error.kind === 'not-found') return;
      const delay = RECOVERY_RETRY_MS[Math.min(step, RECOVERY_RETRY_MS.length - 1)]!;
      step += 1;
      timer = setTimeout(() => {
        timer = null;
        if (failing) retry();
      }, delay);
    },
    settled() {
      failing = false;
      step = 0;
      cancel();
    },
    dispose() {
      failing = false;
      cancel();
      stopListening();
    },
  };
  if (getCurrentScope()) onScopeDispose(() => recovery.dispose());
  return recovery;
}
