import { afterEach, describe, expect, it } from 'vitest';

import { setTransport, type FrameworkEvent, type Transport } from './index';
import { check, type DownloadEvent } from './updater';

// A backend that answers like the updater plugin and emits progress to the
// event name that the download passes.
function fakeBackend(steps: DownloadEvent[], fail?: string) {
  const calls: Array<[string, string, Record<string, unknown>]> = [];
  const handlers = new Map<string, (e: FrameworkEvent) => void>();
  const transport: Transport = {
    invoke: () => Promise.reject(new Error('no commands here')),
    async listen(event, handler) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    async plugin(plugin, operation, args) {
      calls.push([plugin, operation, args]);
      if (operation === 'check') return { rid: 7, currentVersion: '0.5.2', version: '0.6.0', date: null, body: null };
      if (operation === 'download') {
        const handler = handlers.get(String(args.onEvent));
        for (const payload of steps) handler?.({ event: String(args.onEvent), payload });
        if (fail) throw fail;
      }
      return null;
    },
  };
  setTransport(transport);
  return { calls, handlers };
}

afterEach(() => setTransport(null));

describe('updater', () => {
  it('delivers the progress of a download and stops listening afterwards', async () => {
    const steps: DownloadEvent[] = [
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished' },
    ];
    const backend = fakeBackend(steps);
    const update = await check();
    expect(update?.version).toBe('0.6.0');
    const seen: DownloadEvent[] = [];
    await update!.download((e) => seen.push(e));
    expect(seen).toEqual(steps);
    expect(backend.handlers.size).toBe(0);
    await update!.close();
    expect(backend.calls.at(-1)).toEqual(['resources', 'close', { rid: 7 }]);
  });

  it('stops listening when the download fails, and passes the failure on', async () => {
    const backend = fakeBackend([{ event: 'Started', data: { contentLength: null } }], 'signature does not verify');
    const update = await check();
    await expect(update!.download(() => {})).rejects.toBe('signature does not verify');
    expect(backend.handlers.size).toBe(0);
  });
});
