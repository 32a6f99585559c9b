import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { markTaskInFlight, resetInFlightForTests } from '@/data/inFlight';
import {
  onRevisionDirty,
  registerRevisionSource,
  resetRevisionBaseline,
  resetRevisionSignalForTests,
  restartRevisionBridge,
  revisionBaselineForTests,
  setListViewActive,
  startRevisionSignal,
  useSyncLagging,
  useSyncPending,
  type RevisionSource,
} from '@/data/revisionSignal';
import { resetVaultForTests } from '@/bindings/vaultAuth';
import { CommandFailure, FakeVault, installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
let visibility: DocumentVisibilityState;
let revisionAnswer: () => unknown;
let probeTimes: number[];

const failure = (kind: string) =>
  new CommandFailure({ kind, detail: `${kind} detail`, error_code: null, error_source: null, field_key: null, lead_id: null, step: null });
const body = (tasks: number, leads: number) => JSON.stringify({ revisions: { tasks, leads } });

function source(active = true) {
  const src = {
    active,
    isActive: () => src.active,
    invalidateAll: vi.fn(),
    markAllStale: vi.fn(),
    revalidateIfStale: vi.fn(),
    revalidateOnSignal: vi.fn(),
  };
  return src satisfies RevisionSource;
}

async function started() {
  startRevisionSignal();
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  resetVaultForTests();
  resetInFlightForTests();
  resetRevisionSignalForTests();
  fake = installFake();
  const vault = new FakeVault().install(fake);
  vault.putText('data_service_token', 'tok');
  fake.onCommand('load_config', () => ({ dataServiceUrl: 'http://ds' }));
  fake.onCommand('revision_stream_restart', () => null);
  probeTimes = [];
  revisionAnswer = () => body(1, 1);
  fake.onCommand('get_data_service_raw', (args) => {
    expect(args.path).toBe('/api/v1/workspace/revision');
    probeTimes.push(Date.now());
    return revisionAnswer();
  });
  visibility = 'visible';
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  resetRevisionSignalForTests();
  vi.useRealTimers();
});

describe('start', () => {
  it('listens to both events before restarting the bridge with the vault token, once', async () => {
    const order: string[] = [];
    const listen = fake.listen.bind(fake);
    fake.listen = async (event, handler) => {
      order.push(`listen ${event}`);
      return listen(event, handler);
    };
    fake.onCommand('revision_stream_restart', (args) => {
      order.push(`restart ${String(args.token)}`);
      return null;
    });
    await started();
    startRevisionSignal();
    await vi.advanceTimersByTimeAsync(0);
    expect(order.slice(0, 2).sort()).toEqual(['listen revision-signal', 'listen revision-signal-state']);
    expect(order.filter((o) => o.startsWith('restart'))).toEqual(['restart tok']);
    expect(order.indexOf('restart tok')).toBeGreaterThan(order.indexOf('listen revision-signal-state'));
  });

  it('still restarts the bridge when a listener cannot be installed', async () => {
    fake.listen = async () => {
      throw new Error('event not allowed');
    };
    await started();
    expect(fake.callsOf('revision_stream_restart')).toEqual([{ token: 'tok' }]);
  });

  it.each<[string, () => unknown, boolean, unknown[] | null]>([
    ['taken', () => null, true, null],
    [
      'refused with an error value',
      () => {
        throw new CommandFailure('bridge slot poisoned: lock held by a panicked task');
      },
      false,
      ['[useRevisionSignal] bridge restart failed:', 'bridge slot poisoned: lock held by a panicked task'],
    ],
    [
      'not reaching the backend',
      () => {
        throw new Error('bridge gone');
      },
      false,
      ['[useRevisionSignal] bridge restart invoke failed:', expect.any(Error)],
    ],
  ])('reports a restart %s', async (_name, answer, restarted, logged) => {
    fake.onCommand('revision_stream_restart', answer);
    expect(await restartRevisionBridge('tok-2')).toBe(restarted);
    expect(fake.callsOf('revision_stream_restart')).toEqual([{ token: 'tok-2' }]);
    if (logged) expect(console.error).toHaveBeenCalledWith(...logged);
    else expect(console.error).not.toHaveBeenCalled();
  });
});

describe('revision events', () => {
  it('sets the baseline on the first event, refreshes the active list 150 ms after a higher one, ignores equal or lower', async () => {
    await started();
    const list = source();
    registerRevisionSource(list);
    setListViewActive(true);
    const dirty = vi.fn();
    onRevisionDirty(dirty);
    fake.emit('revision-signal', { domain: 'leads', revision: 5 });
    await vi.advanceTimersByTimeAsync(200);
    expect(list.revalidateOnSignal).not.toHaveBeenCalled();
    expect(revisionBaselineForTests()).toEqual({ tasks: 0, leads: 5 });
    fake.emit('revision-signal', { domain: 'leads', revision: 5 });
    fake.emit('revision-signal', { domain: 'leads', revision: 4 });
    await vi.advanceTimersByTimeAsync(200);
    expect(dirty).not.toHaveBeenCalled();
    fake.emit('revision-signal', { domain: 'leads', revision: 6 });
    await vi.advanceTimersByTimeAsync(149);
    expect(list.invalidateAll).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(list.invalidateAll).toHaveBeenCalledTimes(1);
    expect(list.revalidateOnSignal).toHaveBeenCalledTimes(1);
    expect(dirty).toHaveBeenCalledWith({ dirty: true, visible: true });
  });

  it('joins three changes within 150 ms into one flush, and marks an inactive source stale', async () => {
    await started();
    const board = source(false);
    const leads = source(true);
    registerRevisionSource(board);
    registerRevisionSource(leads);
    setListViewActive(true);
    fake.emit('revision-signal', { domain: 'tasks', revision: 1 });
    for (const r of [2, 3, 4]) {
      fake.emit('revision-signal', { domain: 'tasks', revision: r });
      await vi.advanceTimersByTimeAsync(40);
    }
    await vi.advanceTimersByTimeAsync(200);
    expect(leads.revalidateOnSignal).toHaveBeenCalledTimes(1);
    expect(board.markAllStale).toHaveBeenCalledTimes(1);
    expect(board.revalidateOnSignal).not.toHaveBeenCalled();
  });

  it('flushes for an unknown domain and ignores malformed payloads', async () => {
    await started();
    const list = source();
    registerRevisionSource(list);
    setListViewActive(true);
    fake.emit('revision-signal', { domain: 'mail', revision: 1 });
    fake.emit('revision-signal', { domain: 'leads', revision: '7' });
    fake.emit('revision-signal-state', { state: 'open', detail: null });
    await vi.advanceTimersByTimeAsync(200);
    expect(list.revalidateOnSignal).toHaveBeenCalledTimes(1);
    expect(revisionBaselineForTests()).toBeNull();
    expect(useSyncLagging().value).toBe(true); // still "unknown"
  });

  it('shows sync pending for 5 s when a change arrives while the stream is not live', async () => {
    await started();
    fake.emit('revision-signal', { domain: 'leads', revision: 1 });
    fake.emit('revision-signal', { domain: 'leads', revision: 2 });
    await vi.advanceTimersByTimeAsync(150);
    expect(useSyncPending().value).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(useSyncPending().value).toBe(false);
    fake.emit('revision-signal-state', { state: 'live', detail: null });
    fake.emit('revision-signal', { domain: 'leads', revision: 3 });
    await vi.advanceTimersByTimeAsync(150);
    expect(useSyncPending().value).toBe(false);
  });

  it('forgets the baseline at sign-out, so the next event only sets it again', async () => {
    await started();
    const list = source();
    registerRevisionSource(list);
    setListViewActive(true);
    fake.emit('revision-signal', { domain: 'leads', revision: 9 });
    resetRevisionBaseline();
    fake.emit('revision-signal', { domain: 'leads', revision: 2 });
    await vi.advanceTimersByTimeAsync(200);
    expect(list.revalidateOnSignal).not.toHaveBeenCalled();
    expect(revisionBaselineForTests()).toEqual({ tasks: 0, leads: 2 });
  });
});

describe('probe loop', () => {
  it.each([
    ['no task in flight', { task: false, visible: 'visible', list: true }],
    ['the window hidden', { task: true, visible: 'hidden', list: true }],
    ['no list view on screen', { task: true, visible: 'visible', list: false }],
  ] as const)('does not probe with %s', async (_l, c) => {
    visibility = c.visible;
    await started();
    if (c.task) markTaskInFlight('t1');
    if (c.list) setListViewActive(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(probeTimes).toHaveLength(0);
  });

  it('probes at once and then 1 s after each probe finished, even with a live stream', async () => {
    await started();
    fake.emit('revision-signal-state', { state: 'live', detail: null });
    setListViewActive(true);
    markTaskInFlight('t1');
    await vi.advanceTimersByTimeAsync(0);
    const start = probeTimes[0]!;
    await vi.advanceTimersByTimeAsync(2000);
    expect(probeTimes.map((t) => t - start)).toEqual([0, 1000, 2000]);
    setListViewActive(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(probeTimes).toHaveLength(3);
  });

  it('refreshes when a probe finds a new revision, and shows sync pending while not live', async () => {
    await started();
    const list = source();
    registerRevisionSource(list);
    setListViewActive(true);
    markTaskInFlight('t1');
    await vi.advanceTimersByTimeAsync(0);
    revisionAnswer = () => body(2, 1);
    await vi.advanceTimersByTimeAsync(1000 + 150);
    expect(list.revalidateOnSignal).toHaveBeenCalledTimes(1);
    expect(useSyncPending().value).toBe(true);
  });

  it('degrades at once on a 404', async () => {
    await started();
    setListViewActive(true);
    markTaskInFlight('t1');
    revisionAnswer = () => {
      throw failure('not_found');
    };
    await vi.advanceTimersByTimeAsync(0);
    expect(console.warn).toHaveBeenCalledWith('[useRevisionSignal] degraded: probe 404 (old daemon without revision endpoints)');
    expect(useSyncLagging().value).toBe(true);
  });

  it('counts consecutive failures: two then a success reset the count; three degrade', async () => {
    await started();
    setListViewActive(true);
    markTaskInFlight('t1');
    const answers = [() => { throw failure('upstream'); }, () => { throw failure('upstream'); }, () => body(1, 1)];
    revisionAnswer = () => (answers.shift() ?? (() => { throw failure('upstream'); }))();
    await vi.advanceTimersByTimeAsync(3000); // fail, fail, ok, fail
    expect(console.warn).not.toHaveBeenCalledWith(expect.stringContaining('degraded'));
    await vi.advanceTimersByTimeAsync(2000); // fail, fail → third in a row
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^\[useRevisionSignal\] degraded: probe consecutive failures \(3\): \[upstream\]/));
  });

  it('ignores refused probes and answers of the wrong shape', async () => {
    await started();
    setListViewActive(true);
    markTaskInFlight('t1');
    const answers = [() => { throw failure('unauthorized'); }, () => '{"revs":1}', () => { throw failure('unauthorized'); }, () => '[]'];
    revisionAnswer = () => (answers.shift() ?? (() => body(1, 1)))();
    await vi.advanceTimersByTimeAsync(4000);
    expect(console.warn).not.toHaveBeenCalledWith(expect.stringContaining('degraded'));
    expect(console.warn).toHaveBeenCalledWith('[useRevisionSignal] revision envelope mismatch:', expect.any(String));
  });
});

describe('degraded mode and recovery', () => {
  it('recovers on the ladder 1, 1, 5, 30, 120, 120 s and then restarts the bridge as reconnecting', async () => {
    await started();
    fake.onCommand('revision_stream_restart', () => null);
    const restartsBefore = fake.callsOf('revision_stream_restart').length;
    revisionAnswer = () => {
      throw failure('upstream');
    };
    fake.emit('revision-signal-state', { state: 'closed', detail: 'token refused' });
    const t0 = Date.now();
    expect(console.warn).toHaveBeenCalledWith('[useRevisionSignal] bridge closed: token refused');
    await vi.advanceTimersByTimeAsync(1000 + 1000 + 5000 + 30000 + 120000 + 120000);
    expect(probeTimes.map((t) => (t - t0) / 1000)).toEqual([1, 2, 7, 37, 157, 277]);
    revisionAnswer = () => body(3, 3);
    await vi.advanceTimersByTimeAsync(120000);
    expect(probeTimes).toHaveLength(7);
    expect(fake.callsOf('revision_stream_restart').length).toBe(restartsBefore + 1);
    expect(useSyncLagging().value).toBe(true); // reconnecting, not yet live
    fake.emit('revision-signal-state', { state: 'live', detail: null });
    expect(useSyncLagging().value).toBe(false);
    await vi.advanceTimersByTimeAsync(600000);
    expect(probeTimes).toHaveLength(7);
  });

  it('leaves the degraded state at once on live, stops recovering and catches up', async () => {
    await started();
    const list = source();
    registerRevisionSource(list);
    setListViewActive(true);
    fake.emit('revision-signal-state', { state: 'closed', detail: null });
    expect(console.warn).toHaveBeenCalledWith('[useRevisionSignal] bridge closed: no detail');
    fake.emit('revision-signal-state', { state: 'live', detail: null });
    expect(useSyncLagging().value).toBe(false);
    expect(list.revalidateIfStale).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(probeTimes).toHaveLength(0);
  });

  it('marks the lists stale when a live stream is lost, so the catch-up on live fetches again', async () => {
    await started();
    const shown = source();
    const hidden = source(false);
    registerRevisionSource(shown);
    registerRevisionSource(hidden);
    setListViewActive(true);
    // Reconnecting before the first live: nothing was missed yet.
    fake.emit('revision-signal-state', { state: 'reconnecting', detail: null });
    fake.emit('revision-signal-state', { state: 'live', detail: null });
    expect(shown.markAllStale).not.toHaveBeenCalled();
    fake.emit('revision-signal-state', { state: 'reconnecting', detail: 'Eof' });
    expect(shown.markAllStale).toHaveBeenCalledTimes(1);
    expect(hidden.markAllStale).toHaveBeenCalledTimes(1);
    fake.emit('revision-signal-state', { state: 'reconnecting', detail: 'status 500' });
    expect(shown.markAllStale).toHaveBeenCalledTimes(1);
    fake.emit('revision-signal-state', { state: 'live', detail: null });
    expect(shown.revalidateIfStale).toHaveBeenCalledTimes(2);
    expect(hidden.revalidateIfStale).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10000);
    expect(probeTimes).toHaveLength(0);
  });

  it('catches up when the window becomes visible again', async () => {
    await started();
    const list = source();
    registerRevisionSource(list);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(list.revalidateIfStale).not.toHaveBeenCalled();
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('online'));
    fake.emit('window-focus', null);
    expect(list.revalidateIfStale).toHaveBeenCalledTimes(3);
  });
});
