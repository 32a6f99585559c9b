import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, watch } from 'vue';
import { resetInFlightForTests, hasTasksInFlight } from '@/data/inFlight';
import { usePagedDataView } from '@/data/pagedDataView';
import { RECOVERY_RETRY_MS } from '@/data/loadRecovery';
import { resetRevisionSignalForTests, startRevisionSignal } from '@/data/revisionSignal';
import { TaskBoardShape, type TaskRow } from '@/data/shapes';
import { createTaskDrilldown } from '@/data/taskDrilldown';
import { createViewCache } from '@/data/viewCache';
import type { EmbedPayload } from '@/bindings/records';
import { resetVaultForTests } from '@/bindings/vaultAuth';
import { CommandFailure, FakeVault, installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;

const task = (id: string, status = 'completed') => ({
  task_id: id, product: 'pump', market: 'DE', status, lead_count: 1, created_at: 'c', completed_at: null,
});
const envelope = (data: unknown, extra: Partial<EmbedPayload> = {}): EmbedPayload => ({
  type: 'task_board', generated_at: 'g', data, stale: false, stale_since: null, ...extra,
});

/** Each call waits until the test answers it, so overlapping loads can be ordered by hand. */
class Server {
  pending: { query: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  auto: ((query: string) => unknown) | null = null;
  install() {
    fake.onCommand('fetch_data_view', (args) => {
      const query = String(args.query);
      if (this.auto) return this.auto(query);
      return new Promise((resolve, reject) => this.pending.push({ query, resolve, reject }));
    });
    return this;
  }
  queries() {
    return fake.callsOf('fetch_data_view').map((a) => a.query);
  }
}

function board(extraQuery?: () => string) {
  return usePagedDataView({
    viewType: 'task_board',
    label: 'useTasks',
    schema: TaskBoardShape,
    rowsKey: 'tasks',
    pageSize: 10,
    sortKeys: ['created_at', 'lead_count', 'status', 'duration', 'task_type'],
    defaultSort: { key: 'created_at', order: 'desc' },
    extraQuery,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetVaultForTests();
  resetInFlightForTests();
  fake = installFake();
  new FakeVault().install(fake);
  fake.onCommand('load_config', () => ({ dataServiceUrl: 'http://ds' }));
  sessionStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe('paged source: query, cache and revalidation', () => {
  it('builds the query with the filter first', async () => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [], total: 0 });
    await board(() => 'task_type=discover').fetch();
    expect(server.queries()).toEqual(['task_type=discover&offset=0&limit=10&sort=created_at&order=desc']);
  });

  it('shows a cached page at once and revalidates it behind, then waits for the network after 30 s', async () => {
    const server = new Server().install();
    server.auto = (q) => envelope({ tasks: [task(q.includes('offset=0') ? 'p1' : 'p2')], total: 20 });
    const src = board();
    await src.fetch();
    await src.setPage(2);
    expect(src.rows.value[0]?.task_id).toBe('p2');
    server.auto = null;
    const back = src.setPage(1);
    await back;
    expect(src.rows.value[0]?.task_id).toBe('p1'); // from the cache, no wait
    expect(src.loading.value).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(server.pending).toHaveLength(1); // the background request
    server.pending.shift()!.resolve(envelope({ tasks: [task('p1-new')], total: 20 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(src.rows.value[0]?.task_id).toBe('p1-new');

    await vi.advanceTimersByTimeAsync(30_001);
    const slow = src.fetch();
    await vi.advanceTimersByTimeAsync(0);
    expect(src.loading.value).toBe(true);
    server.pending.shift()!.resolve(envelope({ tasks: [task('p1-late')], total: 20 }));
    await slow;
    expect(src.loading.value).toBe(false);
  });

  it('never caches a page with running tasks, and feeds the in-flight registry', async () => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [task('t1', 'running')], total: 1 });
    const src = board();
    await src.fetch();
    expect(hasTasksInFlight()).toBe(true);
    server.auto = null;
    const again = src.fetch();
    await vi.advanceTimersByTimeAsync(0);
    expect(src.loading.value).toBe(true); // blocking: nothing cached
    server.pending.shift()!.resolve(envelope({ tasks: [task('t1', 'completed')], total: 1 }));
    await again;
    expect(hasTasksInFlight()).toBe(false);
  });

  it('shows a stale envelope with its markers but never serves it from the cache', async () => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [], total: 0 }, { stale: true, stale_since: '2026-03-07T08:00:00Z' });
    const src = board();
    await src.fetch();
    expect([src.stale.value, src.staleSince.value]).toEqual([true, '2026-03-07T08:00:00Z']);
    await src.fetch();
    expect(server.queries()).toHaveLength(2);
  });

  it('sends the request before the loading state or the cleared error renders', async () => {
    const order: string[] = [];
    let answer: (() => unknown) | null = () => {
      throw new CommandFailure({ kind: 'upstream', detail: 'HTTP 503', error_code: null, error_source: null, field_key: null, lead_id: null, step: null });
    };
    fake.onCommand('fetch_data_view', () => {
      order.push('request');
      return answer ? answer() : new Promise(() => {});
    });
    const src = board();
    await src.fetch();
    expect(src.error.value?.kind).toBe('upstream');
    // Watchers of the default flush run in the same queue as a component's render.
    watch(src.loading, (on) => order.push(`loading ${on}`));
    watch(src.error, (e) => order.push(`error ${e ? e.kind : 'cleared'}`));
    order.length = 0;
    answer = null;
    void src.fetch();
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(['request', 'loading true', 'error cleared']);
  });

  it('drops the answer to a superseded page change', async () => {
    const server = new Server().install();
    const src = board();
    const first = src.setPage(2);
    const second = src.setPage(3);
    await vi.advanceTimersByTimeAsync(0);
    const [p2, p3] = server.pending;
    p3!.resolve(envelope({ tasks: [task('page3')], total: 30 }));
    await second;
    p2!.resolve(envelope({ tasks: [task('page2')], total: 30 }));
    await first;
    expect(src.rows.value.map((r) => r.task_id)).toEqual(['page3']);
    expect(src.page.value).toBe(3);
    expect(src.loading.value).toBe(false);
  });

  it('fails a shape mismatch with the view type and keeps the rows shown', async () => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [task('a')], total: 1 });
    const src = board();
    await src.fetch();
    server.auto = () => envelope({ tasks: [{ task_id: 1 }], total: 1 });
    await src.refresh();
    expect(src.error.value?.detail).toMatch(/^task_board 数据结构不匹配: /);
    expect(src.error.value?.kind).toBe('upstream');
    expect(src.rows.value.map((r) => r.task_id)).toEqual(['a']);
  });

  it.each([[0], [2.5], [1], [-1]])('setPage(%s) does nothing', async (n) => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [], total: 0 });
    await board().setPage(n);
    expect(server.queries()).toHaveLength(0);
  });

  it('checks sorts against the whitelist, ignores the same sort, and goes to page 1 on a new one', async () => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [], total: 40 });
    const src = usePagedDataView({
      viewType: 'leads_list', label: 'useLeads', schema: TaskBoardShape, rowsKey: 'tasks', pageSize: 20,
      sortKeys: ['score', 'created_at'], defaultSort: { key: 'score', order: 'desc' }, sortStorageKey: 'leads-sort',
    });
    await expect(src.setSort({ key: 'email', order: 'asc' })).rejects.toThrow('useLeads: 非法排序参数 {"key":"email","order":"asc"}（白名单 score|created_at）');
    await src.setSort({ key: 'score', order: 'desc' });
    expect(server.queries()).toHaveLength(0);
    await src.setPage(2);
    await src.setSort({ key: 'created_at', order: 'asc' });
    expect(src.page.value).toBe(1);
    expect(server.queries().at(-1)).toBe('offset=0&limit=20&sort=created_at&order=asc');
    expect(JSON.parse(sessionStorage.getItem('leads-sort')!)).toEqual({ key: 'created_at', order: 'asc' });
  });

  it.each([
    ['a valid stored sort', '{"key":"created_at","order":"asc"}', 'created_at', 'asc'],
    ['a key outside the whitelist', '{"key":"email","order":"asc"}', 'score', 'desc'],
    ['broken JSON', '{', 'score', 'desc'],
  ])('starts from %s', (_l, stored, key, order) => {
    sessionStorage.setItem('leads-sort', stored);
    const src = usePagedDataView({
      viewType: 'leads_list', label: 'useLeads', schema: TaskBoardShape, rowsKey: 'tasks', pageSize: 20,
      sortKeys: ['score', 'created_at'], defaultSort: { key: 'score', order: 'desc' }, sortStorageKey: 'leads-sort',
    });
    expect(src.sort.value).toEqual({ key, order });
  });
});

const failure = (kind: string, detail: string) =>
  new CommandFailure({ kind, detail, error_code: null, error_source: null, field_key: null, lead_id: null, step: null });

describe('paged source: a failed load', () => {
  afterEach(() => resetRevisionSignalForTests());

  async function failedBoard(kind = 'http_error', detail = 'injected fault: internal server error') {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [task('old')], total: 1 });
    const src = board();
    await src.fetch();
    server.auto = () => {
      throw failure(kind, detail);
    };
    await src.refresh();
    return { server, src };
  }

  it.each([
    ['its own timer', async () => vi.advanceTimersByTimeAsync(RECOVERY_RETRY_MS[0])],
    ['the revision stream going live again', async () => fake.emit('revision-signal-state', { state: 'live', detail: null })],
    ['the window coming back to the front', async () => fake.emit('window-focus', null)],
  ])('keeps the rows and the failure shown, and asks again by %s', async (_cause, trigger) => {
    fake.onCommand('revision_stream_restart', () => null);
    fake.onCommand('get_data_service_raw', () => JSON.stringify({ revisions: { tasks: 1, leads: 1 } }));
    startRevisionSignal();
    await vi.advanceTimersByTimeAsync(0);
    const { server, src } = await failedBoard();
    expect(src.error.value?.detail).toBe('injected fault: internal server error');
    expect(src.rows.value.map((r) => r.task_id)).toEqual(['old']);
    const asked = server.queries().length;
    server.auto = null;
    await trigger();
    await vi.advanceTimersByTimeAsync(0);
    expect(server.queries().length).toBe(asked + 1);
    // While the new answer is on its way the failure stays: no panel that blinks away and back.
    expect(src.error.value).not.toBeNull();
    server.pending.shift()!.resolve(envelope({ tasks: [task('back')], total: 1 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(src.error.value).toBeNull();
    expect(src.rows.value.map((r) => r.task_id)).toEqual(['back']);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(server.queries().length).toBe(asked + 1);
  });

  it('asks again ever more slowly while the service stays down, never more than a minute apart', async () => {
    await failedBoard('upstream', 'HTTP 503');
    const times: number[] = [];
    fake.onCommand('fetch_data_view', () => {
      times.push(Date.now());
      throw failure('upstream', 'HTTP 503');
    });
    const t0 = Date.now();
    await vi.advanceTimersByTimeAsync(5000 + 15000 + 30000 + 60000 + 60000);
    expect(times.map((t) => (t - t0) / 1000)).toEqual([5, 20, 50, 110, 170]);
  });

  it.each([
    ['auth', 'unauthorized', 'injected fault: token invalid'],
    ['not-found', 'not_found', 'HTTP 404'],
  ])('does not ask again by itself on a timer after a %s failure', async (_kind, backendKind, detail) => {
    const { server, src } = await failedBoard(backendKind, detail);
    const asked = server.queries().length;
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(server.queries().length).toBe(asked);
    expect(src.error.value?.detail).toBe(detail);
  });

  it('marks the rows of the page shown as not current while another page is asked, and after it failed', async () => {
    const server = new Server().install();
    const src = board();
    expect(src.rowsCurrent.value).toBe(true);
    server.auto = () => envelope({ tasks: [task('p1')], total: 30 });
    await src.fetch();
    expect(src.rowsCurrent.value).toBe(true);
    server.auto = null;
    const slow = src.setPage(2);
    await vi.advanceTimersByTimeAsync(0);
    expect(src.rows.value.map((r) => r.task_id)).toEqual(['p1']);
    expect(src.rowsCurrent.value).toBe(false);
    server.pending.shift()!.resolve(envelope({ tasks: [task('p2')], total: 30 }));
    await slow;
    expect(src.rowsCurrent.value).toBe(true);

    const sorted = src.setSort({ key: 'status', order: 'asc' });
    await vi.advanceTimersByTimeAsync(0);
    expect(src.rowsCurrent.value).toBe(false);
    server.pending.shift()!.reject(failure('upstream', 'HTTP 503').value);
    await sorted;
    expect(src.error.value?.kind).toBe('upstream');
    expect(src.rows.value.map((r) => r.task_id)).toEqual(['p2']);
    expect(src.rowsCurrent.value).toBe(false);
  });
});

describe('paged source: signal refreshes', () => {
  it('revalidates on a signal after the cache was emptied, retries a failure once after 5 s, and clears signalError on success', async () => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [], total: 0 });
    const src = board();
    await src.fetch();
    server.auto = () => {
      throw new CommandFailure({ kind: 'upstream', detail: 'HTTP 503', error_code: null, error_source: null, field_key: null, lead_id: null, step: null });
    };
    src.invalidateAll();
    src.revalidateOnSignal();
    await vi.advanceTimersByTimeAsync(0);
    expect(src.signalError.value?.kind).toBe('upstream');
    expect(src.error.value).toBeNull();
    server.auto = () => envelope({ tasks: [task('fresh')], total: 1 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(src.signalError.value).toBeNull();
    expect(src.rows.value.map((r) => r.task_id)).toEqual(['fresh']);
    expect(server.queries()).toHaveLength(3);
  });

  it('marks a hidden view stale so that its next revalidation fetches', async () => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [], total: 0 });
    const src = board();
    await src.fetch();
    src.revalidateIfStale();
    expect(server.queries()).toHaveLength(1);
    src.markAllStale();
    src.revalidateIfStale();
    await vi.advanceTimersByTimeAsync(0);
    expect(server.queries()).toHaveLength(2);
  });
});

describe('paged source: where the rows came from', () => {
  // Every step answers with a new task id, so each one changes the rows.
  async function steps() {
    const server = new Server().install();
    let n = 0;
    server.auto = () => envelope({ tasks: [task(`t${++n}`)], total: 30 });
    const src = board();
    const seen: [string, boolean][] = [];
    const step = async (name: string, run: () => unknown) => {
      await run();
      await vi.advanceTimersByTimeAsync(0);
      seen.push([name, src.rowsFromSignal.value]);
    };
    return { src, seen, step, server };
  }

  it('marks only a signal\'s refresh of the query shown as coming from the signal', async () => {
    const { src, seen, step } = await steps();
    await step('first fetch', () => src.fetch());
    await step('signal', () => {
      src.invalidateAll();
      src.revalidateOnSignal();
    });
    await step('page 2', () => src.setPage(2));
    await step('catch-up after a hidden flush', () => {
      src.markAllStale();
      src.revalidateIfStale();
    });
    await step('sort', () => src.setSort({ key: 'lead_count', order: 'desc' }));
    await step('refresh', () => src.refresh());
    await step('page 2 again', () => src.setPage(2));
    expect(seen).toEqual([
      ['first fetch', false],
      ['signal', true],
      ['page 2', false],
      ['catch-up after a hidden flush', true],
      ['sort', false],
      ['refresh', false],
      ['page 2 again', false],
    ]);
  });

  it('treats a signal read that overtook the user\'s page change as the answer to that change', async () => {
    const { src, step, server } = await steps();
    await step('first fetch', () => src.fetch());
    server.auto = null;
    const paging = src.setPage(2);
    src.invalidateAll();
    src.revalidateOnSignal();
    await vi.advanceTimersByTimeAsync(0);
    const [userRead, signalRead] = server.pending;
    expect([userRead?.query, signalRead?.query]).toEqual(['offset=10&limit=10&sort=created_at&order=desc', 'offset=10&limit=10&sort=created_at&order=desc']);
    signalRead!.resolve(envelope({ tasks: [task('p2')], total: 30 }));
    userRead!.resolve(envelope({ tasks: [task('p2-late')], total: 30 }));
    await paging;
    expect([src.rows.value.map((r) => r.task_id), src.rowsFromSignal.value]).toEqual([['p2'], false]);
  });
});

describe('paged source: signal bursts', () => {
  it('reads twice for signals flushed every 150 ms over a second, and drops a held read when its view goes away', async () => {
    const server = new Server().install();
    server.auto = () => envelope({ tasks: [task('a')], total: 1 });
    const scope = effectScope();
    const src = scope.run(() => board())!;
    // As the revision flush delivers each: the cache emptied, then the refresh asked for.
    for (let i = 0; i < 7; i++) {
      src.invalidateAll();
      src.revalidateOnSignal();
      await vi.advanceTimersByTimeAsync(150);
    }
    await vi.advanceTimersByTimeAsync(3000);
    expect(server.queries()).toHaveLength(2);
    src.invalidateAll();
    src.revalidateOnSignal();
    src.revalidateOnSignal();
    await vi.advanceTimersByTimeAsync(0);
    expect(server.queries()).toHaveLength(3);
    scope.stop();
    await vi.advanceTimersByTimeAsync(3000);
    expect(server.queries()).toHaveLength(3);
  });
});

describe('view cache', () => {
  const env = envelope({});
  it('evicts the entry stored longest ago when the 101st query arrives', () => {
    const cache = createViewCache('leads_list');
    for (let i = 0; i < 100; i++) cache.put(`q${i}`, env, false, 1000 + i);
    cache.put('q0', env, false, 5000); // renewed: no longer the oldest
    cache.put('q100', env, false, 6000);
    expect(cache.size()).toBe(100);
    expect(cache.getFresh('q1', 6000)).toBeNull();
    expect(cache.getFresh('q0', 6000)).not.toBeNull();
  });

  it.each([
    ['within 30 s', 30_000, false, true],
    ['after 30 s', 30_001, false, false],
    ['marked stale', 0, true, false],
  ])('an entry %s is fresh: %s', (_l, age, stale, fresh) => {
    const cache = createViewCache('task_board');
    cache.put('q', env, stale, 0);
    expect(cache.getFresh('q', age) !== null).toBe(fresh);
  });
});

describe('task drill-down source', () => {
  const leadsData = (n: number) => ({
    leads: [], total: n, total_leads: n, produced_count: n, tier_distribution: { A: 0, B: 0, C: 0, D: 0 },
    status: 'completed', created_at: null, completed_at: null, error_step: null, error_message: null, market_intel: null,
  });
  const row = (id: string) => ({ ...task(id), product_line_id: '', task_type: 'discover', company_id: null, rerun_of: null, credits: null, sync_error: null, search_context: null }) as TaskRow;

  it('goes to page 1 on a tier change and encodes the tier', async () => {
    const server = new Server().install();
    server.auto = () => ({ ...envelope(leadsData(50)), type: 'task_leads' });
    const src = createTaskDrilldown();
    await src.select(row('t1'));
    await src.setQuery({ page: 3 });
    await src.setQuery({ tier: 'A B' });
    expect(src.query.value).toMatchObject({ page: 1, tier: 'A B' });
    expect(fake.callsOf('fetch_data_view').map((a) => [a.taskId, a.query])).toEqual([
      ['t1', 'offset=0&limit=20&sort=created_at&order=desc'],
      ['t1', 'offset=40&limit=20&sort=created_at&order=desc'],
      ['t1', 'offset=0&limit=20&tier=A%20B&sort=created_at&order=desc'],
    ]);
    await src.setQuery({ tier: 'A B' });
    expect(fake.callsOf('fetch_data_view')).toHaveLength(3);
    await expect(src.setQuery({ sort: 'tier' as 'created_at' })).rejects.toThrow(
      'useTaskDrilldown: 非法查询参数 {"sort":"tier"}（sort 白名单 composite_score|created_at|company_name）',
    );
  });

  it('discards the answer for a task that is no longer selected', async () => {
    const server = new Server().install();
    const src = createTaskDrilldown();
    const first = src.select(row('t1'));
    const second = src.select(row('t2'));
    await vi.advanceTimersByTimeAsync(0);
    server.pending[1]!.resolve({ ...envelope(leadsData(2)), type: 'task_leads', generated_at: 'g2' });
    await second;
    server.pending[0]!.resolve({ ...envelope(leadsData(1)), type: 'task_leads', generated_at: 'g1' });
    await first;
    expect(src.embedPayload.value?.generated_at).toBe('g2');
    expect(src.open.value).toBe(true);
    src.close();
    expect([src.open.value, src.embedPayload.value]).toEqual([false, null]);
  });

  it.each([
    ['a shape mismatch', { ...envelope({ leads: 'x' }), type: 'task_leads' }, /^task_leads 数据结构不匹配: /],
    ['a missing generated_at', { ...envelope(leadsData(0)), type: 'task_leads', generated_at: '' }, /^task_leads envelope 缺 generated_at（数据服务契约漂移）$/],
  ])('fails on %s', async (_l, answer, message) => {
    const server = new Server().install();
    server.auto = () => answer;
    const src = createTaskDrilldown();
    await src.select(row('t1'));
    expect(src.error.value?.detail).toMatch(message);
    expect(src.loading.value).toBe(false);
  });

  it('follows a running task while open: quiet reloads keep what is shown, and the task counts as in flight until it ends', async () => {
    const server = new Server().install();
    const leads = (n: number, status: string) => ({ ...envelope({ ...leadsData(n), status }), type: 'task_leads', generated_at: `g${n}` });
    const src = createTaskDrilldown();
    const running = { ...row('t1'), status: 'running' } as TaskRow;
    const opened = src.select(running);
    await vi.advanceTimersByTimeAsync(0);
    // A report arriving during the first load waits for it, then reads once.
    const during = src.refreshQuiet();
    server.pending[0]!.resolve(leads(0, 'running'));
    await opened;
    await during;
    await vi.advanceTimersByTimeAsync(0);
    expect(hasTasksInFlight()).toBe(true);
    expect(server.pending).toHaveLength(2);
    // A failed quiet reload keeps the page on screen and no error.
    server.pending[1]!.reject(new CommandFailure({ kind: 'network', detail: 'reset' }));
    await vi.advanceTimersByTimeAsync(0);
    expect([src.embedPayload.value?.data.status, src.error.value, src.loading.value]).toEqual(['running', null, false]);
    const last = src.refreshQuiet();
    await vi.advanceTimersByTimeAsync(0);
    expect(src.embedPayload.value?.data.status).toBe('running');
    server.pending.at(-1)!.resolve(leads(5, 'completed'));
    await last;
    expect([src.embedPayload.value?.data.status, src.embedPayload.value?.data.total_leads]).toEqual(['completed', 5]);
    expect(hasTasksInFlight()).toBe(false);
  });

  it('lets go of a running task once closed, and drops a quiet reload for a task no longer open', async () => {
    const server = new Server().install();
    server.auto = () => ({ ...envelope({ ...leadsData(0), status: 'running' }), type: 'task_leads' });
    const src = createTaskDrilldown();
    await src.select({ ...row('t1'), status: 'running' } as TaskRow);
    expect(hasTasksInFlight()).toBe(true);
    server.auto = null;
    const late = src.refreshQuiet();
    await vi.advanceTimersByTimeAsync(0);
    src.close();
    server.pending[0]!.resolve({ ...envelope({ ...leadsData(3), status: 'completed' }), type: 'task_leads' });
    await late;
    expect([src.embedPayload.value, hasTasksInFlight()]).toEqual([null, false]);
  });
});
