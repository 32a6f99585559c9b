import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import LeadDrilldown from '@/leads/components/drilldown/LeadDrilldown.vue';
import {
  competitorPenaltyLine,
  createLeadDrilldown,
  leadSelectionOf,
  normalizeCompanyEvent,
  orderSignals,
  parseScoreBreakdown,
  sentMeta,
  timelineEntries,
  touchBadge,
  touchState,
} from '@/leads/leadDrilldown';
import type { OutboxEntry, ReplyEntry } from '@/mail/requests';
import { installLeadsFake, leadRow } from './harness';

function detail(over: Record<string, unknown> = {}) {
  return {
    company_name: 'Acme',
    tier: 'A',
    country_city: '越南 · Hanoi',
    sector: '机械',
    composite_score: 80,
    score_breakdown: null,
    is_competitor: false,
    google_maps_rating: null,
    google_maps_reviews: null,
    mail_status: 'none',
    mail_sent_at: null,
    mail_replied_at: null,
    phone: '',
    website: '',
    address: '',
    is_existing_customer: false,
    likely_retailer: false,
    needs_review: false,
    review_state: 'none',
    source_url: '',
    created_at: '',
    task_id: 't-1',
    product: 'p',
    market: 'm',
    source_task_status: null,
    search_context: null,
    ...over,
  };
}
const envelope = (data: unknown, generated_at: unknown = '2026-12-14T00:00:00Z') => ({ type: 'lead_detail', data, generated_at });

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('lead drill-down loading', () => {
  afterEach(() => vi.restoreAllMocks());

  it('shows only the last selected lead whatever order the answers arrive in', async () => {
    const answers = new Map([
      ['A', deferred<unknown>()],
      ['B', deferred<unknown>()],
    ]);
    const source = createLeadDrilldown((id) => answers.get(id)!.promise as never);
    const a = source.select(leadRow('A'));
    const b = source.select(leadRow('B'));
    answers.get('B')!.resolve(envelope(detail({ company_name: 'Bee' })));
    await b;
    answers.get('A')!.resolve(envelope(detail({ company_name: 'Ay' })));
    await a;
    expect(source.embedPayload.value?.data.company_name).toBe('Bee');
    expect(source.loading.value).toBe(false);
  });

  it.each([
    ['an envelope without generated_at', envelope(detail(), ''), 'lead_detail envelope 缺 generated_at（数据服务契约漂移）'],
    ['data of the wrong shape', envelope({ company_name: 3 }), 'lead_detail 数据结构不匹配: '],
  ])('puts the contract message of %s into error', async (_label, answer, message) => {
    const source = createLeadDrilldown(async () => answer as never);
    await source.select(leadRow('A'));
    expect(source.error.value).toContain(message);
    expect(source.embedPayload.value).toBeNull();
  });

  it('runs exactly one quiet refresh after a load that a dirty signal interrupted', async () => {
    let calls = 0;
    const first = deferred<unknown>();
    const source = createLeadDrilldown(async () => {
      calls++;
      return calls === 1 ? first.promise : envelope(detail({ company_name: `v${calls}` }));
    });
    const load = source.select(leadRow('A'));
    void source.refreshQuiet();
    void source.refreshQuiet();
    first.resolve(envelope(detail()));
    await load;
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toBe(2);
    expect(source.embedPayload.value?.data.company_name).toBe('v2');
  });

  it('keeps the shown data and marks refreshFailed when a quiet refresh fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let fail = false;
    const source = createLeadDrilldown(async () => {
      if (fail) throw new Error('down');
      return envelope(detail());
    });
    await source.select(leadRow('A'));
    fail = true;
    await source.refreshQuiet();
    expect(source.refreshFailed.value).toBe(true);
    expect(source.embedPayload.value?.data.company_name).toBe('Acme');
  });

  it('keeps only the enrich and profiling focus entries', async () => {
    const source = createLeadDrilldown(async () => envelope(detail()));
    await source.select(leadRow('A'), { focusEntry: 'profiling' });
    expect(source.focusEntry.value).toBe('profiling');
    await source.select(leadRow('A'), { focusEntry: 'other' });
    expect(source.focusEntry.value).toBeNull();
  });
});

describe('drawer payload of every opener', () => {
  it.each([
    ['a leads row with a focus entry', leadRow('c-1', { status: 'sent' }), 'profiling', { company_id: 'c-1', status: 'sent' }, 'profiling'],
    ['a task panel reference', { company_id: 'c-2', company_name: 'Two' }, undefined, { company_id: 'c-2', company_name: 'Two', tier: '' }, null],
    [
      'a task drill-down row',
      { company_id: 'c-3', company_name: 'Three', tier: 'B', composite_score: 61, country_city: 'DE', ignore_reason: null },
      null,
      { company_id: 'c-3', tier: 'B', composite_score: 61, country_city: 'DE', ignore_reason: null },
      null,
    ],
  ])('%s becomes { lead, focusEntry }', (_label, input, focus, lead, focusEntry) => {
    const selection = leadSelectionOf(input as never, focus);
    expect(selection.lead).toMatchObject(lead);
    expect(selection.focusEntry).toBe(focusEntry);
  });

  it('gives a stub no status of its own', () => {
    expect('status' in leadSelectionOf({ company_id: 'x', company_name: 'X' }).lead).toBe(false);
  });
});

describe('detail readings', () => {
  it('lists known dimensions by weight, highest first', () => {
    const dims = parseScoreBreakdown({
      dimensions: { contact_credibility: { score: 80, weight: 0.1 }, category_fit: { score: 50, weight: 0.3 }, junk: { score: 'x', weight: 1 } },
    });
    expect(dims.map((d) => [d.label, Math.round(d.weight * 100)])).toEqual([
      ['品类匹配', 30],
      ['联系可信度', 10],
    ]);
  });

  it.each([
    [{ competitor_penalty: { applied: true, factor: 0.5 } }, false, '同行降权 ×0.5 已应用'],
    [{ competitor_penalty: { applied: false } }, true, '同行降权 已应用'],
    [null, false, null],
  ])('penalty line of %j (competitor %s)', (breakdown, competitor, line) => {
    expect(competitorPenaltyLine(breakdown, competitor)).toBe(line);
  });

  it.each([
    [{ mail_status: 'pending', mail_sent_at: '2026-12-01', mail_replied_at: null }, '已发送'],
    [{ mail_status: 'sent', mail_sent_at: '2026-12-01', mail_replied_at: '2026-12-02' }, '已回复'],
    [{ mail_status: 'invalid_mx', mail_sent_at: null, mail_replied_at: null }, '邮箱不可达'],
    [{ mail_status: 'bounced', mail_sent_at: null, mail_replied_at: null }, 'bounced'],
  ])('touch state of %j reads %s', (d, label) => {
    expect(touchBadge(touchState(d)).label).toBe(label);
  });

  it('drops order signals older than three years and lists the newest first', () => {
    const now = new Date('2026-12-14T12:00:00');
    const list = orderSignals(
      [
        { type: 'order_contract', title: 'old', date: '2019' },
        { type: 'order_contract', title: 'three', date: '3 years ago' },
        { type: 'order_contract', title: 'recent', date: 'last month' },
        { type: 'hiring', title: 'other type', date: 'last month' },
        { type: 'order_contract', date: 'x' },
      ],
      now,
    );
    expect(list?.map((s) => s.title)).toEqual(['recent', 'three', 'order_contract']);
    expect(orderSignals(null)).toBeNull();
  });

  it.each([
    [{ summary_zh: '扩建', summary: 'x' }, '扩建'],
    [{ description: 'New plant', date: '2026-05' }, '2026-05 New plant'],
    [{ title: 'Merger' }, 'Merger'],
    [{ type: 'funding' }, null],
  ])('event %j shows %s', (raw, summary) => {
    expect(normalizeCompanyEvent(raw)?.summary ?? null).toBe(summary);
  });
});

describe('touch timeline entries', () => {
  const sent = (over: Partial<OutboxEntry>): OutboxEntry => ({
    id: 1,
    message_id: null,
    lead_id: 'c-1',
    company_name: '',
    from_email: '',
    to_email: '',
    subject: 'Hello',
    template: null,
    template_display_name: null,
    sequence_step: 0,
    status: 'sent',
    sent_at: '2026-12-01T08:00:00Z',
    campaign_round: 1,
    body_text: null,
    ...over,
  });
  const reply = (over: Partial<ReplyEntry>): ReplyEntry => ({
    id: 7,
    company_id: 'c-1',
    imap_uid: '1',
    from_email: '',
    subject: 'Re',
    body_text: null,
    received_at: '2026-12-03T08:00:00Z',
    classification: '',
    created_at: null,
    ...over,
  });

  it.each([
    [{ sequence_step: 0, template: 'b2b-intro' }, '首轮 · 首次联系'],
    [{ sequence_step: 0, template: null }, '首轮'],
    [{ campaign_round: 2, sequence_step: 3, template: 'custom', template_display_name: ' 我的模板 ' }, '第 2 轮 · 第 3 步 · 我的模板'],
  ])('a sent mail %j reads %s', (over, meta) => {
    expect(sentMeta(sent(over))).toBe(meta);
  });

  it('orders sent mails and replies latest first with the archive fallbacks', () => {
    const entries = timelineEntries([sent({ id: 1 }), sent({ id: 2, sent_at: '2026-12-05T08:00:00Z', body_text: 'Body' })], [reply({ classification: 'auto_reply' })]);
    expect(entries.map((e) => [e.heading, e.meta.split(' · ')[0], e.body])).toEqual([
      ['已发送', '首轮', 'Body'],
      ['收到回复', '自动回复', '（无正文存档）'],
      ['已发送', '首轮', '（无正文存档——旧路径发送）'],
    ]);
  });
});

describe('drill-down panel', { timeout: 30_000 }, () => {
  async function mountPanel(props: Record<string, unknown>) {
    const fake = installLeadsFake();
    fake.onCommand('get_data_service_raw', (a) =>
      JSON.stringify(
        String(a.path).endsWith('/profiling')
          ? { company_id: 'c-1', report_row: null, inflight: null }
          : { outbox: [], replies: [], total: 0, limit: 100, offset: 0 },
      ),
    );
    const w = mount(LeadDrilldown, {
      props: { lead: leadRow('c-1'), payload: null, loading: false, error: null, focusEntry: null, refreshFailed: false, ...props },
      attachTo: document.body,
    });
    await flushPromises();
    return w;
  }

  it('lists five of seven order signals with +2 更多 and the sync notice after a failed refresh', async () => {
    const signals = Array.from({ length: 7 }, (_, i) => ({ type: 'order_contract', title: `order ${i}`, date: `${i + 1} days ago`, snippet: '', url: '' }));
    const w = await mountPanel({
      payload: { type: 'lead_detail', generated_at: 'g', data: { ...detail({ procurement_signals: signals, company_events: null }), review_reasons: [] } },
      refreshFailed: true,
    });
    const section = w.find('[aria-label="采购信号"]');
    expect(section.find('h3').text()).toBe('采购信号（7）');
    expect(section.findAll('li')).toHaveLength(5);
    expect(section.text()).toContain('+2 更多');
    expect(w.text()).toContain('数据同步未完成，稍后自动重试');
    expect(w.find('[aria-label="公司动态"]').text()).toContain('无');
    w.unmount();
  });

  it('brings the background-check entry into view for every company opened with it, not again on a refresh', async () => {
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    const payload = (name: string) => ({ type: 'lead_detail', generated_at: 'g', data: { ...detail({ company_name: name, procurement_signals: null, company_events: null }), review_reasons: [] } });
    const settle = async () => {
      await flushPromises();
      await new Promise((resolve) => setTimeout(resolve, 50));
      await flushPromises();
    };
    const w = await mountPanel({ focusEntry: 'profiling', payload: payload('A') });
    await settle();
    const scrolled = scroll.mock.calls.length;
    expect(scrolled).toBeGreaterThan(0);
    await w.setProps({ payload: payload('A') as never });
    await settle();
    expect(scroll.mock.calls.length).toBe(scrolled);
    await w.setProps({ lead: leadRow('c-2'), payload: null });
    await w.setProps({ payload: payload('B') as never });
    await settle();
    expect(scroll.mock.calls.length).toBeGreaterThan(scrolled);
    w.unmount();
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });

  it.each([
    ['rejected', leadRow('c-1', { status: 'rejected' }), { review_state: 'human_rejected' }],
    ['ignored', leadRow('c-1', { status: 'ignored', ignore_reason: 'other' }), { ignore_reason: 'other' }],
  ])('names, on a %s lead, the control the panel shows for undoing it', async (_name, lead, over) => {
    const w = await mountPanel({
      lead,
      payload: { type: 'lead_detail', generated_at: 'g', data: { ...detail({ procurement_signals: null, company_events: null, ...over }), review_reasons: [] } },
    });
    await flushPromises();
    const named = w.text().match(/请先「(.+?)」后再试/)?.[1];
    expect(named).toBeTruthy();
    expect(w.find('[aria-label="复核决策"]').findAll('button').map((b) => b.text())).toContain(named);
    w.unmount();
  });

  it('shows the failure with 重试 and hides the decision bar', async () => {
    const w = await mountPanel({ error: 'lead_detail envelope 缺 generated_at（数据服务契约漂移）' });
    expect(w.text()).toContain('无法加载线索详情');
    expect(w.text()).toContain('契约漂移');
    expect(w.findAll('button').some((b) => b.text() === '重试')).toBe(true);
    expect(w.findAll('button').some((b) => b.text() === '忽略')).toBe(false);
    await w.findAll('button').find((b) => b.text() === '重试')!.trigger('click');
    expect(w.emitted('retry')).toHaveLength(1);
    w.unmount();
  });
});
