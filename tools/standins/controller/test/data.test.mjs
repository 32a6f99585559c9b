import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openStream, request, sleep, startStandin } from './helpers.mjs';

let s;
let api;
before(async () => {
  s = await startStandin(['--token', 'serve-tok']);
});
after(() => s.stop());
beforeEach(async () => {
  await s.control('POST', '/reset');
  api = await s.authed();
});

const ENVELOPE_KEYS = ['type', 'generated_at', 'data', 'stale', 'stale_since'];

describe('data-service login, health and authentication', () => {
  it('logs in with the configured credentials and refuses others with a problem body', async () => {
    const ok = await s.data('/api/auth/login', { method: 'POST', body: { username: 'demo', password: 'tirn-demo' } });
    assert.equal(ok.status, 200);
    assert.deepEqual(Object.keys(ok.json), ['token', 'expires_at']);
    assert.ok(Date.parse(ok.json.expires_at) > Date.now());
    const bad = await s.data('/api/auth/login', { method: 'POST', body: { username: 'demo', password: 'TIRN-DEMO' } });
    assert.equal(bad.status, 401);
    assert.equal(bad.json.detail, 'invalid credentials');
    assert.equal((await s.data('/api/auth/login', { method: 'POST', body: 'not json' })).status, 422);
  });

  it('answers /health without a credential', async () => {
    const r = await s.data('/health');
    assert.deepEqual(r.json, { status: 'ok', service: 'tirn-data', version: '0.9.3', min_client_version: '0.5.0' });
  });

  it('guards every /api/v1 path and the job runs', async () => {
    const token = await s.login();
    const cases = [
      [{}, true, 401],
      [{ authorization: 'Bearer wrong' }, true, 401],
      [{ authorization: 'Bearer ' }, true, 401],
      [{ authorization: `Bearer ${token}` }, true, 200],
      [{ authorization: 'Bearer serve-tok' }, true, 200],
      [{}, false, 200],
      [{ authorization: 'Bearer wrong' }, false, 401],
    ];
    for (const [headers, required, status] of cases) {
      await s.control('POST', '/config', { dataTokenRequired: required });
      for (const path of ['/api/v1/workspace/task-board', '/api/v1/account/balance', '/api/data/cron_executions?job_id=job-reply-sync&limit=20&offset=0']) {
        const r = await s.data(path, { headers });
        assert.equal(r.status, status, `${JSON.stringify(headers)} required=${required} ${path}`);
        if (status === 401) assert.equal(typeof r.json.detail, 'string');
      }
    }
  });

  it('refuses a token after expire-tokens, so that clients log in again', async () => {
    assert.equal((await api('/api/v1/account/balance')).status, 200);
    await s.control('POST', '/expire-tokens', { server: 'data' });
    const r = await api('/api/v1/account/balance');
    assert.equal(r.status, 401);
    assert.equal(r.json.error_code, 'token_invalid');
  });
});

describe('data views', () => {
  const views = [
    ['/api/v1/workspace/task-board', 'task_board', ['tasks', 'total']],
    ['/api/v1/workspace/tasks/t-2401/leads', 'task_leads', ['leads', 'total', 'total_leads', 'produced_count', 'tier_distribution', 'status', 'created_at', 'completed_at', 'error_step', 'error_message', 'failure_kind', 'market_intel']],
    ['/api/v1/workspace/leads', 'leads_list', ['leads', 'total']],
    ['/api/v1/workspace/leads/c-1000', 'lead_detail', ['company_name', 'tier', 'country_city', 'sector', 'composite_score', 'score_breakdown', 'review_state', 'search_context']],
    ['/api/v1/mail/status', 'email_status', ['period', 'domains', 'sequences']],
    ['/api/v1/mail/domain-health', 'domain_health', ['domains']],
    ['/api/v1/mail/dashboard', 'weekly_overview', ['period', 'leads', 'email', 'domain_health']],
  ];

  it('wraps every view in its envelope with a generation time', async () => {
    for (const [path, type, keys] of views) {
      const r = await api(path);
      assert.equal(r.status, 200, path);
      assert.deepEqual(Object.keys(r.json), ENVELOPE_KEYS, path);
      assert.equal(r.json.type, type);
      assert.ok(!Number.isNaN(Date.parse(r.json.generated_at)));
      assert.equal(r.json.stale, false);
      for (const k of keys) assert.ok(k in r.json.data, `${path} lacks ${k}`);
    }
  });

  it('marks views stale on request', async () => {
    await s.control('POST', '/config', { staleViews: true });
    const r = await api('/api/v1/workspace/leads');
    assert.equal(r.json.stale, true);
    assert.ok(Date.parse(r.json.stale_since) < Date.now());
  });

  it('answers unknown ids with 404 and the problem fields', async () => {
    const lead = await api('/api/v1/workspace/leads/c-missing');
    assert.equal(lead.status, 404);
    assert.equal(lead.json.error_code, 'lead_not_found');
    assert.equal(lead.json.lead_id, 'c-missing');
    assert.equal((await api('/api/v1/workspace/tasks/nope/leads')).status, 404);
  });

  it('pages and sorts the task board, and filters by kind', async () => {
    const page = (q) => api(`/api/v1/workspace/task-board?${q}`).then((r) => r.json.data);
    const p1 = await page('offset=0&limit=10&sort=created_at&order=desc');
    assert.equal(p1.tasks.length, 10);
    assert.ok(p1.total > 10);
    const times = p1.tasks.map((t) => Date.parse(t.created_at));
    assert.deepEqual(times, [...times].sort((a, b) => b - a));
    const kinds = new Set((await page('task_type=profiling&offset=0&limit=50&sort=created_at&order=desc')).tasks.map((t) => t.task_type));
    assert.deepEqual([...kinds], ['profiling']);
    const statuses = new Set((await page('offset=0&limit=100&sort=created_at&order=desc')).tasks.map((t) => t.status));
    for (const st of ['completed', 'running', 'failed', 'queued', 'cancelled']) assert.ok(statuses.has(st), st);
    assert.equal((await api('/api/v1/workspace/task-board?sort=bogus')).status, 422);
  });

  it('filters task leads by tier and sorts them by score', async () => {
    const d = (await api('/api/v1/workspace/tasks/t-2401/leads?offset=0&limit=20&tier=C&sort=composite_score&order=desc')).json.data;
    assert.ok(d.leads.every((l) => l.tier === 'C'));
    assert.equal(d.total, d.tier_distribution.C);
    assert.equal(d.total_leads, Object.values(d.tier_distribution).reduce((a, b) => a + b, 0));
    const scores = d.leads.map((l) => l.composite_score);
    assert.deepEqual(scores, [...scores].sort((a, b) => b - a));
    const failed = (await api('/api/v1/workspace/tasks/t-2405/leads')).json.data;
    assert.equal(failed.total_leads, 0);
    assert.equal(failed.failure_kind, 'config');
  });

  it('filters the leads list the way the page builds its query', async () => {
    const list = async (q) => (await api(`/api/v1/workspace/leads?${q}`)).json.data;
    const all = await list('offset=0&limit=2000&sort=score&order=desc');
    const cases = [
      ['status=needs_review', (l) => l.status === 'needs_review'],
      ['tier=A', (l) => l.tier === 'A'],
      ['task_id=t-2403', (l) => l.task_id === 't-2403'],
      [`product=${encodeURIComponent('液压折弯机')}`, (l) => l.product === '液压折弯机'],
      [`country=${encodeURIComponent('越南')}`, (l) => l.country_city.endsWith(', VN')],
      ['has_email=true', (l) => l.has_email],
      ['contact_mined=true', (l) => l.contact_mined],
      ['recontactable=true', (l) => l.recontactable],
      ['quadrant=unprofiled', (l) => l.risk_tier === null],
      [`q=${encodeURIComponent('saigon')}`, (l) => /saigon/i.test(l.company_name)],
    ];
    for (const [q, pred] of cases) {
      const d = await list(`${q}&offset=0&limit=2000&sort=score&order=desc`);
      assert.ok(d.total > 0, q);
      assert.equal(d.total, all.leads.filter(pred).length, q);
      assert.ok(d.leads.every(pred), q);
    }
    assert.equal((await api('/api/v1/workspace/leads?status=weird')).status, 422);
    assert.equal((await api('/api/v1/workspace/leads?quadrant=weird')).status, 422);
    const withOptions = await list('include_options=1&offset=0&limit=1&sort=score&order=desc');
    assert.ok(withOptions.filter_options.products.includes('数控车床'));
    assert.ok(withOptions.filter_options.countries.includes('越南'));
    assert.equal('filter_options' in all, false);
  });

  it('sorts leads with missing scores last in both orders', async () => {
    for (const order of ['asc', 'desc']) {
      const leads = (await api(`/api/v1/workspace/leads?offset=0&limit=2000&sort=score&order=${order}`)).json.data.leads;
      const firstNull = leads.findIndex((l) => l.composite_score === null);
      assert.ok(firstNull > 0);
      assert.ok(leads.slice(firstNull).every((l) => l.composite_score === null), order);
    }
  });

  it('answers the quadrant, select-all, queue depth and revision probes', async () => {
    const q = (await api('/api/v1/workspace/leads/quadrant')).json;
    assert.deepEqual(Object.keys(q), ['companies', 'threshold', 'generated_at']);
    assert.ok(q.companies.some((c) => c.profiling === null) && q.companies.some((c) => c.composite_score === null));
    const sel = (await api('/api/v1/workspace/leads/select-all?status=untouched')).json;
    assert.equal(sel.company_ids.length, sel.total);
    assert.ok(sel.rows.every((r) => r.status === 'untouched'));
    const depth = (await api('/api/v1/workspace/leads/queue-depth')).json;
    assert.ok(Number.isInteger(depth.queued) && depth.queued >= 0);
    const rev = (await api('/api/v1/workspace/revision')).json;
    assert.deepEqual(Object.keys(rev.revisions), ['tasks', 'leads']);
  });

  it('keeps the account shapes exact', async () => {
    const bal = (await api('/api/v1/account/balance')).json;
    assert.deepEqual(Object.keys(bal).sort(), ['balance', 'currency', 'email', 'membership_expires_at', 'name', 'status', 'tenant_id', 'usable']);
    const con = (await api('/api/v1/account/consumption?limit=50')).json;
    assert.deepEqual(Object.keys(con), ['tenant_id', 'limit', 'items']);
    assert.ok(con.items.length > 10);
    for (const item of con.items) assert.deepEqual(Object.keys(item), ['at', 'feature', 'variant', 'object', 'price_version', 'credits']);
    assert.ok(con.items.some((i) => i.at === null));
  });

  it('pages scheduled-job runs and refuses a missing job id', async () => {
    const page = (q) => api(`/api/data/cron_executions?${q}`).then((r) => r.json);
    const p1 = await page('job_id=job-reply-sync&limit=20&offset=0');
    assert.equal(p1.executions.length, 20);
    assert.equal(p1.total, 45);
    assert.deepEqual([p1.limit, p1.offset], [20, 0]);
    const p3 = await page('job_id=job-reply-sync&limit=20&offset=40');
    assert.equal(p3.executions.length, 5);
    assert.equal((await page('job_id=job-domain-check&limit=20&offset=0')).total, 0);
    assert.equal((await api('/api/data/cron_executions?limit=20&offset=0')).status, 422);
    assert.ok(p1.executions.some((e) => e.status === 'failed' && e.error.length > 60));
  });
});

async function withStream(fn) {
  const token = await s.login();
  const st = await openStream(`${s.dataServiceUrl}/api/v1/workspace/revision/stream`, { authorization: `Bearer ${token}` });
  await st.waitFor((x) => x.raw.includes(': stream open'));
  try {
    return await fn(st);
  } finally {
    st.close();
  }
}

const revisionsOf = (st) => st.frames().frames.filter((f) => f.event === 'revision').map((f) => JSON.parse(f.data));

describe('writes and their revision frames', () => {
  const post = (path, body) => api(path, { method: 'POST', body });
  const writes = [
    ['ignore a lead', () => post('/api/v1/leads/ignore', { company_id: 'c-1001', reason: 'not_relevant' }), ['leads']],
    ['review decision', () => post('/api/v1/leads/review-decision', { company_id: 'c-1002', decision: 'clear', target_customer_types: null }), ['leads']],
    ['write a note', () => post('/api/v1/leads/c-1000/notes', { note: '背调：低风险' }), ['leads']],
    ['cancel a queued task', () => post('/api/v1/leads/tasks/t-2411/cancel', {}), ['tasks']],
    ['pause a sequence', () => post('/api/v1/mail/sequence/pause', { sequence_id: 'standard-4step' }), ['mail', 'leads']],
    ['save consent', () => api('/api/v1/settings/citation-consent', { method: 'PUT', body: { consented: true, consent_doc_version: '2026-10-25-v1', consented_by: 'desktop', channel: 'desktop_master' } }), ['settings']],
    ['start contact mining', () => post('/api/v1/leads/enrich/run', { company_id: 'c-1015', force: false }), ['tasks']],
  ];

  it('emits one frame per touched domain with a growing revision', async () => {
    await withStream(async (st) => {
      let last = 0;
      for (const [name, write, domains] of writes) {
        const before = revisionsOf(st).length;
        const r = await write();
        assert.equal(r.status, 200, `${name}: ${r.text}`);
        await st.waitFor(() => revisionsOf(st).length >= before + domains.length);
        const got = revisionsOf(st).slice(before);
        assert.deepEqual(got.map((f) => f.domain), domains, name);
        for (const f of got) {
          assert.ok(f.revision > last, name);
          last = f.revision;
        }
      }
      const probe = (await api('/api/v1/workspace/revision')).json.revisions;
      const frames = revisionsOf(st);
      for (const domain of ['tasks', 'leads']) assert.equal(probe[domain], frames.filter((f) => f.domain === domain).at(-1).revision, domain);
    });
  });

  it('sends nothing for reads or refused writes', async () => {
    await withStream(async (st) => {
      await api('/api/v1/workspace/leads');
      const refused = await post('/api/v1/leads/ignore', { company_id: 'c-1000', reason: 'other' });
      assert.equal(refused.status, 409);
      assert.equal(refused.json.error_code, 'lead_not_ignorable');
      assert.equal((await post('/api/v1/leads/ignore', { company_id: 'c-1001', reason: 'bogus' })).status, 422);
      await sleep(100);
      assert.equal(revisionsOf(st).length, 0);
    });
  });
});

describe('lead review', () => {
  const post = (path, body) => api(path, { method: 'POST', body }).then((r) => r.json);
  const lead = (id) => api(`/api/v1/workspace/leads/${id}`).then((r) => r.json.data);

  it('settles outreach and business-type reviews', async () => {
    assert.deepEqual(await post('/api/v1/leads/review-decision', { company_id: 'c-1002', decision: 'clear', target_customer_types: null }), { outcome: 'clear', fully_cleared: true, remaining_flags: 0 });
    assert.equal((await lead('c-1002')).review_state, 'human_cleared');
    // c-1036 carries a business-type doubt besides a low-confidence flag.
    assert.deepEqual(await post('/api/v1/leads/review-decision', { company_id: 'c-1036', decision: 'clear', target_customer_types: null }), { outcome: 'still_review', fully_cleared: false, remaining_flags: 1 });
    assert.deepEqual(await post('/api/v1/leads/review-customer-type', { company_id: 'c-1036', customer_type: 'importer', target_customer_types: ['distributor', 'importer'] }), { outcome: 'clear', fully_cleared: true, remaining_flags: 0 });
    // c-1035 has no classified business type: nothing can be confirmed yet.
    const unclassified = await api('/api/v1/leads/review-business-type-confirm', { method: 'POST', body: { company_id: 'c-1035', target_customer_types: ['distributor'] } });
    assert.equal(unclassified.status, 422);
    assert.equal(unclassified.json.error_code, 'review_unavailable');
    assert.deepEqual(await post('/api/v1/leads/review-decision', { company_id: 'c-1009', decision: 'reject', target_customer_types: null }), { outcome: 'reject', fully_cleared: false, remaining_flags: 1 });
    assert.equal((await lead('c-1009')).review_state, 'human_rejected');
    assert.deepEqual(await post('/api/v1/leads/review-recover', { company_id: 'c-1009' }), { ok: true });
    assert.equal((await lead('c-1009')).needs_review, true);
  });

  it('compares business types trimmed and lower-cased on both sides, and charges only a clearing pass', async () => {
    const before = (await api('/api/v1/account/balance')).json.balance;
    // A skip records nothing: the decision contract knows only clear and reject.
    const skip = await api('/api/v1/leads/review-decision', { method: 'POST', body: { company_id: 'c-1002', decision: 'skip', target_customer_types: null } });
    assert.equal(skip.status, 422);
    assert.equal((await lead('c-1002')).needs_review, true);
    assert.deepEqual(await post('/api/v1/leads/review-customer-type', { company_id: 'c-1035', customer_type: 'importer', target_customer_types: [' Importer '] }), { outcome: 'clear', fully_cleared: true, remaining_flags: 0 });
    const after = (await api('/api/v1/account/balance')).json.balance;
    assert.equal(Math.round((before - after) * 1000) / 1000, 10);
    const latest = (await api('/api/v1/account/consumption?limit=1')).json.items;
    assert.deepEqual([latest.length, latest[0].credits], [1, 10]);
  });

  it('ignores and recovers a lead back to its earlier status', async () => {
    await post('/api/v1/leads/ignore', { company_id: 'c-1002', reason: 'non_buyer' });
    assert.equal((await lead('c-1002')).ignore_reason, 'non_buyer');
    await post('/api/v1/leads/ignore-recover', { company_id: 'c-1002' });
    const row = (await api('/api/v1/workspace/leads?task_id=t-2401&offset=0&limit=50&sort=score&order=desc')).json.data.leads.find((l) => l.company_id === 'c-1002');
    assert.equal(row.status, 'needs_review');
    assert.equal(row.ignore_reason, null);
  });
});

describe('background checks and contact mining', () => {
  it('runs a background check from submission to report', async () => {
    await s.control('POST', '/config', { taskQueueMs: 50, taskRunMs: 100 });
    const run = (await api('/api/v1/profiling/run', { method: 'POST', body: { company_name: 'Hanoi Industrial Machinery JSC', company_id: 'c-1001', website: null, depth: 'quick', force: false } })).json;
    assert.equal(run.outcome, 'submitted');
    assert.equal(run.reused, false);
    const again = (await api('/api/v1/profiling/run', { method: 'POST', body: { company_name: 'Hanoi Industrial Machinery JSC', company_id: 'c-1001', website: null, depth: 'quick', force: false } })).json;
    assert.deepEqual(again, { outcome: 'inflight', task_id: run.task_id });
    const st0 = (await api(`/api/v1/profiling/status/${run.task_id}`)).json;
    assert.deepEqual(Object.keys(st0), ['task_id', 'status', 'queue_position', 'error_message', 'error_step', 'company_name', 'country', 'website', 'depth', 'failure_kind']);
    assert.equal((await api(`/api/v1/profiling/report/${run.task_id}`)).json.outcome, 'not_ready');
    await sleep(300);
    assert.equal((await api(`/api/v1/profiling/status/${run.task_id}`)).json.status, 'completed');
    const report = (await api(`/api/v1/profiling/report/${run.task_id}`)).json;
    assert.equal(report.outcome, 'persisted');
    assert.equal(report.report_row.company_id, 'c-1001');
    assert.ok(JSON.parse(report.report_row.summary_stats).dimensions.legal);
    const state = (await api('/api/v1/leads/c-1001/profiling')).json;
    assert.equal(state.inflight, null);
    assert.equal(state.report_row.depth, 'quick');
    const reused = (await api('/api/v1/profiling/run', { method: 'POST', body: { company_name: 'Hanoi Industrial Machinery JSC', company_id: 'c-1001', website: null, depth: 'quick', force: false } })).json;
    assert.equal(reused.outcome, 'reused');
    assert.deepEqual((await api(`/api/v1/profiling/local/${run.task_id}`)).json, { outcome: 'none', task_id: run.task_id, report_row: null, error_message: null });
  });

  it('cancels only what has not started', async () => {
    await s.control('POST', '/config', { autoAdvanceTasks: false });
    const run = (await api('/api/v1/leads/enrich/run', { method: 'POST', body: { company_id: 'c-1001', force: false } })).json;
    assert.equal(run.status, 'queued');
    assert.deepEqual((await api(`/api/v1/leads/enrich/tasks/${run.task_id}/cancel`, { method: 'POST', body: {} })).json.outcome, 'cancelled');
    const running = (await api('/api/v1/profiling/tasks/p-3103/cancel', { method: 'POST', body: {} })).json;
    assert.deepEqual(running, { outcome: 'not_cancellable', message: '任务已开始执行，无法取消' });
    assert.equal((await api('/api/v1/profiling/tasks/nope/cancel', { method: 'POST', body: {} })).status, 404);
  });

  it('mines contacts, reports "done", and fails a company without any mailbox', async () => {
    await s.control('POST', '/config', { autoAdvanceTasks: false });
    assert.equal((await api('/api/v1/leads/c-1001/enrich')).status, 404);
    const run = (await api('/api/v1/leads/enrich/run', { method: 'POST', body: { company_id: 'c-1001', force: false } })).json;
    assert.equal((await api('/api/v1/leads/c-1001/enrich')).json.inflight.task_id, run.task_id);
    await s.control('POST', '/tasks/finish', { task_id: run.task_id });
    assert.equal((await api(`/api/v1/leads/enrich/status/${run.task_id}`)).json.status, 'done');
    const result = (await api(`/api/v1/leads/enrich/result/${run.task_id}`)).json;
    assert.equal(result.outcome, 'persisted');
    assert.ok(result.contact_fields.email.includes('@'));
    // c-1005 has no mailbox on record.
    const noMail = (await api('/api/v1/leads/enrich/run', { method: 'POST', body: { company_id: 'c-1005', force: false } })).json;
    await s.control('POST', '/tasks/finish', { task_id: noMail.task_id });
    const failed = (await api(`/api/v1/leads/enrich/status/${noMail.task_id}`)).json;
    assert.equal(failed.status, 'failed');
    assert.equal(failed.failure_kind, 'config');
    assert.equal(typeof failed.error_step, 'string');
  });
});

describe('mail', () => {
  it('lists sequences, members, messages, outbox and replies', async () => {
    const list = (await api('/api/v1/mail/sequences')).json.sequences;
    assert.deepEqual(list.map((x) => x.sequence_id), ['standard-4step', 'aggressive-7step']);
    const detail = (await api('/api/v1/mail/sequences?sequence_id=standard-4step')).json;
    assert.equal(detail.total_members, detail.members.length);
    const member = detail.members[0];
    const msgs = (await api(`/api/v1/mail/sequence/messages?sequence_id=standard-4step&lead_id=${member.lead_id}`)).json.messages;
    assert.equal(msgs.length, 4);
    assert.ok(msgs.every((m) => Number.isInteger(m.id) && typeof m.footer === 'string'));
    const out = (await api('/api/v1/mail/outbox?offset=0&limit=50')).json;
    assert.deepEqual(Object.keys(out), ['outbox', 'total', 'limit', 'offset']);
    assert.ok(out.outbox.some((o) => o.body_text === null));
    const mine = (await api('/api/v1/mail/outbox?company_id=c-1004&offset=0&limit=100')).json.outbox;
    assert.ok(mine.length > 0 && mine.every((o) => o.lead_id === 'c-1004'));
    const replies = (await api('/api/v1/mail/replies?limit=100')).json;
    assert.ok(replies.replies.some((r) => r.classification === 'auto_reply'));
    assert.equal((await api('/api/v1/mail/sequences?sequence_id=nope')).status, 404);
  });

  it('edits only unsent messages', async () => {
    const msgs = (await api('/api/v1/mail/sequence/messages?sequence_id=standard-4step&lead_id=c-1000')).json.messages;
    const unsent = msgs.find((m) => m.editable);
    const sent = msgs.find((m) => !m.editable);
    assert.deepEqual((await api('/api/v1/mail/message/edit', { method: 'POST', body: { message_id: unsent.id, body: 'Hi again' } })).json, { message_id: unsent.id, edited: true });
    assert.equal((await api('/api/v1/mail/message/edit', { method: 'POST', body: { message_id: sent.id, body: 'x' } })).status, 409);
  });

  it('plans product lines, previews, saves edits with revision checks and enrols', async () => {
    const leads = ['c-1002', 'c-1005', 'c-1016', 'c-1000', 'c-1018', 'c-missing'];
    const plan = (await api('/api/v1/mail/product-line-plan', { method: 'POST', body: { lead_ids: leads } })).json;
    assert.equal(plan.unknown_lead_count, 1);
    assert.equal(plan.ready, false);
    const open = plan.groups.find((g) => g.resolution === 'unresolved');
    assert.ok(open && open.reason);
    const saved = (await api('/api/v1/mail/task-product-lines', { method: 'PUT', body: { task_ids: open.task_ids, product_line_id: 'pl-cnc' } })).json;
    assert.equal(saved.product_line_name, '数控车床');
    const plan2 = (await api('/api/v1/mail/product-line-plan', { method: 'POST', body: { lead_ids: leads } })).json;
    assert.equal(plan2.ready, true);
    assert.equal(plan2.groups.find((g) => g.source_product === open.source_product).resolution, 'manual');

    await s.control('POST', '/config', { previewMs: 100 });
    const start = (await api('/api/v1/mail/preview', { method: 'POST', body: { lead_ids: leads, sequence_id: 'standard-4step', product_line_by_task_id: {} } })).json;
    const token = start.preview_token;
    assert.equal((await api(`/api/v1/mail/preview/${token}`)).json.status, 'running');
    await sleep(150);
    const done = (await api(`/api/v1/mail/preview/${token}`)).json;
    assert.equal(done.status, 'completed');
    assert.equal(done.excluded.unknown, 1);
    assert.equal(done.excluded.contacted, 1);
    assert.ok(done.messages.length > 0 && done.messages.every((m) => m.target_language === 'en'));
    const m = done.messages[0];
    const stale = await api(`/api/v1/mail/preview/${token}/messages`, { method: 'PATCH', body: { payload_revision: done.payload_revision + 5, overrides: [] } });
    assert.equal(stale.status, 409);
    const edit = (await api(`/api/v1/mail/preview/${token}/messages`, { method: 'PATCH', body: { payload_revision: done.payload_revision, overrides: [{ lead_id: m.lead_id, step: m.step, subject: 'New subject' }] } })).json;
    assert.equal(edit.updated, 1);
    assert.equal(edit.payload_revision, done.payload_revision + 1);
    const enroll = (await api('/api/v1/mail/enroll', { method: 'POST', body: { preview_token: token, payload_revision: edit.payload_revision } })).json;
    assert.equal(enroll.enrolled, new Set(done.messages.map((x) => x.lead_id)).size);
    assert.equal(enroll.first_batch_sent + enroll.queued, enroll.enrolled);
    assert.equal((await api('/api/v1/mail/enroll', { method: 'POST', body: { preview_token: token, payload_revision: edit.payload_revision } })).status, 409);
    assert.equal((await api('/api/v1/mail/preview/pv-unknown')).status, 404);
  });

  it('reports a scripted preview failure with its problem fields', async () => {
    await s.control('POST', '/config', { previewMs: 0, previewFailure: { error: '发件人签名缺少公司邮寄地址', error_code: 'missing_sender_address', error_source: 'mail_profile', field_key: 'sender_address' } });
    const { preview_token: token } = (await api('/api/v1/mail/preview', { method: 'POST', body: { lead_ids: ['c-1002'], sequence_id: 'standard-4step', product_line_by_task_id: {} } })).json;
    const r = (await api(`/api/v1/mail/preview/${token}`)).json;
    assert.equal(r.status, 'failed');
    assert.equal(r.error_code, 'missing_sender_address');
    assert.equal(r.field_key, 'sender_address');
  });
});

describe('citation consent', () => {
  it('stores the consent and refuses a malformed write', async () => {
    const put = (body) => api('/api/v1/settings/citation-consent', { method: 'PUT', body });
    const r = (await put({ consented: true, consent_doc_version: '2026-10-25-v1', consented_by: 'desktop:mbp', channel: 'desktop_master' })).json;
    assert.equal(r.consented, true);
    assert.equal(r.consented_by, 'desktop:mbp');
    assert.ok(!Number.isNaN(Date.parse(r.consented_at)));
    assert.deepEqual((await api('/api/v1/settings/citation-consent')).json, r);
    assert.equal((await put({ consented: 'yes', consent_doc_version: 'v', consented_by: 'd', channel: 'c' })).status, 422);
  });
});

describe('timing beacon', () => {
  it('accepts the beacon without a credential and without content', async () => {
    const r = await request(`${s.dataServiceUrl}/api/v1/__perf?view=backend&pre=0.4&http=12.8&post=0.1`);
    assert.equal(r.status, 204);
  });
});
