// Projections of the workspace state into the shapes the page validates.
import { MARKETS } from './seed.mjs';
import { DAY, iso, round1 } from './util.mjs';
import { fail } from './core.mjs';

export const QUADRANT_THRESHOLD = { x: 65, y: 60 };

export const LEAD_STATUSES = ['rejected', 'needs_review', 'bounced', 'suppressed', 'replied', 'sent', 'in_sequence', 'untouched', 'ignored'];

function intParam(query, key, fallback, max = 10_000) {
  const raw = query.get(key);
  if (raw === null || raw === '') return fallback;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < 0) fail(422, `${key} must be a non-negative integer`);
  return Math.min(n, max);
}

function orderParam(query, fallback = 'desc') {
  const order = query.get('order') ?? fallback;
  if (order !== 'asc' && order !== 'desc') fail(422, 'order must be asc or desc');
  return order;
}

function compare(a, b) {
  if (a === b) return 0;
  if (a === null || a === undefined) return 1;
  if (b === null || b === undefined) return -1;
  if (typeof a === 'string') return a.localeCompare(b);
  return a < b ? -1 : 1;
}

function sortBy(rows, keyFn, order) {
  const dir = order === 'asc' ? 1 : -1;
  return rows
    .map((row, i) => ({ row, i, k: keyFn(row) }))
    .sort((x, y) => {
      // Missing values always go last, whatever the order.
      if (x.k === null || x.k === undefined) return y.k === null || y.k === undefined ? x.i - y.i : 1;
      if (y.k === null || y.k === undefined) return -1;
      return compare(x.k, y.k) * dir || x.i - y.i;
    })
    .map((x) => x.row);
}

export function envelope(state, type, data) {
  return {
    type,
    generated_at: iso(Date.now()),
    data,
    stale: Boolean(state.config.staleViews),
    stale_since: state.config.staleViews ? iso(Date.now() - 25 * 60_000) : null,
  };
}

export function weekPeriod(now = Date.now()) {
  const d = new Date(now);
  const day = (d.getUTCDay() + 6) % 7;
  const start = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() - day);
  return { start: iso(start).slice(0, 10), end: iso(start + 6 * DAY).slice(0, 10), startMs: start };
}

export function countryCity(lead) {
  return `${lead.city}, ${lead.iso2}`;
}

export function taskRow(t) {
  return {
    task_id: t.task_id,
    product: t.product,
    product_line_id: t.product_line_id ?? '',
    market: t.market,
    status: t.status,
    lead_count: t.lead_count ?? null,
    created_at: t.created_at,
    completed_at: t.completed_at,
    task_type: t.task_type,
    company_id: t.company_id,
    rerun_of: t.rerun_of,
    credits: t.credits,
    sync_error: t.sync_error,
    search_context: t.search_context,
  };
}

export function taskBoard(state, query) {
  let tasks = state.tasks;
  const type = query.get('task_type');
  if (type) {
    if (!['discover', 'profiling', 'enrich'].includes(type)) fail(422, 'task_type must be discover, profiling or enrich');
    tasks = tasks.filter((t) => t.task_type === type);
  }
  const q = (query.get('q') ?? '').trim().toLowerCase();
  if (q) tasks = tasks.filter((t) => `${t.product} ${t.market}`.toLowerCase().includes(q));
  const sort = query.get('sort') ?? 'created_at';
  const keys = {
    created_at: (t) => Date.parse(t.created_at),
    lead_count: (t) => t.lead_count,
    status: (t) => t.status,
    duration: (t) => (t.completed_at ? Date.parse(t.completed_at) : Date.now()) - Date.parse(t.created_at),
    task_type: (t) => t.task_type,
  };
  if (!keys[sort]) fail(422, `unknown sort key ${sort}`);
  const sorted = sortBy(tasks, keys[sort], orderParam(query));
  const offset = intParam(query, 'offset', 0);
  const limit = intParam(query, 'limit', 10, 500);
  return { tasks: sorted.slice(offset, offset + limit).map(taskRow), total: sorted.length };
}

function tierCounts(leads) {
  const counts = { A: 0, B: 0, C: 0, D: 0 };
  for (const l of leads) counts[l.tier] += 1;
  return counts;
}

export function taskLeads(state, taskId, query) {
  const task = state.tasks.find((t) => t.task_id === taskId);
  if (!task) fail(404, `task ${taskId} not found`, { error_code: 'task_not_found', error_source: 'workspace' });
  const all = state.leads.filter((l) => l.task_id === taskId);
  let rows = all;
  const tier = query.get('tier');
  if (tier) {
    if (!['A', 'B', 'C', 'D'].includes(tier)) fail(422, 'tier must be one of A, B, C, D');
    rows = rows.filter((l) => l.tier === tier);
  }
  const sort = query.get('sort') ?? 'created_at';
  const keys = { composite_score: (l) => l.composite_score, created_at: (l) => Date.parse(l.created_at), company_name: (l) => l.company_name };
  if (!keys[sort]) fail(422, `unknown sort key ${sort}`);
  rows = sortBy(rows, keys[sort], orderParam(query));
  const offset = intParam(query, 'offset', 0);
  const limit = intParam(query, 'limit', 20, 500);
  return {
    leads: rows.slice(offset, offset + limit).map((l) => ({
      company_id: l.company_id,
      company_name: l.company_name,
      tier: l.tier,
      composite_score: l.composite_score,
      country_city: countryCity(l),
      ignore_reason: l.ignore_reason,
    })),
    total: rows.length,
    total_leads: all.length,
    produced_count: task.produced_count ?? all.length,
    tier_distribution: tierCounts(all),
    status: task.status,
    created_at: task.created_at,
    completed_at: task.completed_at,
    error_step: task.error_step,
    error_message: task.error_message,
    failure_kind: task.failure_kind,
    market_intel: task.market_intel,
  };
}

function quadrantOf(lead) {
  if (!lead.profiling) return 'unprofiled';
  if (lead.composite_score === null) return null;
  const x = lead.composite_score >= QUADRANT_THRESHOLD.x;
  const y = (lead.profiling.overall_rating ?? 0) >= QUADRANT_THRESHOLD.y;
  if (x && y) return 'priority';
  if (x) return 'caution';
  if (y) return 'observe';
  return 'defer';
}

export function countryName(lead) {
  return MARKETS[lead.iso2] ?? lead.iso2;
}

// What the search field matches: company, domain, decision makers and mail addresses.
function searchText(l) {
  const people = (l.dm ?? []).flatMap((d) => [d.name, d.email ?? '']);
  const mails = l.contact_fields ? [l.contact_fields.email ?? '', l.contact_fields.decision_maker_email ?? ''] : [];
  const host = l.website ? l.website.replace(/^https?:\/\//, '') : '';
  return [l.company_name, host, countryCity(l), l.product, l.sector, ...people, ...mails].join(' ').toLowerCase();
}

export function filterLeads(state, query) {
  let rows = state.leads;
  const text = (key) => query.get(key) ?? '';
  const flag = (key) => {
    const v = query.get(key);
    if (v === null || v === '') return false;
    if (v === 'true' || v === '1') return true;
    if (v === 'false' || v === '0') return false;
    fail(422, `${key} must be true or false`);
    return false;
  };
  const tier = text('tier');
  if (tier) rows = rows.filter((l) => l.tier === tier);
  const status = text('status');
  if (status) {
    if (!LEAD_STATUSES.includes(status)) fail(422, `unknown status ${status}`);
    rows = rows.filter((l) => l.status === status);
  }
  const taskId = text('task_id');
  if (taskId) rows = rows.filter((l) => l.task_id === taskId);
  const product = text('product');
  if (product) rows = rows.filter((l) => l.product === product);
  const country = text('country');
  if (country) rows = rows.filter((l) => countryName(l) === country || l.iso2 === country);
  const q = text('q').trim().toLowerCase();
  if (q) rows = rows.filter((l) => searchText(l).includes(q));
  if (flag('has_email')) rows = rows.filter((l) => l.has_email);
  if (flag('contact_mined')) rows = rows.filter((l) => l.contact_mined);
  if (flag('recontactable')) rows = rows.filter((l) => l.recontactable);
  const quadrant = text('quadrant');
  if (quadrant) {
    if (!['priority', 'caution', 'observe', 'defer', 'unprofiled'].includes(quadrant)) fail(422, `unknown quadrant ${quadrant}`);
    rows = rows.filter((l) => quadrantOf(l) === quadrant);
  }
  return rows;
}

const TIER_RANK = { A: 1, B: 2, C: 3, D: 4 };

export function sortLeads(rows, query, fallback = 'score') {
  const sort = query.get('sort') ?? fallback;
  const keys = {
    score: (l) => l.composite_score,
    created_at: (l) => Date.parse(l.created_at),
    company_name: (l) => l.company_name,
    tier: (l) => TIER_RANK[l.tier],
    profiling: (l) => l.profiling?.overall_rating ?? null,
  };
  if (!keys[sort]) fail(422, `unknown sort key ${sort}`);
  return sortBy(rows, keys[sort], orderParam(query));
}

export function leadRow(l) {
  return {
    task_id: l.task_id,
    company_id: l.company_id,
    company_name: l.company_name,
    tier: l.tier,
    composite_score: l.composite_score,
    country_city: countryCity(l),
    product: l.product,
    product_line_id: l.product_line_id,
    market: l.market,
    created_at: l.created_at,
    status: l.status,
    needs_review: l.needs_review,
    mail_status: l.mail_status,
    has_email: l.has_email,
    step_progress: l.step_progress,
    paused: l.paused,
    recontactable: l.recontactable,
    ignore_reason: l.ignore_reason,
    risk_tier: l.profiling?.risk_tier ?? null,
    profiled_at: l.profiling?.created_at ?? null,
    contact_mined: l.contact_mined,
    contact_mined_at: l.contact_mined_at,
    decision_maker_count: l.contact_fields?.decision_makers?.length ?? 0,
    score_breakdown: scoreBreakdown(l),
    review_reasons: l.review_reasons,
  };
}

export function scoreBreakdown(l) {
  if (l.composite_score === null) return null;
  const s = l.composite_score;
  return {
    schema_version: 2,
    composite: s,
    dimensions: {
      category_fit: { score: Math.min(100, round1(s + 8)), weight: 0.3 },
      company_scale: { score: round1(s - 6), weight: 0.2 },
      procurement_signal: { score: l.procurement_signals ? round1(s + 3) : 20, weight: 0.25 },
      growth_signal: { score: round1(s - 2), weight: 0.15 },
      contact_credibility: { score: l.contact_mined ? l.contact_fields?.contact_credibility_score ?? 60 : 35, weight: 0.1 },
    },
  };
}

export function leadsList(state, query) {
  const rows = sortLeads(filterLeads(state, query), query);
  const offset = intParam(query, 'offset', 0);
  const limit = intParam(query, 'limit', 20, 2000);
  const data = { leads: rows.slice(offset, offset + limit).map(leadRow), total: rows.length };
  if (query.get('include_options') === '1') {
    data.filter_options = {
      products: [...new Set(state.leads.map((l) => l.product))].sort((a, b) => a.localeCompare(b, 'zh')),
      countries: [...new Set(state.leads.map(countryName))].sort((a, b) => a.localeCompare(b, 'zh')),
    };
  }
  return data;
}

export function findLead(state, companyId) {
  const lead = state.leads.find((l) => l.company_id === companyId);
  if (!lead) fail(404, `lead ${companyId} not found`, { error_code: 'lead_not_found', error_source: 'leads', lead_id: companyId });
  return lead;
}

export function leadDetail(state, companyId) {
  const l = findLead(state, companyId);
  const task = state.tasks.find((t) => t.task_id === l.task_id);
  const detail = {
    company_name: l.company_name,
    tier: l.tier,
    country_city: countryCity(l),
    sector: l.sector,
    composite_score: l.composite_score,
    score_breakdown: scoreBreakdown(l),
    is_competitor: l.is_competitor,
    google_maps_rating: l.google_maps_rating,
    google_maps_reviews: l.google_maps_reviews,
    contact_mined: l.contact_mined,
    ai_summary: l.ai_summary,
    ai_summary_generated_at: l.ai_summary_generated_at,
    mail_status: l.mail_status,
    mail_sent_at: l.mail_sent_at,
    mail_replied_at: l.mail_replied_at,
    phone: l.phone,
    website: l.website,
    address: `${l.city} 工业区 ${Number(l.company_id.slice(2)) % 90} 号, ${countryName(l)}`,
    procurement_signals: l.procurement_signals,
    company_events: l.company_events,
    is_existing_customer: l.is_existing_customer,
    likely_retailer: l.likely_retailer,
    needs_review: l.needs_review,
    review_state: l.review_state ?? 'none',
    review_reasons: l.review_reasons,
    customer_type: l.customer_type,
    google_maps_types: l.google_maps_types,
    retailer_judged_by: l.retailer_judged_by,
    target_customer_types: task?.search_context?.customer_types ?? null,
    source_url: `${l.website}/contact`,
    created_at: l.created_at,
    task_id: l.task_id,
    product: l.product,
    market: l.market,
    source_task_status: task?.status ?? null,
    search_context: task?.search_context ?? null,
  };
  if (l.ignore_reason) detail.ignore_reason = l.ignore_reason;
  return detail;
}

export function quadrant(state) {
  return {
    companies: state.leads.map((l) => ({
      company_id: l.company_id,
      name: l.company_name,
      composite_score: l.composite_score,
      profiling: l.profiling ? { overall_score: l.profiling.overall_rating, risk_tier: l.profiling.risk_tier } : null,
    })),
    threshold: { ...QUADRANT_THRESHOLD },
    generated_at: iso(Date.now()),
  };
}

const DOMAINS = [
  { domain: 'mail.hengjun-machinery.com', is_paused: false, warmup_status: 'warmed', spf: true, dkim: true, dmarc: true },
  { domain: 'outreach.hengjun-cnc.com', is_paused: false, warmup_status: 'warming', spf: true, dkim: true, dmarc: false },
  { domain: 'hengjun-export.net', is_paused: true, warmup_status: 'paused', spf: true, dkim: false, dmarc: false },
];

function domainStats(state, domain) {
  const sent = state.mail.outbox.filter((o) => o.from_email.endsWith(`@${domain}`));
  const bounced = sent.filter((o) => o.status === 'bounced').length;
  const n = sent.length;
  return { sent: n, bounce_rate: n ? bounced / n : 0, delivery_rate: n ? (n - bounced) / n : 0 };
}

export function mailStatus(state) {
  const domains = DOMAINS.map((d) => {
    const s = domainStats(state, d.domain);
    return { domain: d.domain, sent: s.sent, delivery_rate: s.delivery_rate, bounce_rate: s.bounce_rate, suppressed: d.domain.startsWith('mail.') ? state.leads.filter((l) => l.status === 'suppressed').length : 0 };
  }).filter((d) => d.sent > 0 || d.domain.startsWith('outreach.'));
  const sequences = sequenceSummaries(state).map((s) => {
    const sent = state.mail.messages.filter((m) => m.sequence_id === s.sequence_id && m.sent_at).length;
    const pending = state.mail.messages.filter((m) => m.sequence_id === s.sequence_id && !m.sent_at && state.mail.members.some((mb) => mb.sequence_id === s.sequence_id && mb.lead_id === m.lead_id && mb.status === 'active')).length;
    return { id: s.sequence_id, name: s.name, enrolled: s.total_members, sent, pending };
  });
  const p = weekPeriod();
  return { period: { start: p.start, end: p.end }, domains, sequences };
}

export function domainHealth(state) {
  return {
    domains: DOMAINS.map((d) => {
      const s = domainStats(state, d.domain);
      return { ...d, delivery_rate: s.delivery_rate, sent: s.sent };
    }),
  };
}

export function weeklyOverview(state) {
  const p = weekPeriod();
  const fresh = state.leads.filter((l) => Date.parse(l.created_at) >= p.startMs);
  const counted = fresh.filter((l) => !['ignored', 'rejected', 'needs_review'].includes(l.status));
  const t = tierCounts(counted);
  const sent = state.mail.outbox.filter((o) => Date.parse(o.sent_at) >= p.startMs);
  const bounced = sent.filter((o) => o.status === 'bounced').length;
  const replied = state.mail.replies.filter((r) => r.classification !== 'auto_reply' && Date.parse(r.received_at) >= p.startMs).length;
  const health = domainHealth(state).domains;
  return {
    period: { start: p.start, end: p.end },
    leads: { grade_a: t.A, grade_b: t.B, grade_c: t.C, grade_d: t.D, total_new: counted.length },
    email: { sent: sent.length, replied, reply_rate: sent.length ? replied / sent.length : 0, bounced, bounce_rate: sent.length ? bounced / sent.length : 0 },
    domain_health: {
      healthy: health.filter((d) => d.spf && d.dkim && d.dmarc && !d.is_paused).length,
      warning: health.filter((d) => !d.is_paused && !(d.spf && d.dkim && d.dmarc)).length,
      critical: health.filter((d) => d.is_paused).length,
    },
  };
}

export function scoreGrid(state) {
  const grades = ['A', 'B', 'C', 'D'];
  const intents = ['high', 'medium', 'low'];
  const cells = {};
  for (const l of state.leads) {
    const intent = l.procurement_signals ? (l.procurement_signals.length >= 3 ? 'high' : 'medium') : 'low';
    const key = `${l.tier}_${intent}`;
    cells[key] = (cells[key] ?? 0) + 1;
  }
  const p = weekPeriod();
  return { period: { start: p.start, end: p.end }, grades, intents, cells, total: state.leads.length };
}

export function leadsHistory(state) {
  const tasks = state.tasks.filter((t) => t.task_type === 'discover').slice(0, 8);
  return {
    tasks: tasks.map((t) => ({ task_id: t.task_id, product: t.product, market: t.market, status: t.status, created_at: t.created_at, lead_count: t.lead_count ?? 0, task_type: 'discover', search_context: t.search_context })),
    total: state.tasks.filter((t) => t.task_type === 'discover').length,
  };
}

export function attentionList(state) {
  const items = [];
  const aborted = state.mail.members.filter((m) => m.status === 'aborted');
  if (aborted.length) items.push({ kind: 'aborted_sequence', severity: 'warning', title: `${aborted.length} 个序列成员已中止`, detail: '原因包括硬退信与退订', action: '在「邮件 → 跟进序列」中查看并清理名单' });
  items.push({ kind: 'bounce_spike', severity: 'critical', title: 'hengjun-export.net 退信率偏高', detail: '该域名 DKIM 未配置，已自动暂停发信', action: '补齐 DKIM 记录后恢复发信' });
  items.push({ kind: 'quota_warning', severity: 'info', title: '账户额度充足', detail: `当前可用 ${Math.floor(state.account.balance.balance)} credits`, action: '无需处理' });
  return { items };
}

export function reportPreview(state) {
  const rows = sortLeads(state.leads.filter((l) => l.tier === 'A'), new URLSearchParams('sort=score&order=desc')).map((l) => [l.company_name, countryName(l), l.product, String(l.composite_score)]);
  return { format: 'csv', columns: ['公司', '国家', '产品', '评分'], rows, count: rows.length };
}

export function sequenceSummaries(state) {
  return state.sequences.map((s) => {
    const members = state.mail.members.filter((m) => m.sequence_id === s.sequence_id);
    const counts = { active: 0, paused: 0, completed: 0, aborted: 0 };
    for (const m of members) if (counts[m.status] !== undefined) counts[m.status] += 1;
    const last = members.map((m) => m.last_step_sent_at).filter(Boolean).sort().pop() ?? null;
    return {
      sequence_id: s.sequence_id,
      name: s.name,
      rhythm: s.rhythm,
      step_intervals: s.step_intervals,
      step_templates: s.step_templates,
      total_members: members.length,
      status_counts: counts,
      last_step_sent_at: last,
    };
  });
}

export const VIEW_TYPES = {
  task_board: 'task_board',
  task_leads: 'task_leads',
  leads_list: 'leads_list',
  lead_detail: 'lead_detail',
  mail_status: 'email_status',
  mail_domain_health: 'domain_health',
  mail_weekly: 'weekly_overview',
};
