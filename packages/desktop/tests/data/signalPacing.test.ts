import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSignalPacer } from '@/data/signalPacing';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const every = (step: number, until: number, from = 0) => Array.from({ length: Math.floor((until - from) / step) + 1 }, (_, i) => from + i * step);

describe('signal pacing', () => {
  it.each([
    { name: 'one signal after a quiet time reads at once', signals: [0], reads: [0] },
    { name: 'signals more than a second apart each read at once', signals: [0, 1200, 2500], reads: [0, 1200, 2500] },
    // 100 signals in one second flush every 150 ms: the first read, then one once the burst has been quiet for a second.
    { name: 'a one-second burst reads twice', signals: every(150, 1050, 150), reads: [150, 2050] },
    { name: 'a steady stream still reads every two seconds', signals: every(150, 4950), reads: [0, 2150, 4250, 5950] },
    { name: 'a second signal soon after a read waits for quiet', signals: [0, 300], reads: [0, 1300] },
    { name: 'a signal just under a second after a read is held', signals: [0, 999], reads: [0, 1999] },
  ])('$name', async ({ signals, reads }) => {
    const t0 = Date.now();
    const readAt: number[] = [];
    const pacer = createSignalPacer(() => readAt.push(Date.now() - t0));
    for (const at of signals) {
      await vi.advanceTimersByTimeAsync(at - (Date.now() - t0));
      pacer.signal();
    }
    await vi.advanceTimersByTimeAsync(3000);
    expect(readAt).toEqual(reads);
  });

  it('drops a held read when cancelled, and reads again on the next signal', async () => {
    const read = vi.fn();
    const pacer = createSignalPacer(read);
    pacer.signal();
    pacer.signal();
    pacer.cancel();
    await vi.advanceTimersByTimeAsync(3000);
    expect(read).toHaveBeenCalledTimes(1);
    pacer.signal();
    expect(read).toHaveBeenCalledTimes(2);
  });
});
