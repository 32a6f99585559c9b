import { beforeEach, describe, expect, it } from 'vitest';
import {
  countLeads,
  defaultLeadsFilters,
  fetchLeadsFilterFacet,
  leadDownstreamBlock,
  leadsListQuery,
  leadsQuery,
  reviewCountFilters,
  useLeads,
  type LeadsFilters,
} from '@/leads/leadsData';
import type { FakeFramework } from '../fakeFramework';
import { envelope, installLeadsFake, leadRow, settle } from './harness';

const f = (over: Partial<LeadsFilters>): LeadsFilters => ({ ...defaultLeadsFilters(), ...over });
let fake: FakeFramework;

beforeEach(() => {
  fake = installLeadsFake();
  sessionStorage.clear();
});

describe('leads query text', () => {
  it.each([
    [f({}), ''],
    [f({ q: "a b!'()*" }), 'q=a%20b%21%27%28%29%2A'],
    [f({ q: '深圳 泵' }), 'q=%E6%B7%B1%E5%9C%B3%20%E6%B3%B5'],
    [f({ has_email: true, tier: 'A', quadrant: 'priority', status: 'needs_review' }), 'tier=A&status=needs_review&has_email=true&quadrant=priority'],
    [
      f({ recontactable: true, contact_mined: true, country: '越南', product: 'x/y', task_id: 't 1' }),
      'task_id=t%201&product=x%2Fy&country=%E8%B6%8A%E5%8D%97&contact_mined=true&recontactable=true',
    ],
  ])('%j gives %s', (filters, query) => expect(leadsQuery(filters)).toBe(query));

  it('adds the options pair last and puts the page pairs after the filter', () => {
    expect(leadsQuery(f({ tier: 'B' }), { includeOptions: true })).toBe('tier=B&include_options=1');
    const page = { offset: 40, limit: 20, sort: 'tier', order: 'asc' } as const;
    expect(leadsListQuery(f({}), page)).toBe('offset=40&limit=20&sort=tier&order=asc');
    expect(leadsListQuery(f({ tier: 'B' }), page)).toBe('tier=B&offset=40&limit=20&sort=tier&order=asc');
  });

  it('refuses values outside the vocabularies and non-boolean flags', () => {
    expect(() => leadsQuery(f({ status: 'weird' as never }))).toThrow(/^leadsQuery: 非法 status 过滤值 "weird".*rejected\|needs_review/);
    expect(() => leadsQuery(f({ quadrant: 'north' as never }))).toThrow(/^leadsQuery: 非法 quadrant 过滤值 "north".*priority\|caution/);
    expect(() => leadsQuery(f({ has_email: 'true' as never }))).toThrow('leadsQuery: has_email/contact_mined/recontactable 必须为 boolean');
  });

  it('counts review leads without status and recontactable', () => {
    expect(reviewCountFilters(f({ status: 'sent', recontactable: true, tier: 'A' }))).toEqual(f({ tier: 'A' }));
  });
});

describe('leads requests', () => {
  it('counts with a one-row page and answers the total', async () => {
    fake.onCommand('fetch_data_view', () => envelope({ leads: [leadRow('c1')], total: 37 }));
    expect(await countLeads(f({ status: 'needs_review' }))).toBe(37);
    expect(fake.callsOf('fetch_data_view')[0]).toMatchObject({
      viewType: 'leads_list',
      query: 'status=needs_review&offset=0&limit=1&sort=score&order=desc',
    });
  });

  it('asks for the facet before the page pairs and answers null without one', async () => {
    fake.onCommand('fetch_data_view', () => envelope({ leads: [], total: 0 }));
    expect(await fetchLeadsFilterFacet()).toBeNull();
    expect(fake.callsOf('fetch_data_view')[0]!.query).toBe('include_options=1&offset=0&limit=1&sort=score&order=desc');
    fake.onCommand('fetch_data_view', () => envelope({ leads: [], total: 0, filter_options: { products: ['p'], countries: ['越南'] } }));
    expect(await fetchLeadsFilterFacet()).toEqual({ products: ['p'], countries: ['越南'] });
  });

  it('refuses a list of the wrong shape with the view name', async () => {
    fake.onCommand('fetch_data_view', () => envelope({ leads: [{ company_id: 1 }], total: 1 }));
    await expect(countLeads(f({}))).rejects.toThrow(/^leads_list 数据结构不匹配: /);
  });
});

describe('useLeads', () => {
  it('starts with the default query, ignores a stored foreign sort and skips unchanged filters', async () => {
    sessionStorage.setItem('leads-sort', JSON.stringify({ key: 'duration', order: 'asc' }));
    fake.onCommand('fetch_data_view', () => envelope({ leads: [leadRow('c1')], total: 45 }));
    const leads = useLeads();
    await leads.fetchLeads();
    await leads.setFilters(f({}));
    expect(fake.callsOf('fetch_data_view').map((c) => c.query)).toEqual(['offset=0&limit=20&sort=score&order=desc']);
    await leads.setPage(3);
    await leads.setFilters(f({ tier: 'A' }));
    await settle();
    expect(leads.page.value).toBe(1);
    expect(fake.callsOf('fetch_data_view').map((c) => c.query).slice(1)).toEqual([
      'offset=40&limit=20&sort=score&order=desc',
      'tier=A&offset=0&limit=20&sort=score&order=desc',
    ]);
  });

  it('stores the sort in session storage', async () => {
    fake.onCommand('fetch_data_view', () => envelope({ leads: [], total: 0 }));
    const leads = useLeads();
    await leads.setSort({ key: 'company_name', order: 'asc' });
    expect(JSON.parse(sessionStorage.getItem('leads-sort')!)).toEqual({ key: 'company_name', order: 'asc' });
    expect(useLeads().sort.value).toEqual({ key: 'company_name', order: 'asc' });
  });
});

describe('downstream block', () => {
  it.each([
    [{ reviewState: 'human_rejected', needsReview: true, status: 'rejected', ignoreReason: 'other' }, /已被人工拒绝复核/, false],
    [{ reviewState: null, needsReview: false, status: 'ignored', ignoreReason: null }, /已被忽略/, false],
    [{ reviewState: null, needsReview: false, status: 'untouched', ignoreReason: 'non_buyer' }, /已被忽略/, false],
    [{ reviewState: 'human_cleared', needsReview: true, status: 'untouched', ignoreReason: '' }, null, false],
    [{ reviewState: 'pending', needsReview: true, status: 'needs_review', ignoreReason: null }, null, true],
  ])('%j', (input, message, pending) => {
    const block = leadDownstreamBlock(input);
    if (message) expect(block.message).toMatch(message);
    else expect(block.message).toBeNull();
    expect(block.pendingReview).toBe(pending);
  });
});
