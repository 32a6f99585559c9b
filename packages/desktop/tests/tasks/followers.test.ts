import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DataViewError } from '@/data/dataService';
import { hasTasksInFlight, resetInFlightForTests } from '@/data/inFlight';
import { createLeadEnrich, isRecentMining, mailtoUrl, readDecisionMakers } from '@/tasks/enrich';
import { createLeadProfiling, REUSED_INFLIGHT_NOTICE } from '@/tasks/leadProfiling';
import { backoffMs, createTaskProfilingStatus, PROFILING_TIMEOUT } from '@/tasks/profiling';
import { FakeService, notFound, reportRow, statusRecord, unreachable } from './fakeService';

const LOCAL = '/api/v1/profiling/local/p-1';
const STATUS = '/api/v1/profiling/status/p-1';
const REPORT = '/api/v1/profiling/report/p-1';
const none = { outcome: 'none', task_id: 'p-1', report_row: null, error_message: null };

let ds: FakeService;
beforeEach(() => {
  vi.useFakeTimers();
  resetInFlightForTests();
  ds = new FakeService();
});
afterEach(() => vi.useRealTimers());

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('background-check follower of the task panel', () => {
  it('ends at the local archive when it answers terminal, never reading the status', async () => {
    ds.on(LOCAL, { outcome: 'terminal', task_id: 'p-1', report_row: null, error_message: '本地存档：调查已中止' });
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    expect(f.phase.value).toEqual({ kind: 'failed', message: '本地存档：调查已中止', step: null, variant: 'task-failed' });
    expect(ds.paths()).toEqual([LOCAL]);
  });

  it.each([
    ['a local answer without a report', { outcome: 'local', task_id: 'p-1', report_row: null }, 'outcome=local 但 report_row 为 null'],
    ['an unknown outcome', { outcome: 'maybe', task_id: 'p-1' }, '背调本地存档结构不匹配: '],
  ])('shows %s as a retryable upstream error', async (_label, reply, text) => {
    ds.on(LOCAL, reply);
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    expect(f.phase.value).toMatchObject({ kind: 'error', errorKind: 'upstream', retryable: true });
    expect((f.phase.value as { detail: string }).detail).toContain(text);
  });

  it('falls through a 404 of the archive to the status, and a 404 there is a failed check with the detail', async () => {
    ds.on(LOCAL, notFound('archive gone')).on(STATUS, notFound('task p-1 not found'));
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    expect(ds.paths()).toEqual([LOCAL, STATUS]);
    expect(f.phase.value).toMatchObject({ kind: 'failed', message: 'task p-1 not found' });
  });

  it.each([
    [3, '排队中', '前方还有 3 个调查任务'],
    [0, '排队中', null],
  ])('shows a queued task at position %s', async (position, label, queue) => {
    ds.on(LOCAL, none).on(STATUS, statusRecord('queued', { queue_position: position }));
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    expect(f.phase.value).toEqual({ kind: 'running', display: { statusLabel: label, queueText: queue } });
    expect(f.rawStatus.value).toBe('queued');
  });

  it('polls every 2 s, backs off 4 s and 8 s after failures, and gives up at the third in a row', async () => {
    ds.on(LOCAL, none).on(STATUS, statusRecord('running'), unreachable(), unreachable(), unreachable());
    const f = createTaskProfilingStatus({ ds });
    const start = Date.now();
    await f.open('p-1');
    await vi.advanceTimersByTimeAsync(2000 + 4000 + 8000);
    const times = ds.calls.filter((c) => c.path === STATUS).map((c) => c.at - start);
    expect(times).toEqual([0, 2000, 6000, 14000]);
    expect(f.phase.value).toMatchObject({ kind: 'error', errorKind: 'unreachable' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ds.paths().filter((p) => p === STATUS)).toHaveLength(4);
  });

  it('resets the failure count after a good reply', async () => {
    ds.on(LOCAL, none).on(STATUS, statusRecord('running'), unreachable(), unreachable(), statusRecord('running'), unreachable(), statusRecord('running'));
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    await vi.advanceTimersByTimeAsync(2000 + 4000 + 8000 + 2000 + 4000);
    expect(f.phase.value.kind).toBe('running');
  });

  it.each([
    [1, 4000],
    [2, 8000],
    [7, 28000],
    [8, 30000],
    [20, 30000],
  ])('waits min(n × 4 s, 30 s) after %s failures', (n, ms) => {
    expect(backoffMs(n)).toBe(ms);
  });

  it('stops after 15 minutes with the time-out text, even while the service answers', async () => {
    ds.on(LOCAL, none).on(STATUS, statusRecord('running'));
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    await vi.advanceTimersByTimeAsync(15 * 60_000);
    expect(f.phase.value.kind).toBe('running');
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.phase.value).toEqual({ kind: 'error', errorKind: 'upstream', retryable: true, detail: PROFILING_TIMEOUT });
    const count = ds.paths().length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ds.paths()).toHaveLength(count);
  });

  it('keeps the spinner while a completed check has no report yet, then shows it', async () => {
    ds.on(LOCAL, none)
      .on(STATUS, statusRecord('completed'))
      .on(REPORT, { outcome: 'not_ready', status: 'running', task_id: 'p-1' }, { outcome: 'persisted', report_row: reportRow() });
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    expect(f.phase.value).toEqual({ kind: 'running', display: { statusLabel: '调查进行中', queueText: null } });
    await vi.advanceTimersByTimeAsync(2000);
    expect(f.phase.value).toMatchObject({ kind: 'completed', row: { company_name: 'Acme Pumps' } });
  });

  it('stores the re-run parameters and failure kind of a failed check; a cancelled one is its own variant', async () => {
    ds.on(LOCAL, none).on(STATUS, statusRecord('failed', { company_name: '', depth: null, failure_kind: 'config', error_step: 'web_research' }));
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    expect(f.phase.value).toEqual({ kind: 'failed', message: '背调任务未完成（服务端未返回失败详情）', step: 'web_research', variant: 'task-failed' });
    expect(f.failureKind.value).toBe('config');
    expect(f.rerunParams.value).toEqual({ company_name: '', country: null, website: null, depth: null });
    ds.on(STATUS, statusRecord('cancelled', { error_message: '任务在排队中被取消' }));
    await f.recheck();
    expect(f.phase.value).toMatchObject({ variant: 'cancelled', message: '任务在排队中被取消' });
    expect(ds.paths().filter((p) => p === LOCAL)).toHaveLength(1);
  });

  it('drops the answers of a task switched away from mid-poll', async () => {
    const OTHER = '/api/v1/profiling/status/p-2';
    ds.on(LOCAL, none)
      .on('/api/v1/profiling/local/p-2', { ...none, task_id: 'p-2' })
      .on(STATUS, statusRecord('running'), statusRecord('completed'))
      .on(REPORT, { outcome: 'persisted', report_row: reportRow() })
      .on(OTHER, statusRecord('queued', { task_id: 'p-2', queue_position: 2 }));
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    ds.hold(STATUS);
    await vi.advanceTimersByTimeAsync(2000);
    await f.open('p-2');
    ds.release(STATUS);
    await settle();
    expect(f.phase.value).toEqual({ kind: 'running', display: { statusLabel: '排队中', queueText: '前方还有 2 个调查任务' } });
    expect(ds.paths()).not.toContain(REPORT);
  });

  it('stops polling once disposed', async () => {
    ds.on(LOCAL, none).on(STATUS, statusRecord('running'));
    const f = createTaskProfilingStatus({ ds });
    await f.open('p-1');
    f.dispose();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ds.paths()).toEqual([LOCAL, STATUS]);
  });
});

const STATE = '/api/v1/leads/c-1/profiling';
const RUN = '/api/v1/profiling/run';

describe('lead profiling section composable', () => {
  const opened = async (state: unknown) => {
    ds.on(STATE, state);
    const p = createLeadProfiling({ ds });
    await p.open('c-1', { companyName: 'Acme Pumps', website: null });
    return p;
  };

  it('shows a 404 of the state as an error, not as idle', async () => {
    const p = await opened(notFound('lead c-1 not found'));
    expect(p.phase.value).toMatchObject({ kind: 'error', errorKind: 'not-found' });
  });

  it('shows a reused report without polling', async () => {
    const p = await opened({ company_id: 'c-1', report_row: null, inflight: null });
    ds.on(RUN, { outcome: 'reused', report_row: reportRow() });
    await p.submit('standard');
    expect(p.phase.value).toMatchObject({ kind: 'report', reused: true });
    expect(p.reusedHint.value).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ds.paths()).toEqual([STATE, RUN]);
  });

  it('names a check attached to a same-name company and follows it to its report', async () => {
    const p = await opened({ company_id: 'c-1', report_row: null, inflight: null });
    ds.on(RUN, { outcome: 'submitted', task_id: 'p-1', queue_position: 2, reused: true })
      .on(STATUS, statusRecord('completed'))
      .on(REPORT, { outcome: 'gone_local', report_row: reportRow() });
    await p.submit('deep');
    expect(p.reusedNotice()).toBe(REUSED_INFLIGHT_NOTICE);
    // Just submitted, it waits its turn.
    expect(p.runDisplay.value).toEqual({ statusLabel: '排队中', queueText: '前方还有 2 个调查任务' });
    expect(hasTasksInFlight()).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(p.phase.value).toMatchObject({ kind: 'report', reused: false });
  });

  it('moves the shown status forward only, whatever order the polls read', async () => {
    const p = await opened({ company_id: 'c-1', report_row: null, inflight: null });
    ds.on(RUN, { outcome: 'submitted', task_id: 'p-1', queue_position: 1, reused: false }).on(
      STATUS,
      statusRecord('accepted'),
      statusRecord('queued'),
      statusRecord('running'),
      statusRecord('accepted'),
    );
    await p.submit('standard');
    const seen = [p.runDisplay.value!.statusLabel];
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(2000);
      seen.push(p.runDisplay.value!.statusLabel);
    }
    expect(seen).toEqual(['排队中', '已受理，即将开始', '已受理，即将开始', '调查进行中', '调查进行中']);
  });

  it.each([
    ['trimmed texts, empty ones kept', { name: ' Acme GmbH ', registrationNumber: '', address: '  ' }, { name: 'Acme GmbH', registration_number: '', address: '' }],
    ['no hint for a blank name', { name: '  ', registrationNumber: 'R1', address: 'x' }, undefined],
  ])('sends the entity hint with %s', async (_label, hint, expected) => {
    const p = await opened({ company_id: 'c-1', report_row: reportRow(), inflight: null });
    ds.on(RUN, { outcome: 'inflight', task_id: 'p-1' }).on(STATUS, statusRecord('running'));
    await p.submit('standard', true, hint);
    const body = ds.calls.find((c) => c.path === RUN)?.body as Record<string, unknown>;
    expect(body).toMatchObject({ company_name: 'Acme Pumps', company_id: 'c-1', website: null, depth: 'standard', force: true });
    expect(body.entity_hint).toEqual(expected);
  });

  it('reads the state again after a failed run before it offers a retry, and never re-sends by itself', async () => {
    const p = await opened({ company_id: 'c-1', report_row: null, inflight: null });
    ds.on(RUN, new DataViewError('upstream', true, 'HTTP 502'));
    ds.on(STATE, { company_id: 'c-1', report_row: null, inflight: { task_id: 'p-1', status: 'accepted', queue_position: null } });
    ds.on(STATUS, statusRecord('running'));
    await p.submit('quick');
    expect(p.phase.value.kind).toBe('running');
    expect(p.runDisplay.value?.statusLabel).toBe('已受理，即将开始');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ds.paths('POST')).toEqual([RUN]);
  });

  it('offers the retry of the run only when nothing is running for the company', async () => {
    const p = await opened({ company_id: 'c-1', report_row: null, inflight: null });
    ds.on(RUN, new DataViewError('upstream', true, 'HTTP 502'), { outcome: 'inflight', task_id: 'p-1' });
    ds.on(STATUS, statusRecord('running'));
    await p.submit('quick');
    expect(p.phase.value).toMatchObject({ kind: 'error', detail: 'HTTP 502' });
    await p.retryError();
    expect(ds.paths('POST')).toEqual([RUN, RUN]);
    expect(p.phase.value.kind).toBe('running');
  });

  it('gives a terminal failure of the run as a failed card', async () => {
    const p = await opened({ company_id: 'c-1', report_row: null, inflight: null });
    ds.on(RUN, new DataViewError('upstream', false, '该线索已被拒绝或忽略，无法发起背调'));
    await p.submit('standard');
    expect(p.phase.value).toMatchObject({ kind: 'failed', message: '该线索已被拒绝或忽略，无法发起背调' });
  });
});

const E_STATE = '/api/v1/leads/c-1/enrich';
const E_RUN = '/api/v1/leads/enrich/run';
const E_STATUS = '/api/v1/leads/enrich/status/e-1';
const E_RESULT = '/api/v1/leads/enrich/result/e-1';
const E_LOCAL = '/api/v1/leads/enrich/local/e-1';
const fields = (extra: Record<string, unknown> = {}) => ({
  email: 'buy@acme.example', is_role_address: false, linkedin: null, key_decision_maker: null, decision_maker_email: null,
  decision_maker_priority: null, decision_makers: null, contact_credibility_score: 72, contact_credibility_tier: 'B',
  website: null, contact_mined_at: '2026-03-01T00:00:00Z', ...extra,
});
const eStatus = (status: string, extra: Record<string, unknown> = {}) => ({ task_id: 'e-1', status, error_step: null, ...extra });

describe('contact mining composable', () => {
  const opened = async (state: unknown) => {
    ds.on(E_STATE, state);
    const e = createLeadEnrich({ ds });
    await e.open('c-1', { companyName: 'Acme', website: null });
    return e;
  };

  it('treats a 404 of the state as nothing mined, and a state with neither task nor fields as a contract fault', async () => {
    expect((await opened(notFound())).phase.value.kind).toBe('idle');
    const e = await opened({ company_id: 'c-1', contact_fields: null, inflight: null });
    expect(e.phase.value).toMatchObject({ kind: 'error', detail: '挖掘状态数据结构不匹配: contact_fields 为 null' });
  });

  it('follows a running task at once; "completed" is not success, "done" is', async () => {
    ds.on(E_STATUS, eStatus('completed'), eStatus('done')).on(E_RESULT, { outcome: 'persisted', company_id: 'c-1', contact_fields: fields() });
    const e = await opened({ company_id: 'c-1', contact_fields: null, inflight: { task_id: 'e-1', status: 'queued', queue_position: 4 } });
    expect(e.runDisplay.value).toEqual({ statusLabel: '排队中', queueText: '前方还有 4 个挖掘任务' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(e.phase.value.kind).toBe('running');
    expect(e.runDisplay.value?.statusLabel).toBe('挖掘进行中');
    await vi.advanceTimersByTimeAsync(2000);
    expect(e.phase.value).toMatchObject({ kind: 'mined', reused: false });
  });

  it('shows a reused result without polling', async () => {
    const e = await opened(notFound());
    ds.on(E_RUN, { outcome: 'reused', contact_fields: fields() });
    await e.submit();
    expect(e.phase.value).toMatchObject({ kind: 'mined', reused: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ds.paths()).toEqual([E_STATE, E_RUN]);
  });

  it.each([
    ['the local answer settles nothing', { outcome: 'none', task_id: 'e-1', company_id: 'c-1', contact_fields: null }, { kind: 'failed', message: '挖掘记录不可用（不存在或无权访问）' }],
    ['the local answer has the fields', { outcome: 'local', task_id: 'e-1', company_id: 'c-1', contact_fields: fields(), error_message: null }, { kind: 'mined' }],
    ['the local answer is terminal', { outcome: 'terminal', task_id: 'e-1', company_id: 'c-1', contact_fields: null, error_message: '本地：已取消' }, { kind: 'failed', message: '本地：已取消' }],
    ['the local path is gone too', notFound(), { kind: 'failed', message: '挖掘记录不可用（不存在或无权访问）' }],
  ])('asks the local answer when the task is gone: %s', async (_label, local, expected) => {
    ds.on(E_STATUS, notFound()).on(E_LOCAL, local);
    const e = await opened({ company_id: 'c-1', contact_fields: null, inflight: { task_id: 'e-1', status: 'running', queue_position: null } });
    await vi.advanceTimersByTimeAsync(2000);
    expect(e.phase.value).toMatchObject(expected);
  });

  it('ends a cancelled task as cancelled instead of following it as running', async () => {
    ds.on(E_STATUS, eStatus('cancelled'));
    const e = await opened({ company_id: 'c-1', contact_fields: null, inflight: { task_id: 'e-1', status: 'queued', queue_position: null } });
    await vi.advanceTimersByTimeAsync(2000);
    expect(e.phase.value).toEqual({ kind: 'failed', message: '该任务在排队中被取消，未开始执行，也不会计费', step: null, cancelled: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ds.calls.filter((c) => c.path === E_STATUS)).toHaveLength(1);
  });

  it('backs off after failures and stops at the third', async () => {
    ds.on(E_STATUS, unreachable());
    const e = await opened({ company_id: 'c-1', contact_fields: null, inflight: { task_id: 'e-1', status: 'running', queue_position: null } });
    const start = Date.now();
    await vi.advanceTimersByTimeAsync(2000 + 4000 + 8000 + 30_000);
    expect(ds.calls.filter((c) => c.path === E_STATUS).map((c) => c.at - start)).toEqual([2000, 6000, 14000]);
    expect(e.phase.value.kind).toBe('error');
  });

  it('reads the state again after a failed run and follows a task that did start', async () => {
    const e = await opened(notFound());
    ds.on(E_RUN, new DataViewError('unreachable', true, 'timed out'));
    ds.on(E_STATE, { company_id: 'c-1', contact_fields: null, inflight: { task_id: 'e-1', status: 'queued', queue_position: 1 } });
    ds.on(E_STATUS, eStatus('running'));
    await e.submit(true);
    expect(e.phase.value.kind).toBe('running');
    expect(ds.paths('POST')).toEqual([E_RUN]);
    expect(ds.calls.find((c) => c.path === E_RUN)?.body).toEqual({ company_id: 'c-1', force: true });
  });
});

describe('a failed run whose re-read of the lead answers 404', () => {
  it.each([
    ['mining: no record means nothing started, so the retry sends the run again', 'enrich', [E_RUN, E_RUN]],
    ['background check: the retry reads the state again and sends nothing', 'profiling', [RUN]],
  ] as const)('%s', async (_label, kind, posts) => {
    const state = kind === 'enrich' ? E_STATE : STATE;
    ds.on(state, kind === 'enrich' ? notFound() : { company_id: 'c-1', report_row: null, inflight: null });
    const task = kind === 'enrich' ? createLeadEnrich({ ds }) : createLeadProfiling({ ds });
    await task.open('c-1', { companyName: 'Acme', website: null });
    expect(task.phase.value.kind).toBe('idle');
    ds.on(kind === 'enrich' ? E_RUN : RUN, new DataViewError('upstream', true, 'HTTP 502')).on(state, notFound());
    await (kind === 'enrich' ? (task as ReturnType<typeof createLeadEnrich>).submit() : (task as ReturnType<typeof createLeadProfiling>).submit('quick'));
    expect(task.phase.value).toMatchObject({ kind: 'error', detail: 'HTTP 502' });
    await task.retryError();
    expect(ds.paths('POST')).toEqual(posts);
  });
});

describe('contact fields', () => {
  const day = 86_400_000;
  const now = Date.parse('2026-04-01T00:00:00Z');
  it.each([
    [29 * day, true],
    [30 * day, true],
    [30 * day + 1, false],
    [31 * day, false],
  ])('a result mined %s ms ago is recent: %s', (age, recent) => {
    expect(isRecentMining(new Date(now - age).toISOString(), now)).toBe(recent);
  });

  it('is not recent without a parseable time', () => {
    expect(isRecentMining(null, now)).toBe(false);
    expect(isRecentMining('soon', now)).toBe(false);
  });

  it('reads decision makers leniently', () => {
    const makers = readDecisionMakers([
      { name: 'Anna', title: 'Buyer', influence_grade: 'A', email: 'a@x.example' },
      { title: 'Head of Purchasing' },
      { name: '', title: '' },
      'Bob',
      { name: 42 },
    ]);
    expect(makers.map((m) => [m.displayName, m.grade, m.confidence])).toEqual([
      ['Anna — Buyer', 'A', 'medium'],
      ['Head of Purchasing', 'B', 'medium'],
      ['42', 'B', 'medium'],
    ]);
  });

  it.each([
    ['buy@acme.example', 'mailto:buy@acme.example'],
    ['x@y.example?cc=evil@z.example', 'mailto:x@y.example%3Fcc%3Devil@z.example'],
    ['a b@c.example&subject=hi', 'mailto:a%20b@c.example%26subject%3Dhi'],
  ])('encodes %s into its mailto URL', (address, url) => {
    expect(mailtoUrl(address)).toBe(url);
  });
});
