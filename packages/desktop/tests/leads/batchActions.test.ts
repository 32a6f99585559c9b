import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, it, vi } from 'vitest';
import LeadTouchTimeline from '@/leads/components/drilldown/LeadTouchTimeline.vue';
import {
  enrichStateText,
  ignorableIds,
  ignoreDialogTexts,
  MALFORMED_LAUNCH,
  profilingSummaryLines,
  runBatchIgnore,
  skipNotice,
  splitLaunchTargets,
  useBulkEnrich,
  useBulkProfiling,
} from '@/leads/batchActions';
import { hasTasksInFlight } from '@/data/inFlight';
import { FakeService, notFound, unreachable } from '../tasks/fakeService';
import { CommandFailure } from '../fakeFramework';
import { installLeadsFake, leadRow } from './harness';

const targets = (...ids: string[]) => ids.map((id) => ({ company_id: id, company_name: `Co ${id}` }));

describe('bulk background checks', () => {
  it('counts each outcome, lists failures and sends one request per company in order', async () => {
    installLeadsFake();
    const ds = new FakeService().on(
      '/api/v1/profiling/run',
      { outcome: 'reused', report_row: {} },
      { outcome: 'inflight', task_id: 'p-2' },
      { outcome: 'submitted', task_id: 'p-3', queue_position: 1, reused: true },
      { status: 'ok' },
      unreachable('connection refused'),
    );
    const bulk = useBulkProfiling({ ds });
    await bulk.run(targets('a', 'b', 'c', 'd', 'e'), 'deep');
    expect(ds.calls.map((c) => (c.body as { company_id: string }).company_id)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(ds.calls[0]!.body).toEqual({ company_name: 'Co a', company_id: 'a', website: null, depth: 'deep', force: false });
    const sum = bulk.summary.value!;
    expect(profilingSummaryLines(sum)).toEqual([
      '背调发起完成：已提交 1 · 复用 1（7 天内存档） · 在跑 1 · 失败 2',
      '（共 5 条；各自进度在任务板跟进）',
      '其中 1 条与在跑的同名任务合并，复用其进度（未重复发起）。',
    ]);
    expect(sum.failed.map((f) => f.detail)).toEqual([MALFORMED_LAUNCH, '连接不上数据服务：请确认数据服务已启动、地址填写正确且网络通畅，然后重试。（详情：connection refused）']);
    expect(hasTasksInFlight()).toBe(true);
  });

  it('stops after the request in flight once disposed and shows no summary', async () => {
    installLeadsFake();
    const ds = new FakeService().on('/api/v1/profiling/run', { outcome: 'inflight', task_id: 'p' }).hold('/api/v1/profiling/run');
    const bulk = useBulkProfiling({ ds });
    const run = bulk.run(targets(...Array.from({ length: 50 }, (_, i) => `c${i}`)), 'standard');
    await flushPromises();
    expect(bulk.progress.value).toEqual({ index: 1, total: 50 });
    bulk.dispose();
    ds.release('/api/v1/profiling/run');
    await run;
    expect(ds.calls).toHaveLength(1);
    expect(bulk.summary.value).toBeNull();
    expect(bulk.running.value).toBe(false);
  });

  it('never sends a failed launch again', async () => {
    const fake = installLeadsFake();
    let posts = 0;
    fake.onCommand('post_data_service', () => {
      posts++;
      throw new CommandFailure({ kind: 'network', detail: 'connection reset by peer' });
    });
    const bulk = useBulkProfiling();
    await bulk.run(targets('a'), 'quick');
    expect(bulk.summary.value?.failed).toHaveLength(1);
    expect(posts).toBe(1);
  });
});

describe('targets a charged launch must leave out', () => {
  it.each([
    ['an untouched row', { row: leadRow('a') }, undefined, null],
    ['a row waiting for review', { row: leadRow('a', { status: 'needs_review', needs_review: true }) }, undefined, null],
    ['a rejected row', { row: leadRow('a', { status: 'rejected' }) }, undefined, '已拒绝'],
    ['an ignored row', { row: leadRow('a', { status: 'ignored', ignore_reason: 'other' }) }, undefined, '已忽略'],
    ['a row with an ignore reason but another status', { row: leadRow('a', { ignore_reason: 'non_buyer' }) }, undefined, '已忽略'],
    ['an unsubscribed row (the drill-down allows it too)', { row: leadRow('a', { status: 'suppressed' }) }, undefined, null],
    ['off the page, snapshot rejected', {}, 'rejected', '已拒绝'],
    ['off the page, snapshot ignored', {}, 'ignored', '已忽略'],
    ['off the page, no snapshot status', {}, undefined, null],
    ['the page row wins over an older snapshot', { row: leadRow('a') }, 'rejected', null],
  ])('%s', (_name, extra, snapshot, reason) => {
    const { launch, skipped } = splitLaunchTargets([{ company_id: 'a', company_name: 'Co a', ...extra }], () => snapshot);
    expect(skipped.map((s) => s.reason)).toEqual(reason ? [reason] : []);
    expect(launch).toHaveLength(reason ? 0 : 1);
  });

  it('says how many it skips and why, and the summaries list them', async () => {
    installLeadsFake();
    const { launch, skipped } = splitLaunchTargets(
      [
        { company_id: 'r', company_name: 'Rej', row: leadRow('r', { status: 'rejected' }) },
        { company_id: 'ok', company_name: 'Fine', row: leadRow('ok') },
        { company_id: 'i', company_name: 'Ign', row: leadRow('i', { status: 'ignored' }) },
        { company_id: 'i2', company_name: 'Ign2' },
      ],
      (id) => (id === 'i2' ? 'ignored' : undefined),
    );
    expect(launch.map((t) => t.company_id)).toEqual(['ok']);
    expect(skipNotice(skipped, '背调')).toBe('将跳过 3 条（已拒绝 1 条、已忽略 2 条）：已拒绝或已忽略的线索不能发起背调，不发送、不计费。');
    expect(skipNotice([], '挖掘')).toBeNull();
    const ds = new FakeService().on('/api/v1/profiling/run', { outcome: 'submitted', task_id: 'p-1', queue_position: 0 });
    const bulk = useBulkProfiling({ ds });
    await bulk.run(launch, 'quick', skipped);
    expect(ds.calls.map((c) => (c.body as { company_id: string }).company_id)).toEqual(['ok']);
    expect(profilingSummaryLines(bulk.summary.value!).at(-1)).toBe('已跳过 3 条（未发起、不计费）');
    expect(bulk.summary.value!.skipped.map((s) => s.company_name)).toEqual(['Rej', 'Ign', 'Ign2']);
  });
});

describe('bulk contact mining', () => {
  it('sets a state per target and reconciles them on refresh', async () => {
    installLeadsFake();
    const ds = new FakeService()
      .on('/api/v1/leads/enrich/run', { outcome: 'reused', contact_fields: {} }, { outcome: 'submitted', task_id: 'e-2' }, { task_id: 'e-3' })
      .on('/api/v1/leads/a/enrich', { company_id: 'a', contact_fields: null, inflight: { task_id: 'e', status: 'running' } })
      .on('/api/v1/leads/b/enrich', notFound())
      .on('/api/v1/leads/c/enrich', { company_id: 'c', contact_fields: null, inflight: null });
    const bulk = useBulkEnrich({ ds });
    await bulk.run(targets('a', 'b', 'c'));
    expect(bulk.statuses.value.map((s) => enrichStateText(s.state))).toEqual(['已挖', '在跑', `失败：${MALFORMED_LAUNCH}`]);
    expect(bulk.summary.value).toMatchObject({ total: 3, submitted: 1, reused: 1, inflight: 0 });
    await bulk.refresh();
    expect(bulk.statuses.value.map((s) => enrichStateText(s.state))).toEqual([
      '在跑',
      '未挖',
      '失败：挖掘状态数据结构不匹配: contact_fields 为 null',
    ]);
  });

  it('refuses a refresh before anything was launched', async () => {
    installLeadsFake();
    const ds = new FakeService();
    const bulk = useBulkEnrich({ ds });
    await bulk.refresh();
    expect(ds.calls).toHaveLength(0);
  });
});

describe('batch ignore', () => {
  it('works on the ignorable entries only, by the snapshot status', async () => {
    const status: Record<string, string> = { a: 'untouched', b: 'sent', c: 'needs_review', d: 'sent', e: 'untouched' };
    const ids = ignorableIds(Object.keys(status), (id) => status[id]);
    expect(ids).toEqual(['a', 'c', 'e']);
    expect(ignoreDialogTexts(ids.length).title).toBe('忽略 3 条线索？');
    const ignore = vi.fn(async ({ company_id }: { company_id: string }) => (company_id === 'c' ? { ok: false as const, error: 'x' } : { ok: true as const }));
    const result = await runBatchIgnore(ids, 'non_buyer', ignore);
    expect(ignore.mock.calls.map((c) => c[0].company_id)).toEqual(['a', 'c', 'e']);
    expect(result).toEqual({ ignored: ['a', 'e'], note: '已忽略 2 条，1 条未生效（已发送/序列中/不存在）', kind: 'warn' });
    expect((await runBatchIgnore(['a'], 'non_buyer', ignore)).note).toBe('已忽略 1 条并移出待发清单');
  });
});

describe('touch timeline', () => {
  it('drops the answer for a company the user has left and shows mail bodies as text', async () => {
    const fake = installLeadsFake();
    const pending: ((v: string) => void)[] = [];
    fake.onCommand('get_data_service_raw', (args) => {
      const path = String((args as { path: string }).path);
      const company = /company_id=([^&]+)/.exec(path)?.[1];
      const body = path.includes('/outbox')
        ? { outbox: [{ id: 1, message_id: null, lead_id: company, company_name: '', from_email: '', to_email: '', subject: `to ${company}`, template: null, template_display_name: null, sent_at: '2026-12-01T08:00:00Z', body_text: '<img src=x onerror=alert(1)>' }], total: 1, limit: 100, offset: 0 }
        : { replies: [], total: 0, limit: 100 };
      if (company === 'old') return new Promise<string>((resolve) => pending.push(() => resolve(JSON.stringify(body))));
      return JSON.stringify(body);
    });
    const w = mount(LeadTouchTimeline, { props: { companyId: 'old' } });
    await flushPromises();
    await w.setProps({ companyId: 'new' });
    await flushPromises();
    for (const go of pending) go('');
    await flushPromises();
    expect(w.text()).toContain('to new');
    expect(w.text()).not.toContain('to old');
    expect(w.find('img').exists()).toBe(false);
    expect(w.text()).toContain('<img src=x onerror=alert(1)>');
    expect(fake.callsOf('get_data_service_raw').map((c) => c.path)).toContain('/api/v1/mail/outbox?company_id=new&offset=0&limit=100');
  });

  it('hides the block when the company has neither mails nor replies', async () => {
    const fake = installLeadsFake();
    fake.onCommand('get_data_service_raw', (args) =>
      JSON.stringify(String((args as { path: string }).path).includes('/outbox') ? { outbox: [], total: 0, limit: 100, offset: 0 } : { replies: [], total: 0, limit: 100 }),
    );
    const w = mount(LeadTouchTimeline, { props: { companyId: 'c-1' } });
    await flushPromises();
    expect(w.find('[data-testid="touch-timeline"]').exists()).toBe(false);
  });
});
