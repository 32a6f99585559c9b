import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, type EffectScope } from 'vue';
import { DataViewError } from '@/data/dataService';
import { draftFailureOf, useEnrollPreview, type EnrollRequests } from '@/mail/enrollPreview';
import type { PreviewMessage, PreviewStatus, ProductLinePlan } from '@/mail/requests';

const plan: ProductLinePlan = {
  product_lines: [
    { product_line_id: 'pl-a', name: 'Lathes' },
    { product_line_id: 'pl-b', name: 'Lasers' },
  ],
  groups: [
    { source_product: 'lathe', task_ids: ['t1'], lead_ids: ['c1'], lead_count: 1, product_line_id: 'pl-a', product_line_name: 'Lathes', resolution: 'task', reason: null },
    { source_product: 'laser', task_ids: ['t2'], lead_ids: ['c2'], lead_count: 1, product_line_id: 'pl-b', product_line_name: 'Lasers', resolution: 'task', reason: null },
  ],
  unknown_lead_count: 0,
  ready: true,
};

const msg = (lead: string, step: number, extra: Partial<PreviewMessage> = {}): PreviewMessage => ({
  lead_id: lead,
  company_id: lead,
  company_name: lead,
  step,
  subject: `S ${lead}:${step}`,
  body: `B ${lead}:${step}`,
  footer: '',
  product_line_id: '',
  product_line_name: '',
  ai_snippet: '',
  target_language: 'en',
  ...extra,
});

function status(token: string, kind: PreviewStatus['status'], messages: PreviewMessage[] = [], extra: Partial<PreviewStatus> = {}): PreviewStatus {
  return {
    preview_token: token,
    status: kind,
    sequence_id: 'standard-4step',
    payload_revision: 1,
    expires_at: null,
    allow_recontact: false,
    sequence_name: '',
    llm_configured: true,
    ai_generated: 0,
    quota: { today_sent: 0, daily_cap: 0, warmup_cap: 0 },
    excluded: {} as PreviewStatus['excluded'],
    excluded_leads: {} as PreviewStatus['excluded_leads'],
    messages,
    compliance_warnings: [],
    footer: '',
    ...extra,
  };
}

const fourMessages = () => [msg('c1', 1), msg('c1', 2), msg('c2', 1), msg('c2', 2)];

let scope: EffectScope;
let requests: { [K in keyof EnrollRequests]: ReturnType<typeof vi.fn> };
let tokens: number;
/** What each poll of a token answers; the last entry repeats. */
let answers: Record<string, PreviewStatus[]>;

beforeEach(() => {
  vi.useFakeTimers();
  scope = effectScope();
  tokens = 0;
  answers = {};
  requests = {
    startPreview: vi.fn(async () => ({ preview_token: `pv${++tokens}` })),
    pollPreview: vi.fn(async (token: string) => {
      const list = answers[token] ?? [status(token, 'running')];
      return structuredClone(list.length > 1 ? list.shift()! : list[0]!);
    }),
    savePreviewEdits: vi.fn(async (_token: string, overrides: { lead_id: string; step: number; subject: string; body: string }[], revision: number) => ({
      updated: overrides.length,
      payload_revision: revision + 1,
      messages: overrides.map((o) => ({ ...o, footer: 'F' })),
    })),
    enroll: vi.fn(async (token: string) => ({ preview_token: token, sequence_id: 'standard-4step', enrolled: 2, first_batch_sent: 2, queued: 0, skipped: 0, failed: 0 })),
    saveTaskProductLines: vi.fn(async (taskIds: string[], id: string) => ({ task_ids: taskIds, product_line_id: id, product_line_name: 'x' })),
  };
});
afterEach(() => {
  scope.stop();
  vi.useRealTimers();
});

function flow(leads = ['c1', 'c2']) {
  const f = scope.run(() => useEnrollPreview(leads, requests as unknown as EnrollRequests))!;
  f.chooseSequence('standard-4step', { title: '标准节奏', description: '', totalSteps: 2, rhythm: '' } as never);
  f.setPlan(plan);
  f.setProductLoading(false);
  return f;
}

function withFlow(change: (f: ReturnType<typeof flow>) => void) {
  const f = flow();
  change(f);
  return f;
}

async function ready(f: ReturnType<typeof flow>, messages = fourMessages()) {
  const next = `pv${tokens + 1}`;
  answers[next] = [status(next, 'completed', messages)];
  expect(await f.start()).toEqual({ ok: true });
  await vi.advanceTimersByTimeAsync(0);
  expect(f.phase).toBe('ready');
}

describe('start', () => {
  it.each([
    ['empty-basket', () => flow([])],
    ['no-sequence', () => scope.run(() => useEnrollPreview(['c1'], requests as unknown as EnrollRequests))!],
    ['product-unavailable', () => withFlow((f) => f.setProductError('bad'))],
    ['no-plan', () => scope.run(() => { const f = useEnrollPreview(['c1'], requests as unknown as EnrollRequests); f.chooseSequence('s', null); return f; })!],
    ['unresolved-product', () => withFlow((f) => f.setPlan({ ...plan, ready: false }))],
  ])('refuses with %s and changes nothing', async (reason, make) => {
    const f = make();
    expect(await f.start()).toEqual({ ok: false, reason });
    expect([f.phase, f.step]).toEqual(['config', 1]);
    expect(requests.startPreview).not.toHaveBeenCalled();
  });

  it('sends the mapping with wizard-only overrides and no option flags', async () => {
    const f = flow();
    f.setGroupProductLine(plan.groups[0]!, 'pl-b');
    f.setGroupProductLine(plan.groups[1]!, 'pl-unknown');
    await f.start();
    expect(requests.startPreview).toHaveBeenCalledWith({
      lead_ids: ['c1', 'c2'],
      sequence_id: 'standard-4step',
      product_line_by_task_id: { t1: 'pl-b', t2: 'pl-b' },
      allow_recontact: false,
      allow_role_address: false,
    });
  });

  it('lets only the second of two quick starts poll', async () => {
    const f = flow();
    const first = f.start();
    const second = f.start();
    expect(await first).toEqual({ ok: false, reason: 'cancelled' });
    expect(await second).toEqual({ ok: true });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(new Set(requests.pollPreview.mock.calls.map((c) => c[0]))).toEqual(new Set(['pv2']));
  });
});

describe('polling', () => {
  it('polls every 1.6 s, then every 30 s after five minutes with the notice and a stopped clock', async () => {
    const f = flow();
    await f.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests.pollPreview).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1_600);
    expect(requests.pollPreview).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(f.pollNotice).toBe('后台仍在生成。你可以继续等待，或稍后返回；预览不会自动入列。');
    const polls = requests.pollPreview.mock.calls.length;
    expect(polls).toBeGreaterThan(180);
    const seconds = f.elapsedSeconds;
    expect(seconds).toBeGreaterThanOrEqual(300);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(requests.pollPreview).toHaveBeenCalledTimes(polls);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(requests.pollPreview).toHaveBeenCalledTimes(polls + 1);
    expect(f.elapsedSeconds).toBe(seconds);
    answers.pv1 = [status('pv1', 'completed', fourMessages())];
    await vi.advanceTimersByTimeAsync(30_000);
    expect(f.phase).toBe('ready');
    expect(f.pollNotice).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(requests.pollPreview).toHaveBeenCalledTimes(polls + 2);
  });

  it.each([
    ['a failed status with details', status('pv1', 'failed', [], { error: 'boom', error_code: 'language_violation', error_source: 'lead', lead_id: 'c2', step: 2, field_key: '' }), 'boom', { error_code: 'language_violation', error_source: 'lead', lead_id: 'c2', step: 2 }],
    ['a failed status without details', status('pv1', 'failed'), '渲染失败（无详情）', null],
  ])('ends on %s', async (_name, answer, error, problem) => {
    answers.pv1 = [answer];
    const f = flow();
    await f.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect([f.phase, f.pollError, f.errorProblem]).toEqual(['failed', error, problem]);
    expect(requests.pollPreview).toHaveBeenCalledTimes(1);
  });

  it('asks again after a passing outage of a poll, and gives up only after the read retries', async () => {
    const f = flow();
    answers.pv1 = [status('pv1', 'running'), status('pv1', 'completed', fourMessages())];
    const outage = () => new DataViewError('upstream', true, 'HTTP 503 Service Unavailable');
    requests.pollPreview.mockRejectedValueOnce(outage());
    await f.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.phase).toBe('previewing');
    await vi.advanceTimersByTimeAsync(400 + 1_600);
    expect([f.phase, f.pollError]).toEqual(['ready', null]);

    const g = flow();
    requests.pollPreview.mockRejectedValue(outage());
    await g.start();
    await vi.advanceTimersByTimeAsync(400 + 1_200 + 3_600);
    expect([g.phase, g.pollError]).toEqual(['failed', '[upstream] HTTP 503 Service Unavailable']);
    expect(requests.pollPreview.mock.calls.filter(([t]) => t === 'pv2')).toHaveLength(4);
  });

  it('reads an expired preview as an interrupted session and stops', async () => {
    requests.pollPreview.mockRejectedValueOnce(new DataViewError('not-found', false, 'gone'));
    const f = flow();
    await f.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect([f.phase, f.pollError]).toEqual(['failed', '预览会话已中断，请重新生成。']);
    expect(requests.pollPreview).toHaveBeenCalledTimes(1);
  });

  it('stops polling when going back to the choices or when the scope ends', async () => {
    const f = flow();
    await f.start();
    await vi.advanceTimersByTimeAsync(0);
    f.backToConfig();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(requests.pollPreview).toHaveBeenCalledTimes(1);
    expect([f.phase, f.step]).toEqual(['config', 1]);
    await f.start();
    await vi.advanceTimersByTimeAsync(0);
    scope.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(requests.pollPreview).toHaveBeenCalledTimes(2);
  });
});

describe('drafts and review marks', () => {
  it('keeps edits across a regeneration with the reuse token and compares them with the new preview', async () => {
    const f = flow();
    await ready(f);
    f.editMessage('c1', 1, { subject: 'Mine' });
    f.editMessage('c2', 2, { body: 'My body' });
    f.markAllReviewed();
    expect(f.draftCount).toBe(2);
    // the new preview kept the first edit only
    answers.pv2 = [status('pv2', 'completed', [msg('c1', 1, { subject: 'Mine' }), msg('c1', 2), msg('c2', 1), msg('c2', 2)])];
    await f.start();
    expect(requests.startPreview.mock.calls[1]![0].reuse_from_token).toBe('pv1');
    expect(f.draftNotice).toBe('已保留 2 处手填修改；请在本次预览中复核后再确认。');
    await vi.advanceTimersByTimeAsync(0);
    expect(f.reviewedCount).toBe(0);
    expect(f.unreviewedCount).toBe(4);
    expect(f.drafts['c1:1']).toMatchObject({ subject: 'Mine', dirty: false, saved: false });
    expect(f.drafts['c2:2']).toMatchObject({ body: 'My body', dirty: true });
    f.markAllReviewed();
    await f.confirm();
    expect(requests.savePreviewEdits).toHaveBeenCalledWith('pv2', [{ lead_id: 'c2', step: 2, subject: 'S c2:2', body: 'My body' }], 1);
    expect(requests.enroll).toHaveBeenCalledWith('pv2', 2);
  });

  it('sends no reuse token after the choices changed, nor after a failed reuse', async () => {
    const f = flow();
    await ready(f);
    f.setAllowRecontact(true);
    await f.start();
    expect(requests.startPreview.mock.calls[1]![0]).not.toHaveProperty('reuse_from_token');
    expect(requests.startPreview.mock.calls[1]![0].allow_recontact).toBe(true);
  });

  it('keeps the old preview when a regeneration fails, and then stops reusing it', async () => {
    const f = flow();
    await ready(f);
    f.editMessage('c1', 1, { body: 'x' });
    requests.startPreview.mockRejectedValueOnce(new Error('[upstream] down'));
    expect(await f.start()).toEqual({ ok: false, reason: 'start-failed' });
    expect(f.phase).toBe('ready');
    expect(f.result?.preview_token).toBe('pv1');
    expect(f.drafts['c1:1']?.body).toBe('x');
    expect(f.draftError).toBe('重新生成失败，仍保留上一次预览与草稿：[upstream] down 已停止复用旧预览；再次生成会重新渲染完整预览。');
    await f.start();
    expect(requests.startPreview.mock.calls[2]![0]).not.toHaveProperty('reuse_from_token');
  });

  it('tracks dirty and saved against the service copy and the generated text', async () => {
    const f = flow();
    await ready(f);
    f.markReviewed('c1', 1);
    f.editMessage('c1', 1, { body: 'new' });
    expect(f.drafts['c1:1']).toMatchObject({ dirty: true, saved: false });
    expect(f.reviewed['c1:1']).toBeUndefined();
    f.editMessage('c1', 1, { body: 'B c1:1' });
    expect(f.drafts['c1:1']).toMatchObject({ dirty: false, saved: false });
    f.editMessage('c1', 1, { body: 'new' });
    expect(await f.saveDrafts()).toEqual({ ok: true });
    expect(f.drafts['c1:1']).toMatchObject({ dirty: false, saved: true });
    expect(f.result?.messages[0]).toMatchObject({ body: 'new', footer: 'F' });
    expect(f.result?.payload_revision).toBe(2);
    f.editMessage('c1', 1, { body: 'newer' });
    f.editMessage('c1', 1, { body: 'new' });
    expect(f.drafts['c1:1']).toMatchObject({ dirty: false, saved: true });
    f.restoreMessage('c1', 1);
    expect(f.drafts['c1:1']).toMatchObject({ body: 'B c1:1', dirty: true, saved: false });
    expect(f.draftCount).toBe(0);
  });

  it('keeps drafts and shows the expiry notice when the preview is gone', async () => {
    const f = flow();
    await ready(f);
    f.editMessage('c2', 1, { subject: 'x' });
    requests.savePreviewEdits.mockRejectedValueOnce(new DataViewError('not-found', false, 'preview not found'));
    const out = await f.saveDrafts();
    expect(out).toEqual({ ok: false, error: '草稿保存失败：[not-found] preview not found' });
    expect(f.draftNotice).toBe('预览会话已过期。本地草稿仍保留；重新生成后请逐封复核再确认。');
    expect(f.drafts['c2:1']).toMatchObject({ subject: 'x', dirty: true });
  });

  it('marks a lead or all, and only messages of the preview', async () => {
    const f = flow();
    await ready(f);
    f.markReviewed('c9', 1);
    f.markGroupReviewed('c1');
    expect([f.reviewedCount, f.unreviewedCount]).toEqual([2, 2]);
    f.markReviewed('c1', 2, false);
    expect([f.reviewedCount, f.unreviewedCount]).toEqual([1, 3]);
    f.markAllReviewed();
    expect(f.unreviewedCount).toBe(0);
  });
});

describe('confirm', () => {
  it('sends nothing while a message is unreviewed', async () => {
    const f = flow();
    await ready(f);
    f.markAllReviewed();
    f.markReviewed('c2', 2, false);
    expect(await f.confirm()).toEqual({ ok: false, error: '还有 1 封邮件未标记审核，请逐封核对后再确认。' });
    expect(requests.enroll).not.toHaveBeenCalled();
  });

  it('refuses a second confirm while one runs and enrols once', async () => {
    const f = flow();
    await ready(f);
    f.markAllReviewed();
    let release!: () => void;
    requests.enroll.mockImplementationOnce(
      (token: string) =>
        new Promise((resolve) => {
          release = () => resolve({ preview_token: token, sequence_id: 's', enrolled: 2, first_batch_sent: 1, queued: 1, skipped: 0, failed: 0 });
        }),
    );
    const first = f.confirm();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.phase).toBe('enrolling');
    expect(await f.confirm()).toEqual({ ok: false, error: '正在提交入列，请稍候。' });
    release();
    expect(await first).toEqual({ ok: true });
    expect([f.phase, f.step, f.enrollResult?.queued]).toEqual(['done', 3, 1]);
    expect(await f.confirm()).toEqual({ ok: true });
    expect(requests.enroll).toHaveBeenCalledTimes(1);
  });

  it('keeps step 3 ready after a failed enrolment and does not retry it', async () => {
    const f = flow();
    await ready(f);
    f.markAllReviewed();
    f.toConfirm();
    requests.enroll.mockRejectedValueOnce(new DataViewError('upstream', false, 'smtp down', { error_code: 'smtp', error_source: 'enroll' }));
    expect(await f.confirm()).toEqual({ ok: false, error: '[upstream] smtp down' });
    expect([f.phase, f.step, f.enrollError]).toEqual(['ready', 3, '[upstream] smtp down']);
    expect(f.errorProblem).toEqual({ error_code: 'smtp', error_source: 'enroll' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(requests.enroll).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an expired preview', new DataViewError('not-found', false, 'preview not found or expired', { error_code: 'preview_not_found', error_source: 'preview' }), 'expired'],
    ['a stale revision', new DataViewError('upstream', false, 'payload revision 1 is stale (current 2)', { error_code: 'stale_revision', error_source: 'preview' }), 'stale'],
    ['a language check', new DataViewError('upstream', false, 'non-English text', { error_code: 'language_violation', error_source: 'lead', lead_id: 'c1' }), 'language'],
    ['anything else', new Error('boom'), 'other'],
  ])('a failed save of the drafts is read as %s', (_name, error, cause) => {
    expect(draftFailureOf(error)).toBe(cause);
  });

  it('goes back to the check when the drafts cannot be saved', async () => {
    const f = flow();
    await ready(f);
    f.editMessage('c1', 1, { body: 'x' });
    f.markAllReviewed();
    f.toConfirm();
    requests.savePreviewEdits.mockRejectedValueOnce(new Error('stale'));
    expect(await f.confirm()).toEqual({ ok: false, error: '草稿保存失败：stale' });
    expect([f.phase, f.step]).toEqual(['ready', 2]);
    expect(requests.enroll).not.toHaveBeenCalled();
  });
});

describe('an enrolment whose answer was lost', () => {
  const timedOut = () => new DataViewError('unreachable', true, 'response read failed: Operation timed out after 30001 milliseconds');
  const enrolledPoll = () => new DataViewError('upstream', false, 'this preview was already enrolled', { error_code: 'preview_already_enrolled', error_source: 'preview' });
  const member = (lead: string) => ({ lead_id: lead, company_name: lead, email: `${lead}@x`, current_step: 1, status: 'active', campaign_round: 1, started_at: null, next_step_at: null, last_step_sent_at: null, abort_reason: null });
  async function confirmed(failure: unknown, poll: () => Promise<unknown>, members?: () => Promise<unknown>) {
    const f = flow();
    await ready(f);
    f.markAllReviewed();
    f.toConfirm();
    requests.enroll.mockRejectedValueOnce(failure);
    requests.pollPreview.mockImplementationOnce(poll);
    (requests as Record<string, unknown>).getMailSequence = vi.fn(members ?? (async () => ({ sequence_id: 'standard-4step', sequence: {}, total_members: 0, members: [] })));
    const outcome = await f.confirm();
    return { f, outcome };
  }

  it.each([
    ['a time-out, the preview says it was enrolled', timedOut(), async () => Promise.reject(enrolledPoll())],
    ['an unreadable reply, the preview says it was enrolled', new Error('mail/enroll 数据结构不匹配: enrolled: expected number'), async () => Promise.reject(enrolledPoll())],
  ])('%s: done, never sent twice', async (_name, failure, poll) => {
    const { f, outcome } = await confirmed(failure, poll, async () => ({ sequence_id: 's', sequence: {}, total_members: 3, members: [member('c1'), member('c2'), member('c9')] }));
    expect(outcome).toEqual({ ok: true });
    expect([f.phase, f.step, f.enrollCheck, f.enrolledMembers, f.enrollResult]).toEqual(['done', 3, 'none', 2, null]);
    expect(await f.confirm()).toEqual({ ok: true });
    expect(requests.enroll).toHaveBeenCalledTimes(1);
  });

  it('the preview answers as not enrolled: the user may send again', async () => {
    const { f, outcome } = await confirmed(timedOut(), async () => status('pv1', 'completed', fourMessages()));
    expect(outcome.ok).toBe(false);
    expect([f.phase, f.step, f.enrollCheck]).toEqual(['ready', 3, 'not-enrolled']);
    expect(await f.confirm()).toEqual({ ok: true });
    expect(requests.enroll).toHaveBeenCalledTimes(2);
  });

  it('the preview is gone and the sequence holds the leads: enrolled', async () => {
    const { f } = await confirmed(timedOut(), async () => Promise.reject(new DataViewError('not-found', false, 'preview not found or expired')), async () => ({
      sequence_id: 's',
      sequence: {},
      total_members: 1,
      members: [member('c2')],
    }));
    expect([f.phase, f.enrolledMembers]).toEqual(['done', 1]);
  });

  it('nothing can tell: sending stays blocked until a later check answers', async () => {
    const { f } = await confirmed(timedOut(), async () => Promise.reject(timedOut()), async () => Promise.reject(timedOut()));
    expect([f.phase, f.enrollCheck]).toEqual(['ready', 'unknown']);
    expect(await f.confirm()).toEqual({ ok: false, error: '入列状态尚未核实，为避免重复发送，暂不能再次确认。' });
    f.backToCheck();
    f.toConfirm();
    expect((await f.confirm()).ok).toBe(false);
    expect(requests.enroll).toHaveBeenCalledTimes(1);
    requests.pollPreview.mockImplementationOnce(async () => Promise.reject(enrolledPoll()));
    await f.recheckEnrolment();
    expect([f.phase, f.enrollCheck]).toEqual(['done', 'none']);
  });

  it.each([
    ['a refusal naming its cause', new DataViewError('upstream', false, 'payload revision 1 is stale', { error_code: 'stale_revision', error_source: 'enroll' })],
    ['a connection that never opened', new DataViewError('unreachable', true, "Couldn't connect to server")],
    ['a refused login', new DataViewError('auth', false, 'token expired')],
  ])('%s is a plain failure: nothing to check', async (_name, failure) => {
    const { f } = await confirmed(failure, async () => status('pv1', 'completed', fourMessages()));
    expect([f.phase, f.enrollCheck]).toEqual(['ready', 'none']);
    expect(requests.pollPreview).toHaveBeenCalledTimes(1);
  });

  it('the service answers that the preview was already enrolled: done', async () => {
    const { f } = await confirmed(new DataViewError('upstream', false, 'this preview was already enrolled', { error_code: 'already_enrolled', error_source: 'enroll' }), async () => Promise.reject(enrolledPoll()));
    expect(f.phase).toBe('done');
  });
});

describe('product lines', () => {
  it('keeps only overrides whose line still exists when asked to keep them', () => {
    const f = flow();
    f.setGroupProductLine(plan.groups[0]!, 'pl-b');
    f.setPlan({ ...plan, product_lines: [plan.product_lines[1]!] }, { resetSessionOverrides: false });
    expect(f.sessionOverrides).toEqual({ t1: 'pl-b' });
    f.setPlan({ ...plan, product_lines: [plan.product_lines[0]!] }, { resetSessionOverrides: false });
    expect(f.sessionOverrides).toEqual({});
  });

  it('saves a manual line, refusing a group without tasks', async () => {
    const f = flow();
    expect(await f.saveManualProductLine({ ...plan.groups[0]!, task_ids: [] }, 'pl-a')).toEqual({ ok: false, error: '该来源缺少任务 ID，无法保存产品线匹配。' });
    expect(await f.saveManualProductLine(plan.groups[0]!, 'pl-a')).toEqual({ ok: true });
    expect(requests.saveTaskProductLines).toHaveBeenCalledWith(['t1'], 'pl-a');
  });
});
