// The page refuses any reply that does not match its shapes; these checks
// hold every seeded view and card to those shapes (types, nullability,
// enumerations), so that a change of the seed cannot break the page.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openChannel, startStandin } from './helpers.mjs';

const T = 'text';
const N = 'number';
const B = 'boolean';
const nul = (t) => ({ nullable: t });
const opt = (t) => ({ optional: t });
const list = (t) => ({ list: t });
const oneOf = (...v) => ({ oneOf: v });
const map = (t) => ({ map: t });

function check(value, shape, path = '$') {
  if (shape && typeof shape === 'object' && 'optional' in shape) return value === undefined ? [] : check(value, shape.optional, path);
  if (value === undefined) return [`${path} missing`];
  if (shape && typeof shape === 'object' && 'nullable' in shape) return value === null ? [] : check(value, shape.nullable, path);
  if (shape === T) return typeof value === 'string' ? [] : [`${path} not text`];
  if (shape === N) return typeof value === 'number' && Number.isFinite(value) ? [] : [`${path} not a number`];
  if (shape === B) return typeof value === 'boolean' ? [] : [`${path} not boolean`];
  if (shape === 'any') return [];
  if (shape.oneOf) return shape.oneOf.includes(value) ? [] : [`${path} = ${JSON.stringify(value)} not in ${shape.oneOf.join('|')}`];
  if (shape.list) return Array.isArray(value) ? value.flatMap((v, i) => check(v, shape.list, `${path}[${i}]`)) : [`${path} not a list`];
  if (shape.map) return value && typeof value === 'object' && !Array.isArray(value) ? Object.entries(value).flatMap(([k, v]) => check(v, shape.map, `${path}.${k}`)) : [`${path} not a map`];
  if (!value || typeof value !== 'object' || Array.isArray(value)) return [`${path} not an object`];
  return Object.entries(shape).flatMap(([k, t]) => check(value[k], t, `${path}.${k}`));
}

const period = { start: T, end: T };
const searchContext = nul({ product: T, markets: list({ name: T, iso2: T }), customer_types: list(T) });
const reviewReason = { kind: oneOf('low_confidence', 'rule_failure', 'exemption'), event_type: nul(T), confidence: nul(N), threshold: nul(N), summary_zh: nul(T), rule: T };
const taskType = oneOf('discover', 'profiling', 'enrich');

const SHAPES = {
  task_board: {
    tasks: list({ task_id: T, product: T, product_line_id: T, market: T, status: T, lead_count: nul(N), created_at: nul(T), completed_at: nul(T), task_type: taskType, company_id: nul(T), rerun_of: nul(T), credits: nul(N), sync_error: nul(T), search_context: searchContext }),
    total: N,
  },
  task_leads: {
    leads: list({ company_id: T, company_name: T, tier: T, composite_score: nul(N), country_city: T, ignore_reason: nul(T) }),
    total: N,
    total_leads: N,
    produced_count: N,
    tier_distribution: { A: N, B: N, C: N, D: N },
    status: T,
    created_at: nul(T),
    completed_at: nul(T),
    error_step: nul(T),
    error_message: nul(T),
    failure_kind: nul(oneOf('transient', 'config')),
    market_intel: nul(map('any')),
  },
  leads_list: {
    leads: list({
      task_id: T, company_id: T, company_name: T, tier: T, composite_score: nul(N), country_city: T, product: T, product_line_id: opt(T), market: T, created_at: T,
      status: oneOf('rejected', 'needs_review', 'bounced', 'suppressed', 'replied', 'sent', 'in_sequence', 'untouched', 'ignored'),
      needs_review: B, mail_status: T, has_email: B, step_progress: nul(T), paused: B, recontactable: B, ignore_reason: nul(T), risk_tier: nul(T), profiled_at: nul(T),
      contact_mined: B, contact_mined_at: nul(T), decision_maker_count: N, score_breakdown: nul(map('any')), review_reasons: list(reviewReason),
    }),
    total: N,
  },
  lead_detail: {
    company_name: T, tier: T, country_city: T, sector: T, composite_score: nul(N), score_breakdown: nul(map('any')), is_competitor: B, google_maps_rating: nul(N), google_maps_reviews: nul(N),
    contact_mined: B, ai_summary: nul(T), ai_summary_generated_at: nul(T), mail_status: T, mail_sent_at: nul(T), mail_replied_at: nul(T), phone: T, website: T, address: T,
    procurement_signals: nul(list({ date: nul(T), title: T, title_zh: nul(T), url: T, snippet: T, type: T })),
    company_events: nul(list({ date: nul(T), summary_zh: nul(T), summary: nul(T), description: T, source_url: nul(T), snippet: nul(T), type: T, title: T })),
    is_existing_customer: B, likely_retailer: B, needs_review: B, review_state: T, ignore_reason: opt(nul(T)), review_reasons: list(reviewReason), customer_type: T,
    google_maps_types: nul(T), retailer_judged_by: nul(T), target_customer_types: nul(list(T)), source_url: T, created_at: T, task_id: T, product: T, market: T,
    source_task_status: nul(T), search_context: searchContext,
  },
  email_status: { period, domains: list({ domain: T, sent: N, delivery_rate: N, bounce_rate: N, suppressed: N }), sequences: list({ id: T, name: T, enrolled: N, sent: N, pending: N }) },
  domain_health: { domains: list({ domain: T, is_paused: B, warmup_status: T, spf: B, dkim: B, dmarc: B, delivery_rate: N, sent: N }) },
  weekly_overview: { period, leads: { grade_a: N, grade_b: N, grade_c: N, grade_d: opt(N), total_new: N }, email: { sent: N, replied: N, reply_rate: N, bounced: N, bounce_rate: N }, domain_health: { healthy: N, warning: N, critical: N } },
  score_grid: { period, grades: list(T), intents: list(T), cells: map(N), total: N },
  leads_history: { tasks: list({ task_id: T, product: T, market: T, status: T, created_at: T, lead_count: N, task_type: opt(taskType), search_context: searchContext }), total: N },
  attention_list: { items: list({ kind: oneOf('aborted_sequence', 'bounce_spike', 'quota_warning'), severity: oneOf('critical', 'warning', 'info'), title: T, detail: T, action: T }) },
  report_preview: { format: oneOf('csv', 'html'), columns: list(T), rows: list(list(T)), count: N },
};

// A market entry of a search context is strict: a name and an iso2 of at most two letters.
function strictSearchContext(ctx) {
  if (ctx === null) return true;
  const typeOk = (t) => /^[a-z][a-z0-9_]{0,63}$/.test(t) && t !== 'unknown';
  return (
    Object.keys(ctx).sort().join() === 'customer_types,markets,product' &&
    ctx.product.trim() !== '' &&
    ctx.markets.length > 0 &&
    ctx.markets.every((m) => Object.keys(m).sort().join() === 'iso2,name' && m.name.trim() !== '' && /^([A-Za-z]{2})?$/.test(m.iso2)) &&
    ctx.customer_types.length > 0 &&
    new Set(ctx.customer_types).size === ctx.customer_types.length &&
    ctx.customer_types.every(typeOk)
  );
}

let s;
let api;
before(async () => {
  s = await startStandin(['--data-open']);
  api = (path) => s.data(path).then((r) => r.json);
});
after(() => s.stop());

describe('shapes the page validates', () => {
  it('holds every seeded view to its shape', async () => {
    const board = (await api('/api/v1/workspace/task-board?offset=0&limit=100&sort=created_at&order=desc')).data;
    const leads = (await api('/api/v1/workspace/leads?offset=0&limit=200&sort=score&order=desc')).data;
    const views = [
      ['task_board', board],
      ['leads_list', leads],
      ['email_status', (await api('/api/v1/mail/status')).data],
      ['domain_health', (await api('/api/v1/mail/domain-health')).data],
      ['weekly_overview', (await api('/api/v1/mail/dashboard')).data],
    ];
    for (const t of board.tasks.filter((x) => x.task_type === 'discover')) views.push(['task_leads', (await api(`/api/v1/workspace/tasks/${t.task_id}/leads?offset=0&limit=20&sort=created_at&order=desc`)).data]);
    for (const l of leads.leads) views.push(['lead_detail', (await api(`/api/v1/workspace/leads/${l.company_id}`)).data]);
    for (const [type, data] of views) assert.deepEqual(check(data, SHAPES[type]), [], type);
    for (const t of board.tasks) assert.ok(strictSearchContext(t.search_context), `${t.task_id} search context`);
  });

  it('holds every result card of the agent to its shape', async () => {
    const ch = await openChannel(`ws://127.0.0.1:${s.gatewayPort}/api/ws?token=${encodeURIComponent(s.token)}`);
    try {
      await s.control('POST', '/agent', { deltaDelayMs: 0, toolStepMs: 0 });
      const { session_id: live } = await ch.call('session.create', {});
      for (const prompt of ['今日概览', 'ICP', '拓客历史', '邮件状态', '域名健康', '报告预览', '需要注意']) {
        ch.events.length = 0;
        await ch.call('prompt.submit', { session_id: live, text: prompt });
        await ch.waitEvent('message.complete');
        const env = JSON.parse(ch.events.find((e) => e.type === 'tool.complete').payload.result.stdout);
        assert.deepEqual(check(env.data, SHAPES[env.type]), [], env.type);
      }
    } finally {
      ch.close();
    }
  });

  it('keeps the session history records readable', async () => {
    const sessions = (await s.gw('/api/sessions?limit=100&order=recent&archived=exclude')).json.sessions;
    for (const x of sessions) {
      const page = (await s.gw(`/api/sessions/${x.id}/messages?limit=20&offset=0&order=latest`)).json;
      assert.deepEqual(check(page, { session_id: T, messages: list({ role: T, content: nul(T), timestamp: nul(N) }) }), [], x.id);
      assert.ok(page.messages.every((m) => typeof m.id === 'number' || typeof m.id === 'string'));
    }
  });
});
