// The seeded lead pool and the leads paths the page's list, basket and
// decisions use: every filter reaches the pool, writes change later reads.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { buildSeed } from '../lib/seed.mjs';
import { startStandin } from './helpers.mjs';

const STATUSES = ['rejected', 'needs_review', 'bounced', 'suppressed', 'replied', 'sent', 'in_sequence', 'untouched', 'ignored'];

describe('seeded lead pool', () => {
  it('holds several hundred leads over every tier, status, country, product and risk tier', () => {
    const { leads } = buildSeed('demo', Date.now());
    assert.equal(leads.length, 400);
    assert.deepEqual(new Set(leads.map((l) => l.tier)), new Set(['A', 'B', 'C', 'D']));
    assert.deepEqual(new Set(leads.map((l) => l.status)), new Set(STATUSES));
    assert.equal(new Set(leads.map((l) => l.iso2)).size, 8);
    assert.ok(new Set(leads.map((l) => l.product)).size >= 3);
    const risks = new Set(leads.filter((l) => l.profiling).map((l) => l.profiling.risk_tier));
    assert.deepEqual(risks, new Set(['low', 'medium_low', 'medium_high', 'high', 'vetoed', 'limited']));
    const profiled = leads.filter((l) => l.profiling).length;
    assert.ok(profiled > 50 && profiled < leads.length - 50, `profiled ${profiled}`);
    assert.equal(new Set(leads.map((l) => l.company_id)).size, leads.length);
  });

  it('builds the same pool on every start and grows to 2,000 on request', () => {
    const a = buildSeed('demo', 1_800_000_000_000).leads.map((l) => [l.company_id, l.composite_score, l.status]);
    const b = buildSeed('demo', 1_800_000_000_000).leads.map((l) => [l.company_id, l.composite_score, l.status]);
    assert.deepEqual(a, b);
    assert.equal(buildSeed('demo', Date.now(), { leads: 2000 }).leads.length, 2000);
    assert.equal(buildSeed('empty', Date.now(), { leads: 2000 }).leads.length, 0);
  });
});

describe('leads paths', () => {
  let s;
  let api;
  before(async () => {
    s = await startStandin(['--leads', '600']);
  });
  after(() => s.stop());
  beforeEach(async () => {
    await s.control('POST', '/reset');
    api = await s.authed();
  });
  const list = async (q) => (await api(`/api/v1/workspace/leads?${q}`)).json.data;

  it('serves the pool of the --leads switch in pages', async () => {
    const first = await list('offset=0&limit=20&sort=score&order=desc');
    assert.equal(first.total, 600);
    assert.equal(first.leads.length, 20);
    const scores = first.leads.map((l) => l.composite_score);
    assert.deepEqual(scores, [...scores].sort((x, y) => y - x));
    const last = await list('offset=580&limit=20&sort=score&order=desc');
    assert.equal(last.leads.length, 20);
    assert.equal(new Set([...first.leads, ...last.leads].map((l) => l.company_id)).size, 40);
  });

  it('reads the query text the page builds, encoded Chinese and reserved characters included', async () => {
    const country = await list(`country=${'%E8%B6%8A%E5%8D%97'}&has_email=true&offset=0&limit=2000&sort=created_at&order=asc`);
    assert.ok(country.total > 0);
    assert.ok(country.leads.every((l) => l.has_email && l.country_city.endsWith(', VN')));
    const times = country.leads.map((l) => Date.parse(l.created_at));
    assert.deepEqual(times, [...times].sort((x, y) => x - y));
    assert.equal((await list('q=%21%27%28%29%2A&offset=0&limit=20&sort=score&order=desc')).total, 0);
  });

  it('finds leads by domain and decision maker', async () => {
    const pool = await list('contact_mined=true&offset=0&limit=2000&sort=score&order=desc');
    const mined = pool.leads.find((l) => l.decision_maker_count > 0 && l.company_id.startsWith('c-2'));
    const detail = (await api(`/api/v1/workspace/leads/${mined.company_id}`)).json.data;
    const host = new URL(detail.website).hostname;
    const byDomain = await list(`q=${encodeURIComponent(host)}&offset=0&limit=20&sort=score&order=desc`);
    assert.deepEqual(byDomain.leads.map((l) => l.company_id), [mined.company_id]);
    const person = (await list(`q=${encodeURIComponent(`Buyer ${mined.company_id.slice(2) - 2000}`)}&offset=0&limit=20&sort=score&order=desc`)).leads;
    assert.ok(person.some((l) => l.company_id === mined.company_id));
  });

  it('selects all matching leads by score with the rows the basket keeps', async () => {
    const sel = (await api('/api/v1/workspace/leads/select-all?tier=A&status=untouched')).json;
    const page = await list('tier=A&status=untouched&offset=0&limit=2000&sort=score&order=desc');
    assert.equal(sel.total, page.total);
    assert.deepEqual(sel.company_ids, page.leads.map((l) => l.company_id));
    assert.deepEqual(Object.keys(sel.rows[0]), ['task_id', 'company_id', 'company_name', 'status', 'product', 'product_line_id']);
  });

  it('places every company in the quadrant as the list classifies it', async () => {
    const q = (await api('/api/v1/workspace/leads/quadrant')).json;
    assert.equal(q.companies.length, 600);
    const unprofiled = await list('quadrant=unprofiled&offset=0&limit=1&sort=score&order=desc');
    assert.equal(unprofiled.total, q.companies.filter((c) => c.profiling === null).length);
    const regions = await Promise.all(['priority', 'caution', 'observe', 'defer'].map((k) => list(`quadrant=${k}&offset=0&limit=1&sort=score&order=desc`)));
    const scoredChecked = q.companies.filter((c) => c.profiling && c.composite_score !== null).length;
    assert.equal(regions.reduce((n, r) => n + r.total, 0), scoredChecked);
  });

  it('changes later reads and raises the leads revision on ignore, recover and review decisions', async () => {
    const revision = async () => (await api('/api/v1/workspace/revision')).json.revisions.leads;
    const review = await list('status=needs_review&offset=0&limit=1&sort=score&order=desc');
    const id = review.leads[0].company_id;
    let before = await revision();
    const post = (path, body) => api(path, { method: 'POST', body });
    const decided = await post('/api/v1/leads/review-decision', { company_id: id, decision: 'reject', target_customer_types: null });
    assert.equal(decided.json.outcome, 'reject');
    assert.ok((await revision()) > before);
    assert.equal((await list('status=needs_review&offset=0&limit=1&sort=score&order=desc')).total, review.total - 1);
    before = await revision();
    assert.equal((await post('/api/v1/leads/review-recover', { company_id: id })).status, 200);
    assert.ok((await revision()) > before);
    const untouched = (await list('status=untouched&offset=0&limit=1&sort=score&order=desc')).leads[0].company_id;
    assert.equal((await post('/api/v1/leads/ignore', { company_id: untouched, reason: 'not_relevant' })).status, 200);
    const row = (await list('status=ignored&offset=0&limit=2000&sort=score&order=desc')).leads.find((l) => l.company_id === untouched);
    assert.equal(row.ignore_reason, 'not_relevant');
    assert.equal((await post('/api/v1/leads/ignore-recover', { company_id: untouched })).status, 200);
    assert.equal((await api(`/api/v1/workspace/leads/${untouched}`)).json.data.ignore_reason, undefined);
  });
});
