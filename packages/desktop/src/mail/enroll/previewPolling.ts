// Following a preview the data service renders, possibly for minutes: a
// quick pace with a seconds counter first, a slow pace and a notice after
// five minutes, and a passing outage asked again before the preview counts
// as failed.

import { DataViewError, RETRY_DELAYS_MS } from '@/data/dataService';
import type { PreviewStatus } from '../requests';

export const POLL_INTERVAL_MS = 1_600;
export const SLOW_AFTER_MS = 300_000;
export const SLOW_POLL_INTERVAL_MS = 30_000;
const TICK_MS = 1_000;

export interface PreviewWatch {
  /** Whether this preview is still the one wanted: a replaced one is neither counted nor answered. */
  isCurrent: () => boolean;
  /** A second passed at the quick pace. */
  onSecond: () => void;
  /** Still rendering after five minutes; called on every slow poll. */
  onSlow: () => void;
  /** The preview finished: rendered or failed. */
  onFinished: (status: PreviewStatus) => void;
  /** A poll failed for good. */
  onError: (error: unknown) => void;
}

export function createPreviewPoller(poll: (token: string) => Promise<PreviewStatus>) {
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let elapsedTimer: ReturnType<typeof setInterval> | null = null;
  let stopped = false;

  function stopElapsed() {
    if (elapsedTimer !== null) clearInterval(elapsedTimer);
    elapsedTimer = null;
  }

  function stop() {
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
    stopElapsed();
    stopped = true;
  }

  function begin(token: string, watch: PreviewWatch) {
    stopped = false;
    const current = () => !stopped && watch.isCurrent();
    stopElapsed();
    elapsedTimer = setInterval(() => {
      if (watch.isCurrent()) watch.onSecond();
      else stopElapsed();
    }, TICK_MS);
    const began = Date.now();
    let failures = 0;
    const tick = async () => {
      pollTimer = null;
      if (!current()) return;
      let status: PreviewStatus;
      try {
        status = await poll(token);
        failures = 0;
      } catch (error) {
        if (!current()) return;
        // A poll is a read: a passing outage (a 503, a garbled answer) is asked again.
        const delay = RETRY_DELAYS_MS[failures];
        if (error instanceof DataViewError && error.retryable && error.kind !== 'not-found' && delay !== undefined) {
          failures += 1;
          pollTimer = setTimeout(tick, delay);
          return;
        }
        stopElapsed();
        watch.onError(error);
        return;
      }
      if (!current()) return;
      if (status.status === 'running') {
        if (Date.now() - began > SLOW_AFTER_MS) {
          watch.onSlow();
          stopElapsed();
          pollTimer = setTimeout(tick, SLOW_POLL_INTERVAL_MS);
        } else {
          pollTimer = setTimeout(tick, POLL_INTERVAL_MS);
        }
        return;
      }
      stopElapsed();
      watch.onFinished(status);
    };
    void tick();
  }

  return { begin, stop };
}
