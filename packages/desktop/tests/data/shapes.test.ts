import { describe, expect, it } from 'vitest';
import { validate, type Schema } from '@/data/schema';
import { envelopeShapes, LeadRowShape, parseShape, SelectAllShape, TaskRowShape, type EnvelopeType } from '@/data/shapes';

const period = { start: '2026-03-02', end: '2026-03-08' };
const ctx = { product: 'pump', markets: [{ name: 'Germany', iso2: 'DE' }], customer_types: ['distributor'] };
const taskRow = { task_id: 't1', product: 'pump', market: 'DE', status: 'running', lead_count: null, created_at: 'c', completed_at: null };
const taskLead = { company_id: 'c1', company_name: 'ACME', tier: 'A', composite_score: 0.8, country_city: 'DE · Berlin' };
const leadRow = {
  task_id: 't1', company_id: 'c1', company_name: 'ACME', tier: 'A', composite_score: null,
  country_city: 'DE', product: 'pump', market: 'DE', created_at: 'c',
};
const leadDetail = {
  company_name: 'ACME', tier: 'A', country_city: 'DE', sector: 'x', composite_score: 1, score_breakdown: null,
  is_competitor: false, google_maps_rating: null, google_maps_reviews: 3, mail_status: 'none', mail_sent_at: null,
  mail_replied_at: null, phone: '', website: '', address: '', is_existing_customer: false, likely_retailer: false,
  needs_review: false, review_state: 'pending', source_url: '', created_at: 'c', task_id: 't', product: 'p', market: 'm',
  source_task_status: null,
};

// One good and one bad payload per envelope type; the bad one breaks a single rule.
const cases: [EnvelopeType, unknown, unknown][] = [
  [
    'weekly_overview',
    { period, leads: { grade_a: 1, grade_b: 2, grade_c: 3, total_new: 6 }, email: { sent: 1, replied: 0, reply_rate: 0, bounced: 0, bounce_rate: 0 }, domain_health: { healthy: 1, warning: 0, critical: 0 } },
    { period, leads: { grade_a: 1, grade_b: 2, grade_c: 3 }, email: { sent: 1, replied: 0, reply_rate: 0, bounced: 0, bounce_rate: 0 }, domain_health: { healthy: 1, warning: 0, critical: 0 } },
  ],
  ['score_grid', { period, grades: ['A'], intents: ['high'], cells: { A_high: 2 }, total: 2 }, { period, grades: ['A'], intents: ['high'], cells: { A_high: '2' }, total: 2 }],
  ['leads_history', { tasks: [{ ...taskRow, lead_count: 3, created_at: 'c', search_context: null }], total: 1 }, { tasks: [{ ...taskRow, lead_count: 3, task_type: 'mine' }], total: 1 }],
  ['email_status', { period, domains: [{ domain: 'a.com', sent: 1, delivery_rate: 1, bounce_rate: 0, suppressed: 0 }], sequences: [] }, { period, domains: [], sequences: [{ id: 's', name: 'n', enrolled: 1, sent: 1 }] }],
  ['domain_health', { domains: [{ domain: 'a.com', is_paused: false, warmup_status: 'done', spf: true, dkim: true, dmarc: false, delivery_rate: 0.9, sent: 10 }] }, { domains: [{ domain: 'a.com', is_paused: 'no', warmup_status: 'done', spf: true, dkim: true, dmarc: false, delivery_rate: 0.9, sent: 10 }] }],
  ['attention_list', { items: [{ kind: 'bounce_spike', severity: 'warning', title: 't', detail: 'd', action: 'a' }] }, { items: [{ kind: 'bounce_spike', severity: 'urgent', title: 't', detail: 'd', action: 'a' }] }],
  ['report_preview', { format: 'csv', columns: ['a'], rows: [['1']], count: 1 }, { format: 'pdf', columns: ['a'], rows: [['1']], count: 1 }],
  ['task_board', { tasks: [taskRow], total: 1 }, { tasks: [{ ...taskRow, lead_count: '3' }], total: 1 }],
  [
    'task_leads',
    { leads: [taskLead], total: 1, total_leads: 1, produced_count: 1, tier_distribution: { A: 1, B: 0, C: 0, D: 0 }, status: 'completed', created_at: null, completed_at: null, error_step: null, error_message: null, market_intel: null },
    { leads: [taskLead], total: 1, total_leads: 1, produced_count: 1, tier_distribution: { A: 1, B: 0, C: 0 }, status: 'completed', created_at: null, completed_at: null, error_step: null, error_message: null, market_intel: null },
  ],
  ['sequence_review', { sequence: 'standard-4step', leads: [{ company_name: 'A', email: 'a@x', tier: 'A', composite_score: null }], previews: [] }, { sequence: 'standard-4step', leads: [{ company_name: 'A', tier: 'A', composite_score: null }], previews: [] }],
  ['leads_list', { leads: [leadRow], total: 1 }, { leads: [{ ...leadRow, needs_review: 'yes' }], total: 1 }],
  ['lead_detail', leadDetail, { ...leadDetail, is_competitor: null }],
];

describe('envelope shapes', () => {
  it('has a shape for each of the twelve types', () => {
    expect(Object.keys(envelopeShapes).sort()).toEqual(cases.map((c) => c[0]).sort());
  });

  it.each(cases)('%s accepts its good payload and refuses its bad one', (type, good, bad) => {
    const shape: Schema<unknown> = envelopeShapes[type];
    expect(validate(shape, good).ok).toBe(true);
    const result = validate(shape, bad);
    expect(result.ok).toBe(false);
    if (!result.ok) expect(result.message).toMatch(/^data/);
  });

  it.each([['a list', []], ['null', null], ['a text', 'x']])('every shape refuses %s as data', (_l, value) => {
    for (const shape of Object.values(envelopeShapes) as Schema<unknown>[]) expect(validate(shape, value).ok).toBe(false);
  });
});

describe('lenient reading', () => {
  it('fills defaults and drops unlisted keys of a lead row', () => {
    const result = validate(LeadRowShape, { ...leadRow, surprise: 1 });
    expect(result).toMatchObject({ ok: true });
    if (!result.ok) return;
    expect(result.value).not.toHaveProperty('surprise');
    expect(result.value).not.toHaveProperty('product_line_id');
    expect(result.value).toMatchObject({ status: 'untouched', has_email: true, review_reasons: [], mail_status: 'none', decision_maker_count: 0 });
  });

  it('keeps an explicit null of a nullable field with a null default, and refuses null where no null is allowed', () => {
    expect(validate(TaskRowShape, { ...taskRow, company_id: null })).toMatchObject({ ok: true, value: { company_id: null, task_type: 'discover' } });
    expect(validate(TaskRowShape, { ...taskRow, task_type: null }).ok).toBe(false);
  });

  it.each([
    ['a three-letter iso2', { ...ctx, markets: [{ name: 'Germany', iso2: 'DEU' }] }],
    ['an unknown key', { ...ctx, extra: 1 }],
    ['an unknown key in a market', { ...ctx, markets: [{ name: 'Germany', iso2: 'DE', x: 1 }] }],
    ['a blank product', { ...ctx, product: '  ' }],
    ['customer type unknown', { ...ctx, customer_types: ['unknown'] }],
    ['an upper-case customer type', { ...ctx, customer_types: ['Distributor'] }],
    ['duplicate customer types', { ...ctx, customer_types: ['oem', 'oem'] }],
    ['no markets', { ...ctx, markets: [] }],
    ['a text', 'pump in DE'],
  ])('a search context with %s reads as null and the row stays valid', (_l, searchContext) => {
    expect(validate(TaskRowShape, { ...taskRow, search_context: searchContext })).toMatchObject({ ok: true, value: { search_context: null } });
  });

  it('keeps a valid search context, with an empty iso2 allowed', () => {
    const good = { ...ctx, markets: [{ name: 'Global', iso2: '' }] };
    expect(validate(TaskRowShape, { ...taskRow, search_context: good })).toMatchObject({ ok: true, value: { search_context: good } });
  });

  it('names the offending path and the view in a mismatch', () => {
    expect(() => parseShape('leads_list', envelopeShapes.leads_list, { leads: [leadRow, { ...leadRow, tier: 3 }], total: 2 })).toThrow(
      /^leads_list 数据结构不匹配: data\.leads\[1\]\.tier/,
    );
  });

  it('reads the select-all result', () => {
    const ok = validate(SelectAllShape, { company_ids: ['c1'], rows: [{ company_id: 'c1', company_name: 'A', status: 's', product: 'p' }], total: 1, truncated: false });
    expect(ok).toMatchObject({ ok: true, value: { rows: [{ task_id: '' }] } });
    expect(validate(SelectAllShape, { company_ids: ['c1'], rows: [], total: 1 }).ok).toBe(false);
  });
});
