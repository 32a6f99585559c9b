// A burst of revision signals (a batch of tasks moving on) flushes every
// 150 ms; a read on each flush would read the same data several times a
// second. A signal after a quiet second reads at once; later ones wait until
// the signals have been quiet for a second (never longer than two seconds)
// and share one read.

const READ_SPACING_MS = 1000;
const QUIET_MS = 1000;
const MAX_WAIT_MS = 2000;

export interface SignalPacer {
  /** A signal asks for the read. */
  signal(): void;
  /** Drops a held read (its owner goes away). */
  cancel(): void;
}

export function createSignalPacer(read: () => void): SignalPacer {
  let lastRead = Number.NEGATIVE_INFINITY;
  let held: ReturnType<typeof setTimeout> | null = null;
  let heldSince = 0;

  function readNow() {
    held = null;
    lastRead = Date.now();
    read();
  }

  return {
    signal() {
      const now = Date.now();
      if (!held && now - lastRead >= READ_SPACING_MS) {
        readNow();
        return;
      }
      if (held) clearTimeout(held);
      else heldSince = now;
      held = setTimeout(readNow, Math.min(now + QUIET_MS, heldSince + MAX_WAIT_MS) - now);
    },
    cancel() {
      if (held) clearTimeout(held);
      held = null;
    },
  };
}
