import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { DownloadEvent } from '@/framework/updater';
import { createAppUpdater, type UpdateHandle } from './appUpdater';

function handle(version: string, events: DownloadEvent[] = [], fail?: unknown) {
  const closed: string[] = [];
  const h: UpdateHandle & { closed: string[]; installed: boolean } = {
    version,
    body: null,
    closed,
    installed: false,
    async download(onEvent) {
      for (const e of events) onEvent(e);
      if (fail) throw fail;
    },
    async install() {
      h.installed = true;
    },
    async close() {
      closed.push(version);
    },
  };
  return h;
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

describe('app updater', () => {
  it('falls back to idle silently when the start-up check fails, and to error for a manual one', async () => {
    const updater = createAppUpdater({ check: () => Promise.reject(new Error('offline')), relaunch: async () => {} });
    await updater.startupCheck();
    expect(updater.phase.value).toBe('idle');
    expect(updater.error.value).toBeNull();
    await updater.manualCheck();
    expect(updater.phase.value).toBe('error');
    expect(updater.error.value).toBe('offline');
  });

  type Updater = ReturnType<typeof createAppUpdater>;
  const download = (u: Updater) => u.download();
  const install = async (u: Updater) => {
    await u.download();
    await u.installAndRelaunch();
  };
  it.each<[string, (h: UpdateHandle) => void, (u: Updater) => Promise<void>, string]>([
    ['download', (h) => (h.download = () => Promise.reject(new Error('signature does not verify'))), download, 'signature does not verify'],
    ['install', (h) => (h.install = () => Promise.reject('disk full')), install, 'disk full'],
    ['download without a text', (h) => (h.download = () => Promise.reject(undefined)), download, '未知错误'],
  ])('keeps why a %s failed beside the error phase until the next try', async (_step, breakIt, run, text) => {
    const h = handle('0.6.0');
    breakIt(h);
    const answers: (UpdateHandle | null)[] = [h, null];
    const updater = createAppUpdater({ check: async () => answers.shift() ?? null, relaunch: async () => {} });
    await updater.manualCheck();
    await run(updater);
    expect(updater.phase.value).toBe('error');
    expect(updater.error.value).toBe(text);
    await updater.manualCheck();
    expect(updater.phase.value).toBe('up-to-date');
    expect(updater.error.value).toBeNull();
  });

  it('joins a check in flight instead of asking the updater twice', async () => {
    let release!: (v: UpdateHandle | null) => void;
    const check = vi.fn(() => new Promise<UpdateHandle | null>((r) => (release = r)));
    const updater = createAppUpdater({ check, relaunch: async () => {} });
    const a = updater.manualCheck();
    const b = updater.manualCheck();
    release(null);
    await Promise.all([a, b]);
    expect(check).toHaveBeenCalledTimes(1);
    expect(updater.phase.value).toBe('up-to-date');
  });

  it('keeps the newest handle and releases the previous one', async () => {
    const first = handle('0.6.0');
    const second = handle('0.6.1');
    const answers = [first, second, null];
    const updater = createAppUpdater({ check: async () => answers.shift() ?? null, relaunch: async () => {} });
    await updater.manualCheck();
    await updater.manualCheck();
    expect(first.closed).toEqual(['0.6.0']);
    expect(updater.pendingUpdate.value).toEqual({ version: '0.6.1', body: null });
    await updater.manualCheck();
    expect(updater.phase.value).toBe('up-to-date');
    expect(updater.pendingUpdate.value?.version).toBe('0.6.1');
  });

  it.each<[string, DownloadEvent[], (number | null)]>([
    [
      'with a content length, rounded and capped',
      [
        { event: 'Started', data: { contentLength: 300 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Progress', data: { chunkLength: 250 } },
        { event: 'Finished' },
      ],
      100,
    ],
    [
      'without a content length, unknown to the end',
      [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 100 } }, { event: 'Finished' }],
      null,
    ],
  ])('downloads %s', async (_name, events, progress) => {
    const updater = createAppUpdater({ check: async () => handle('0.6.0', events), relaunch: async () => {} });
    await updater.download();
    expect(updater.phase.value).toBe('idle');
    await updater.manualCheck();
    await updater.download();
    expect(updater.phase.value).toBe('ready');
    expect(updater.progress.value).toBe(progress);
  });

  it('reports a failed download and installs and relaunches a ready one', async () => {
    const bad = createAppUpdater({
      check: async () => handle('0.6.0', [{ event: 'Started', data: { contentLength: 10 } }], 'signature does not verify'),
      relaunch: async () => {},
    });
    await bad.manualCheck();
    await bad.download();
    expect(bad.phase.value).toBe('error');
    expect(bad.progress.value).toBeNull();

    const h = handle('0.6.0');
    const relaunch = vi.fn(async () => {});
    const good = createAppUpdater({ check: async () => h, relaunch });
    await good.installAndRelaunch();
    expect(h.installed).toBe(false);
    await good.manualCheck();
    await good.download();
    await good.installAndRelaunch();
    expect(h.installed).toBe(true);
    expect(relaunch).toHaveBeenCalledTimes(1);
  });
});
