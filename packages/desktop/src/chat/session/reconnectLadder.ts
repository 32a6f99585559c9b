// The waits between reconnect attempts after a drop, longer with each failure.

import { ref } from 'vue';

export const RECONNECT_DELAYS_MS = [1000, 2000, 5000, 10000, 30000] as const;

export function useReconnectLadder(attempt: () => void) {
  /** When the ladder tries next (epoch ms), null while it does not wait. */
  const reconnectAt = ref<number | null>(null);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let attempts = 0;

  function cancel(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    reconnectAt.value = null;
  }

  /** Waits for the next rung, then attempts. */
  function schedule(): void {
    const delay = RECONNECT_DELAYS_MS[Math.min(attempts, RECONNECT_DELAYS_MS.length - 1)] as number;
    attempts += 1;
    cancel();
    reconnectAt.value = Date.now() + delay;
    timer = setTimeout(() => {
      timer = null;
      reconnectAt.value = null;
      attempt();
    }, delay);
  }

  /** A channel opened: the next drop starts again from the first rung. */
  function reset(): void {
    cancel();
    attempts = 0;
  }

  return { reconnectAt, schedule, cancel, reset, waiting: (): boolean => timer !== null };
}
