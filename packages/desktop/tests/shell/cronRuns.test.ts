import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import type { DataServiceError } from '@/bindings/records';
import CronRunsPanel from '@/shell/components/cron/CronRunsPanel.vue';
import {
  createCronDrilldown,
  cronFailureText,
  type CronExecution,
  type FetchExecutions,
} from '@/shell/cronDrilldown';
import type { CronJob } from '@/shell/sessionList';

const job = (id: string | null, extra: Partial<CronJob> = {}): CronJob => ({
  id,
  name: `job ${id}`,
  schedule_display: ' 每天 02:00 ',
  last_status: 'ok',
  ...extra,
});

function run(jobId: string, i: number, status: CronExecution['status'] = 'completed', error: string | null = null): CronExecution {
  return {
    id: `${jobId}-${i}`,
    job_id: jobId,
    status,
    claimed_at: '2026-03-05T01:00:00Z',
    started_at: '2026-03-05T01:00:01Z',
    finished: '2026-03-05T01:00:40Z',
    error,
  };
}

interface Call {
  jobId: string;
  limit: number;
  offset: number;
  token: string | null;
}

/** A service holding `runs` per job; `hold` keeps the answers until released. */
function service(runs: Record<string, CronExecution[]>, totals: Record<string, number> = {}) {
  const calls: Call[] = [];
  const held: (() => void)[] = [];
  let holding = false;
  const fetch: FetchExecutions = async (_base, jobId, limit, offset, token) => {
    calls.push({ jobId, limit, offset, token });
    const list = runs[jobId] ?? [];
    const body = JSON.stringify({ executions: list.slice(offset, offset + limit), total: totals[jobId] ?? list.length, limit, offset });
    if (holding) await new Promise<void>((resolve) => held.push(resolve));
    return { status: 'ok', data: body };
  };
  return {
    calls,
    fetch,
    hold: () => (holding = true),
    release: () => {
      holding = false;
      held.splice(0).forEach((r) => r());
    },
  };
}

const drilldownFor = (fetch: FetchExecutions) =>
  createCronDrilldown({ fetch, resolveAddress: async () => 'http://ds:9719', readToken: async () => 'tok' });

const many = (jobId: string, n: number) => Array.from({ length: n }, (_, i) => run(jobId, i));

describe('cron runs paging', () => {
  it('pages 45 runs in 20s, then refreshes what is loaded, at most 100', async () => {
    const svc = service({ a: many('a', 45), b: many('b', 130) });
    const d = drilldownFor(svc.fetch);
    d.select(job('a'));
    await flushPromises();
    expect([d.executions.value.length, d.exhausted.value]).toEqual([20, false]);
    await d.loadMore();
    await d.loadMore();
    expect([d.executions.value.length, d.exhausted.value]).toEqual([45, true]);
    await d.loadMore();
    await d.refresh();
    d.select(job('b'));
    await flushPromises();
    for (let i = 0; i < 6; i++) await d.loadMore();
    await d.refresh();
    expect(svc.calls.map((c) => [c.jobId, c.limit, c.offset])).toEqual([
      ['a', 20, 0], ['a', 20, 20], ['a', 20, 40], ['a', 45, 0],
      ['b', 20, 0], ['b', 20, 20], ['b', 20, 40], ['b', 20, 60], ['b', 20, 80], ['b', 20, 100], ['b', 20, 120],
      ['b', 100, 0],
    ]);
    expect(svc.calls[0]!.token).toBe('tok');
  });

  it.each<[string, CronExecution[], number, number, boolean]>([
    ['an empty page ends the history though the total promised more', many('a', 20), 50, 20, true],
    ['a page repeating loaded runs adds none of them twice', [...many('a', 20), ...many('a', 30).slice(10)], 40, 30, true],
  ])('%s', async (_name, runs, total, loaded, exhausted) => {
    const svc = service({ a: runs }, { a: total });
    const d = drilldownFor(svc.fetch);
    d.select(job('a'));
    await flushPromises();
    await d.loadMore();
    expect(d.executions.value.length).toBe(loaded);
    expect(new Set(d.executions.value.map((e) => e.id)).size).toBe(loaded);
    expect(d.exhausted.value).toBe(exhausted);
  });

  it('asks the next page after what the service handed over, repeats included', async () => {
    // Runs 10-19 come again at offsets 20-29 (new runs shifted the history).
    const runs = [...many('a', 20), ...many('a', 20).slice(10), ...many('a', 40).slice(20)];
    const svc = service({ a: runs });
    const d = drilldownFor(svc.fetch);
    d.select(job('a'));
    await flushPromises();
    await d.loadMore();
    await d.loadMore();
    await d.loadMore();
    await d.refresh();
    expect(svc.calls.map((c) => [c.limit, c.offset])).toEqual([[20, 0], [20, 20], [20, 40], [50, 0]]);
    expect([d.executions.value.length, d.exhausted.value]).toEqual([40, true]);
  });

  it('shows only the job chosen last when an earlier answer comes late', async () => {
    const svc = service({ a: many('a', 3), b: many('b', 2) });
    const d = drilldownFor(svc.fetch);
    svc.hold();
    d.select(job('a'));
    await flushPromises();
    svc.release();
    svc.hold();
    d.select(job('b'));
    d.select(job('b2'));
    const b = job('b');
    d.select(b);
    await flushPromises();
    svc.release();
    await flushPromises();
    expect(d.selectedJob.value).toEqual(b);
    expect(d.executions.value.map((e) => e.job_id)).toEqual(['b', 'b']);
    expect(d.loading.value).toBe(false);
  });

  it('asks nothing for a job without id', async () => {
    const svc = service({});
    const d = drilldownFor(svc.fetch);
    d.select(job(null));
    await flushPromises();
    expect(svc.calls).toEqual([]);
    expect(d.error.value).toBe('该任务缺少 job id，无法查询执行历史');
  });
});

describe('cron failure texts', () => {
  const failure = (kind: string, detail: string) => ({ kind, detail }) as DataServiceError;
  it.each<[string, DataServiceError | string | null, string]>([
    ['a network failure', failure('network', 'connection refused'), '[network] connection refused'],
    ['a failure without detail', failure('upstream', ' '), '[upstream] 数据服务未说明原因'],
    ['a failure without kind', failure('', ''), '[unknown] 数据服务未说明原因'],
    ['a bare text', 'bad arguments', '[unknown] bad arguments'],
    ['nothing at all', null, '[unknown] 数据服务未说明原因'],
  ])('reads %s as a sentence', (_name, error, text) => {
    expect(cronFailureText(error)).toBe(text);
  });

  it.each<[string, string, RegExp]>([
    ['a page of the wrong shape', '{"executions":[],"total":"3","limit":20,"offset":0}', /^cron 执行历史数据结构不匹配: data\.total/],
    ['text that is not JSON', '<html>', /JSON/],
  ])('fails on %s', async (_name, body, message) => {
    const d = drilldownFor(async () => ({ status: 'ok', data: body }));
    d.select(job('a'));
    await flushPromises();
    expect(d.error.value).toMatch(message);
  });
});

describe('CronRunsPanel', () => {
  async function panelWith(runs: CronExecution[], fetch?: FetchExecutions) {
    const d = drilldownFor(fetch ?? service({ a: runs }).fetch);
    d.select(job('a', { last_status: 'failed', last_error: '  授权码已过期\n请更新  ' }));
    const w = mount(CronRunsPanel, { props: { drilldown: d } });
    await flushPromises();
    return { w, d };
  }

  it('shows the header, the failure count and expands one long error at a time', async () => {
    const long = 'E'.repeat(200);
    const runs = [...many('a', 17), run('a', 90, 'failed', long), run('a', 91, 'failed', 'short'), run('a', 92, 'failed', null)];
    const { w } = await panelWith(runs);
    expect(w.find('.cron-runs-header__schedule').text()).toBe('每天 02:00');
    expect(w.find('.cron-runs-header__chip').text()).toBe('失败');
    expect(w.find('.cron-runs-header__error').text()).toBe('授权码已过期\n请更新');
    expect(w.text()).toContain('最近 20 次中失败 3 次');
    const buttons = w.findAll('button.cron-run__row');
    expect(buttons).toHaveLength(2);
    expect(w.find('.cron-run__error').text()).toBe(`${'E'.repeat(60)}…`);
    await buttons[0]!.trigger('click');
    expect(w.find('.cron-run__error-full').text()).toBe(long);
    await buttons[1]!.trigger('click');
    expect(w.findAll('.cron-run__error-full').map((e) => e.text())).toEqual(['short']);
    await buttons[1]!.trigger('click');
    expect(w.find('.cron-run__error-full').exists()).toBe(false);
    expect(w.find('.is-more').exists()).toBe(false);
  });

  it('shows an empty history without load-more, and a failure with retry', async () => {
    const { w } = await panelWith([]);
    expect(w.text()).toContain('尚未有执行记录');
    expect(w.find('.is-more').exists()).toBe(false);

    const answers: Awaited<ReturnType<FetchExecutions>>[] = [
      { status: 'error', error: { kind: 'network', detail: 'timeout' } as DataServiceError },
      { status: 'ok', data: JSON.stringify({ executions: many('a', 1), total: 1, limit: 20, offset: 0 }) },
    ];
    const failing = await panelWith([], async () => answers.shift()!);
    expect(failing.w.text()).toContain('无法加载执行历史');
    expect(failing.w.text()).toContain('[network] timeout');
    await failing.w.find('.cron-runs-list__button').trigger('click');
    await flushPromises();
    expect(failing.w.findAll('.cron-run')).toHaveLength(1);
  });
});
