// The data service: login, health, data views, REST paths of the page, the
// scheduled-job runs, simulated background work and the revision stream.
import { Router, fail } from './core.mjs';
import { FOOTER, renderTemplate } from './seed.mjs';
import * as V from './views.mjs';
import { DAY, MINUTE, iso, randomToken } from './util.mjs';
import { RevisionStream } from './revision-stream.mjs';
import { TaskRunner } from './tasks.mjs';

const TOKEN_TTL_MS = 12 * 3600_000;
const DEPTH_CREDITS = { quick: 30, standard: 50, deep: 100 };
const REUSE_PROFILING_MS = 7 * DAY;
const REUSE_ENRICH_MS = 30 * DAY;
const RUNNING = ['queued', 'accepted', 'running'];

function str(value, name, { optional = false, allowEmpty = false } = {}) {
  if (value === undefined || value === null) {
    if (optional) return null;
    fail(422, `${name} is required`);
  }
  if (typeof value !== 'string') fail(422, `${name} must be a string`);
  if (!allowEmpty && value.trim() === '') fail(422, `${name} must not be empty`);
  return value;
}

function stringList(value, name, { nullable = false } = {}) {
  if (value === null || value === undefined) {
    if (nullable) return null;
    fail(422, `${name} must be a list of strings`);
  }
  if (!Array.isArray(value) || value.some((v) => typeof v !== 'string')) fail(422, `${name} must be a list of strings`);
  return value;
}

export class DataService {
  constructor(ctx) {
    this.ctx = ctx; // { hub, options, state(), bump() }
    this.tokens = new Map();
    this.timers = new Set();
    this.stream = new RevisionStream(this);
    this.runner = new TaskRunner(this);
    this.router = this.buildRouter();
  }

  get state() {
    return this.ctx.state();
  }

  reset() {
    this.tokens.clear();
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.stream.reset();
    this.runner.waiting = {};
  }

  close() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.stream.closeAll();
  }

  expireTokens() {
    this.tokens.clear();
  }

  // Bearer tokens from the login are always accepted; a request without any
  // credential passes only while the service trusts loopback callers.
  authorize(ctx) {
    const header = ctx.req.headers.authorization;
    if (header === undefined) {
      if (!this.state.config.dataTokenRequired) return;
      fail(401, 'missing bearer token', { error_code: 'auth_required', error_source: 'auth' });
    }
    const m = /^Bearer (.*)$/.exec(header);
    const token = m?.[1] ?? '';
    const issued = this.tokens.get(token);
    if (issued && issued.expires > Date.now()) return;
    if (token !== '' && token === this.ctx.options.token) return;
    fail(401, 'invalid or expired token', { error_code: 'token_invalid', error_source: 'auth' });
  }

  bump(...domains) {
    this.ctx.bump(domains);
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  buildRouter() {
    const r = new Router();
    const authed = (handler) => async (ctx) => {
      this.authorize(ctx);
      return handler(ctx);
    };
    const get = (path, h) => r.add('GET', path, authed(h));
    const post = (path, h) => r.add('POST', path, authed(h));

    r.add('GET', '/health', () => ({
      status: this.state.config.healthStatus ?? 'ok',
      service: 'tirn-data',
      version: this.ctx.options.cliVersion,
      min_client_version: this.ctx.options.minClientVersion,
    }));
    r.add('POST', '/api/auth/login', (ctx) => this.login(ctx));
    // Timing beacon of the desktop backend: accepted without a credential and ignored.
    r.add('GET', '/api/v1/__perf', () => undefined);

    get('/api/v1/workspace/revision', () => ({ revisions: { tasks: this.ctx.revisions().tasks ?? 0, leads: this.ctx.revisions().leads ?? 0 } }));
    r.add('GET', '/api/v1/workspace/revision/stream', (ctx) => this.stream.open(ctx));

    get('/api/v1/workspace/task-board', (ctx) => V.envelope(this.state, 'task_board', V.taskBoard(this.state, ctx.query)));
    get('/api/v1/workspace/tasks/:id/leads', (ctx) => V.envelope(this.state, 'task_leads', V.taskLeads(this.state, ctx.params.id, ctx.query)));
    get('/api/v1/workspace/leads/quadrant', () => V.quadrant(this.state));
    get('/api/v1/workspace/leads/select-all', (ctx) => this.selectAll(ctx));
    get('/api/v1/workspace/leads/queue-depth', () => ({
      queued: this.state.tasks.filter((t) => t.status === 'queued' || t.status === 'accepted').length,
      generated_at: iso(Date.now()),
    }));
    get('/api/v1/workspace/leads', (ctx) => V.envelope(this.state, 'leads_list', V.leadsList(this.state, ctx.query)));
    get('/api/v1/workspace/leads/:id', (ctx) => V.envelope(this.state, 'lead_detail', V.leadDetail(this.state, ctx.params.id)));
    get('/api/v1/mail/status', () => V.envelope(this.state, 'email_status', V.mailStatus(this.state)));
    get('/api/v1/mail/domain-health', () => V.envelope(this.state, 'domain_health', V.domainHealth(this.state)));
    get('/api/v1/mail/dashboard', () => V.envelope(this.state, 'weekly_overview', V.weeklyOverview(this.state)));

    post('/api/v1/leads/ignore', (ctx) => this.ignore(ctx.object()));
    post('/api/v1/leads/ignore-recover', (ctx) => this.ignoreRecover(ctx.object()));
    post('/api/v1/leads/review-decision', (ctx) => this.reviewDecision(ctx.object()));
    post('/api/v1/leads/review-recover', (ctx) => this.reviewRecover(ctx.object()));
    post('/api/v1/leads/review-customer-type', (ctx) => this.reviewCustomerType(ctx.object()));
    post('/api/v1/leads/review-business-type-confirm', (ctx) => this.reviewBusinessConfirm(ctx.object()));
    post('/api/v1/leads/tasks/:id/cancel', (ctx) => this.cancelTask(ctx.params.id, 'discover'));
    post('/api/v1/leads/tasks/:id/rerun', (ctx) => this.rerunDiscover(ctx.params.id));

    post('/api/v1/leads/enrich/run', (ctx) => this.enrichRun(ctx.object()));
    get('/api/v1/leads/enrich/status/:task', (ctx) => this.enrichStatus(ctx.params.task));
    get('/api/v1/leads/enrich/result/:task', (ctx) => this.enrichResult(ctx.params.task));
    get('/api/v1/leads/enrich/local/:task', (ctx) => this.localAnswer(ctx.params.task, 'enrich'));
    post('/api/v1/leads/enrich/tasks/:task/rerun', (ctx) => this.enrichRerun(ctx.params.task, ctx.object()));
    post('/api/v1/leads/enrich/tasks/:task/cancel', (ctx) => this.cancelTask(ctx.params.task, 'enrich'));
    get('/api/v1/leads/:company/enrich', (ctx) => this.enrichState(ctx.params.company));
    get('/api/v1/leads/:company/profiling', (ctx) => this.profilingState(ctx.params.company));
    post('/api/v1/leads/:company/notes', (ctx) => this.addNote(ctx.params.company, ctx.object()));

    post('/api/v1/profiling/run', (ctx) => this.profilingRun(ctx.object()));
    get('/api/v1/profiling/status/:id', (ctx) => this.profilingStatus(ctx.params.id));
    get('/api/v1/profiling/report/:id', (ctx) => this.profilingReport(ctx.params.id));
    get('/api/v1/profiling/local/:id', (ctx) => this.localAnswer(ctx.params.id, 'profiling'));
    post('/api/v1/profiling/tasks/:id/rerun', (ctx) => this.profilingRerun(ctx.params.id, ctx.object()));
    post('/api/v1/profiling/tasks/:id/cancel', (ctx) => this.cancelTask(ctx.params.id, 'profiling'));

    get('/api/v1/mail/sequences', (ctx) => this.sequences(ctx));
    get('/api/v1/mail/sequence/messages', (ctx) => this.sequenceMessages(ctx));
    post('/api/v1/mail/message/edit', (ctx) => this.editMessage(ctx.object()));
    post('/api/v1/mail/sequence/pause', (ctx) => this.pauseSequence(ctx.object(), 'pause'));
    post('/api/v1/mail/sequence/resume', (ctx) => this.pauseSequence(ctx.object(), 'resume'));
    post('/api/v1/mail/sequence/remove-lead', (ctx) => this.removeLead(ctx.object()));
    get('/api/v1/mail/outbox', (ctx) => this.outbox(ctx));
    get('/api/v1/mail/replies', (ctx) => this.replies(ctx));
    post('/api/v1/mail/product-line-plan', (ctx) => this.productLinePlan(ctx.object()));
    r.add('PUT', '/api/v1/mail/task-product-lines', authed((ctx) => this.saveTaskProductLines(ctx.object())));
    post('/api/v1/mail/preview', (ctx) => this.startPreview(ctx.object()));
    get('/api/v1/mail/preview/:token', (ctx) => this.pollPreview(ctx.params.token));
    r.add('PATCH', '/api/v1/mail/preview/:token/messages', authed((ctx) => this.editPreview(ctx.params.token, ctx.object())));
    post('/api/v1/mail/enroll', (ctx) => this.enroll(ctx.object()));

    get('/api/v1/account/balance', () => this.state.account.balance);
    get('/api/v1/account/consumption', (ctx) => {
      const limit = Number(ctx.query.get('limit') ?? 50);
      if (!Number.isInteger(limit) || limit < 0) fail(422, 'limit must be a non-negative integer');
      return { tenant_id: this.state.account.balance.tenant_id, limit, items: this.state.account.consumption.slice(0, limit) };
    });
    get('/api/v1/settings/citation-consent', () => this.state.consent);
    r.add('PUT', '/api/v1/settings/citation-consent', authed((ctx) => this.saveConsent(ctx.object())));

    get('/api/data/cron_executions', (ctx) => this.cronExecutions(ctx));
    return r;
  }

  login(ctx) {
    const body = ctx.object();
    const username = str(body.username, 'username', { allowEmpty: true });
    const password = str(body.password, 'password', { allowEmpty: true });
    const o = this.ctx.options;
    if (username !== o.username || password !== o.password) fail(401, 'invalid credentials', { error_code: 'invalid_credentials', error_source: 'auth' });
    const token = randomToken();
    const expires = Date.now() + TOKEN_TTL_MS;
    this.tokens.set(token, { username, expires });
    return { token, expires_at: iso(expires) };
  }

  selectAll(ctx) {
    const rows = V.sortLeads(V.filterLeads(this.state, ctx.query), new URLSearchParams('sort=score&order=desc'));
    return {
      company_ids: rows.map((l) => l.company_id),
      rows: rows.map((l) => ({ task_id: l.task_id, company_id: l.company_id, company_name: l.company_name, status: l.status, product: l.product, product_line_id: l.product_line_id })),
      total: rows.length,
      truncated: false,
    };
  }

  // ---- leads: ignore and review ----

  ignore(body) {
    const lead = V.findLead(this.state, str(body.company_id, 'company_id'));
    const reason = str(body.reason, 'reason');
    if (!['existing_customer', 'non_buyer', 'not_relevant', 'contacted_elsewhere', 'other'].includes(reason)) fail(422, `unknown ignore reason ${reason}`);
    if (!['untouched', 'needs_review'].includes(lead.status)) {
      fail(409, `lead in status ${lead.status} cannot be ignored`, { error_code: 'lead_not_ignorable', error_source: 'leads', lead_id: lead.company_id });
    }
    lead.statusBeforeIgnore = lead.status;
    lead.status = 'ignored';
    lead.ignore_reason = reason;
    this.bump('leads');
    return { ok: true };
  }

  ignoreRecover(body) {
    const lead = V.findLead(this.state, str(body.company_id, 'company_id'));
    if (lead.status !== 'ignored') fail(409, 'lead is not ignored', { error_code: 'lead_not_ignored', error_source: 'leads', lead_id: lead.company_id });
    lead.status = lead.statusBeforeIgnore ?? (lead.needs_review ? 'needs_review' : 'untouched');
    lead.ignore_reason = null;
    this.bump('leads');
    return { ok: true };
  }

  reviewableLead(body) {
    const lead = V.findLead(this.state, str(body.company_id, 'company_id'));
    return lead;
  }

  settle(lead, removeRules, verdict) {
    lead.review_reasons = lead.review_reasons.filter((r) => !removeRules(r));
    let outcome;
    if (verdict === 'reject') {
      lead.status = 'rejected';
      lead.review_state = 'human_rejected';
      lead.needs_review = false;
      outcome = 'reject';
    } else if (verdict === 'clear' && lead.review_reasons.length === 0) {
      lead.status = lead.status === 'needs_review' || lead.status === 'rejected' ? 'untouched' : lead.status;
      lead.review_state = 'human_cleared';
      lead.needs_review = false;
      outcome = 'clear';
      this.charge('discover', 'review_clear', lead.company_name, 10);
    } else {
      outcome = 'still_review';
    }
    this.bump('leads');
    return { outcome, fully_cleared: outcome === 'clear', remaining_flags: lead.review_reasons.length };
  }

  reviewDecision(body) {
    const lead = this.reviewableLead(body);
    const decision = str(body.decision, 'decision');
    stringList(body.target_customer_types, 'target_customer_types', { nullable: true });
    if (decision === 'reject') return this.settle(lead, () => false, 'reject');
    if (decision !== 'clear') fail(422, 'decision must be clear or reject');
    // Passing the outreach review leaves a pending business-type doubt in place.
    return this.settle(lead, (r) => r.rule !== 'jev_support_low', 'clear');
  }

  reviewRecover(body) {
    const lead = this.reviewableLead(body);
    if (lead.review_state !== 'human_rejected') fail(409, 'lead was not rejected', { error_code: 'not_rejected', error_source: 'review', lead_id: lead.company_id });
    lead.status = 'needs_review';
    lead.review_state = 'pending';
    lead.needs_review = true;
    if (lead.review_reasons.length === 0) lead.review_reasons = [{ kind: 'rule_failure', event_type: null, confidence: null, threshold: null, summary_zh: null, rule: 'EXCLUSION_SERVICE_FAILED' }];
    this.bump('leads');
    return { ok: true };
  }

  businessVerdict(lead, targets) {
    const type = (lead.customer_type ?? '').trim().toLowerCase();
    if (!targets || targets.length === 0 || type === '' || type === 'unknown') fail(422, 'target customer types and a classified business type are required', { error_code: 'review_unavailable', error_source: 'review', lead_id: lead.company_id });
    return targets.map((t) => t.trim().toLowerCase()).includes(type) ? 'clear' : 'reject';
  }

  reviewCustomerType(body) {
    const lead = this.reviewableLead(body);
    lead.customer_type = str(body.customer_type, 'customer_type');
    lead.retailer_judged_by = 'customer_type';
    const targets = stringList(body.target_customer_types, 'target_customer_types', { nullable: true });
    return this.settle(lead, (r) => r.rule === 'jev_support_low', this.businessVerdict(lead, targets));
  }

  reviewBusinessConfirm(body) {
    const lead = this.reviewableLead(body);
    const targets = stringList(body.target_customer_types, 'target_customer_types', { nullable: true });
    return this.settle(lead, (r) => r.rule === 'jev_support_low', this.businessVerdict(lead, targets));
  }

  addNote(companyId, body) {
    const lead = V.findLead(this.state, companyId);
    const note = { id: `note-${lead.notes.length + 1}`, note: str(body.note, 'note'), created_at: iso(Date.now()) };
    lead.notes.push(note);
    this.bump('leads');
    return { ok: true, note };
  }

  charge(feature, variant, object, credits) {
    const acct = this.state.account;
    acct.balance.balance = Math.round((acct.balance.balance - credits) * 1000) / 1000;
    acct.consumption.unshift({ at: iso(Date.now()), feature, variant, object, price_version: 3, credits });
  }

  // ---- background work ----

  findTask(id, type) {
    const task = this.state.tasks.find((t) => t.task_id === id && (!type || t.task_type === type));
    if (!task) fail(404, `task ${id} not found`, { error_code: 'task_not_found', error_source: type ?? 'tasks' });
    return task;
  }

  newTask(type, fields) {
    this.state.taskCounter += 1;
    const prefix = { discover: 't', profiling: 'p', enrich: 'e' }[type];
    const now = Date.now();
    const queued = this.state.tasks.filter((t) => t.task_type === type && t.status === 'queued').length;
    const task = {
      task_id: `${prefix}-${this.state.taskCounter}`,
      task_type: type,
      product_line_id: '',
      status: 'queued',
      created_at: iso(now),
      completed_at: null,
      company_id: null,
      rerun_of: null,
      credits: null,
      sync_error: null,
      search_context: null,
      failure_kind: null,
      error_step: null,
      error_message: null,
      market_intel: null,
      queue_position: queued + 1,
      lead_count: null,
      started_ms: now,
      simulated: true,
      ...fields,
    };
    this.state.tasks.unshift(task);
    this.bump('tasks');
    this.schedule(task);
    return task;
  }

  schedule(task) {
    this.runner.schedule(task);
  }

  finishTask(task, status, errorMessage, failureKind) {
    const lead = task.company_id ? this.state.leads.find((l) => l.company_id === task.company_id) : null;
    const failIt = status === 'failed' || (task.task_type === 'enrich' && lead && !lead.has_email);
    task.completed_at = iso(Date.now());
    task.queue_position = null;
    if (failIt) {
      task.status = 'failed';
      task.failure_kind = failureKind ?? (task.task_type === 'enrich' && !errorMessage ? 'config' : 'transient');
      task.error_step = task.task_type === 'enrich' ? 'extract_email' : task.task_type === 'profiling' ? 'web_research' : 'search';
      task.error_message = errorMessage ?? (task.task_type === 'enrich' ? '官网未找到可用的联系邮箱，未扣费' : '任务执行失败，可稍后重试');
      if (lead && task.task_type === 'profiling' && lead.inflightProfiling === task.task_id) lead.inflightProfiling = null;
      if (lead && task.task_type === 'enrich' && lead.inflightEnrich === task.task_id) lead.inflightEnrich = null;
      this.bump('tasks');
      this.runner.settled(task);
      return;
    }
    task.status = 'completed';
    if (task.task_type === 'profiling' && lead) {
      const seedModule = this.ctx.seedModule;
      lead.profiling = seedModule.reportRowForLead(lead, task.depth ?? 'standard');
      task.report_row = lead.profiling;
      if (lead.inflightProfiling === task.task_id) lead.inflightProfiling = null;
      task.credits = DEPTH_CREDITS[task.depth] ?? 50;
      this.charge('profiling', task.depth ?? 'standard', lead.company_name, task.credits);
    } else if (task.task_type === 'enrich' && lead) {
      lead.contact_fields = this.ctx.seedModule.contactFieldsForLead(lead, Date.now());
      lead.contact_mined = true;
      lead.contact_mined_at = lead.contact_fields.contact_mined_at;
      if (lead.inflightEnrich === task.task_id) lead.inflightEnrich = null;
      task.credits = 50;
      task.credits_used = 50;
      this.charge('enrich', 'default', lead.company_name, 50);
    } else if (task.task_type === 'discover') {
      const added = this.ctx.seedModule.discoverLeads(this.state, task);
      task.lead_count = added;
      task.credits = added * 10;
      if (added) this.charge('discover', 'standard', `${task.product} / ${task.market}`, task.credits);
    }
    this.runner.settled(task);
    this.bump('tasks', 'leads');
  }

  cancelTask(id, type) {
    const task = this.findTask(id, type);
    if (task.status !== 'queued' && task.status !== 'accepted') {
      return { outcome: 'not_cancellable', message: task.status === 'running' ? '任务已开始执行，无法取消' : `任务状态为 ${task.status}，无法取消` };
    }
    task.status = 'cancelled';
    task.completed_at = iso(Date.now());
    task.queue_position = null;
    task.error_message = '任务在排队中被取消';
    const lead = task.company_id ? this.state.leads.find((l) => l.company_id === task.company_id) : null;
    if (lead?.inflightProfiling === task.task_id) lead.inflightProfiling = null;
    if (lead?.inflightEnrich === task.task_id) lead.inflightEnrich = null;
    this.bump('tasks');
    this.runner.settled(task);
    return { outcome: 'cancelled', message: '任务已取消，不会计费' };
  }

  rerunDiscover(id) {
    const old = this.findTask(id, 'discover');
    if (RUNNING.includes(old.status)) fail(409, '任务仍在执行，无法重新发起', { error_code: 'task_running', error_source: 'tasks' });
    const task = this.newTask('discover', {
      product: old.product,
      product_line_id: old.product_line_id,
      market: old.market,
      rerun_of: old.task_id,
      search_context: old.search_context,
    });
    return { ok: true, task_id: task.task_id, status: task.status };
  }

  profilingRun(body) {
    const companyName = str(body.company_name, 'company_name');
    const companyId = str(body.company_id, 'company_id', { optional: true });
    const depth = str(body.depth, 'depth');
    if (!DEPTH_CREDITS[depth]) fail(422, 'depth must be quick, standard or deep');
    const lead = companyId ? V.findLead(this.state, companyId) : null;
    if (lead && (lead.review_state === 'human_rejected' || lead.status === 'ignored')) {
      fail(409, '该线索已被拒绝或忽略，无法发起背调', { error_code: 'lead_blocked', error_source: 'profiling', lead_id: lead.company_id });
    }
    if (lead && !body.force && lead.profiling && Date.now() - Date.parse(lead.profiling.created_at) <= REUSE_PROFILING_MS) {
      return { outcome: 'reused', report_row: lead.profiling };
    }
    if (lead?.inflightProfiling) return { outcome: 'inflight', task_id: lead.inflightProfiling };
    const sameName = this.state.tasks.find((t) => t.task_type === 'profiling' && RUNNING.includes(t.status) && t.product === companyName);
    if (sameName) return { outcome: 'submitted', task_id: sameName.task_id, queue_position: sameName.queue_position, reused: true, message: null };
    const task = this.newTask('profiling', {
      product: companyName,
      market: lead ? V.countryCity(lead) : '',
      company_id: lead?.company_id ?? null,
      depth,
      website: body.website ?? lead?.website ?? null,
      country: lead?.iso2 ?? null,
      entity_hint: body.entity_hint ?? null,
    });
    if (lead) lead.inflightProfiling = task.task_id;
    return { outcome: 'submitted', task_id: task.task_id, queue_position: task.queue_position, reused: false, message: null };
  }

  profilingStatus(id) {
    const t = this.findTask(id, 'profiling');
    return {
      task_id: t.task_id,
      status: t.status,
      queue_position: t.queue_position ?? null,
      error_message: t.error_message,
      error_step: t.error_step,
      company_name: t.product,
      country: t.country ?? null,
      website: t.website ?? null,
      depth: t.depth ?? null,
      failure_kind: t.failure_kind,
    };
  }

  profilingReport(id) {
    const t = this.findTask(id, 'profiling');
    if (t.status !== 'completed') return { outcome: 'not_ready', status: t.status, task_id: t.task_id };
    const lead = this.state.leads.find((l) => l.company_id === t.company_id);
    const row = t.report_row ?? lead?.profiling;
    if (!row) return { outcome: 'gone_local', report_row: this.ctx.seedModule.reportRowForLead(lead ?? { company_id: t.company_id, company_name: t.product, iso2: t.country ?? '', city: '', sector: '', website: t.website ?? 'https://example.invalid' }, t.depth ?? 'standard') };
    return { outcome: 'persisted', report_row: row };
  }

  localAnswer(id, type) {
    const t = this.findTask(id, type);
    if (type === 'enrich') return { outcome: 'none', task_id: t.task_id, company_id: t.company_id, contact_fields: null, error_message: null };
    return { outcome: 'none', task_id: t.task_id, report_row: null, error_message: null };
  }

  profilingRerun(id, body) {
    const old = this.findTask(id, 'profiling');
    const depth = str(body.depth, 'depth');
    if (!DEPTH_CREDITS[depth]) fail(422, 'depth must be quick, standard or deep');
    const name = str(body.company_name, 'company_name');
    const companyId = body.company_id ?? old.company_id;
    const lead = companyId ? this.state.leads.find((l) => l.company_id === companyId) : null;
    const task = this.newTask('profiling', {
      product: name,
      market: old.market,
      company_id: lead?.company_id ?? null,
      depth,
      website: body.website ?? old.website ?? null,
      country: body.country ?? old.country ?? null,
      rerun_of: old.task_id,
      entity_hint: body.entity_hint ?? null,
    });
    if (lead) lead.inflightProfiling = task.task_id;
    return { outcome: 'submitted', task_id: task.task_id, queue_position: task.queue_position, reused: false, message: null };
  }

  profilingState(companyId) {
    const lead = V.findLead(this.state, companyId);
    const t = lead.inflightProfiling ? this.state.tasks.find((x) => x.task_id === lead.inflightProfiling) : null;
    return {
      company_id: lead.company_id,
      report_row: lead.profiling,
      inflight: t && RUNNING.includes(t.status) ? { task_id: t.task_id, status: t.status, queue_position: t.queue_position ?? null } : null,
    };
  }

  enrichState(companyId) {
    const lead = V.findLead(this.state, companyId);
    const t = lead.inflightEnrich ? this.state.tasks.find((x) => x.task_id === lead.inflightEnrich) : null;
    const inflight = t && RUNNING.includes(t.status) ? { task_id: t.task_id, status: t.status, queue_position: t.queue_position ?? null } : null;
    if (!inflight && !lead.contact_fields) fail(404, 'no contact mining record for this company', { error_code: 'enrich_not_found', error_source: 'enrich', lead_id: lead.company_id });
    return { company_id: lead.company_id, contact_fields: lead.contact_fields, inflight };
  }

  enrichRun(body) {
    const lead = V.findLead(this.state, str(body.company_id, 'company_id'));
    if (lead.review_state === 'human_rejected' || lead.status === 'ignored') {
      fail(409, '该线索已被拒绝或忽略，无法发起挖掘', { error_code: 'lead_blocked', error_source: 'enrich', lead_id: lead.company_id });
    }
    if (!body.force && lead.contact_fields && Date.now() - Date.parse(lead.contact_mined_at) <= REUSE_ENRICH_MS) {
      return { outcome: 'reused', contact_fields: lead.contact_fields };
    }
    if (lead.inflightEnrich) return { outcome: 'inflight', task_id: lead.inflightEnrich };
    const task = this.newTask('enrich', { product: lead.company_name, market: V.countryCity(lead), company_id: lead.company_id, website: lead.website, country: lead.iso2 });
    lead.inflightEnrich = task.task_id;
    return { outcome: 'submitted', task_id: task.task_id, status: task.status, queue_position: task.queue_position, reused: false };
  }

  enrichStatus(id) {
    const t = this.findTask(id, 'enrich');
    return {
      task_id: t.task_id,
      status: t.status === 'completed' ? 'done' : t.status,
      queue_position: t.queue_position ?? null,
      error_message: t.error_message,
      error_step: t.error_step,
      failure_kind: t.failure_kind,
    };
  }

  enrichResult(id) {
    const t = this.findTask(id, 'enrich');
    if (t.status !== 'completed') return { outcome: 'not_ready', status: t.status, task_id: t.task_id };
    const lead = this.state.leads.find((l) => l.company_id === t.company_id);
    if (!lead?.contact_fields) fail(404, 'mining result is no longer available', { error_code: 'enrich_gone', error_source: 'enrich' });
    return { outcome: 'persisted', company_id: lead.company_id, contact_fields: lead.contact_fields, credits_used: t.credits_used ?? t.credits ?? null };
  }

  enrichRerun(id, body) {
    const old = this.findTask(id, 'enrich');
    const companyId = str(body.company_id ?? old.company_id, 'company_id');
    const lead = V.findLead(this.state, companyId);
    if (lead.inflightEnrich) return { outcome: 'inflight', task_id: lead.inflightEnrich };
    const task = this.newTask('enrich', { product: lead.company_name, market: V.countryCity(lead), company_id: lead.company_id, rerun_of: old.task_id, website: lead.website, country: lead.iso2 });
    lead.inflightEnrich = task.task_id;
    return { outcome: 'submitted', task_id: task.task_id, status: task.status, queue_position: task.queue_position, reused: false };
  }

  // ---- mail ----

  sequences(ctx) {
    const id = ctx.query.get('sequence_id');
    if (id === null) return { sequences: V.sequenceSummaries(this.state) };
    const seq = this.state.sequences.find((s) => s.sequence_id === id);
    if (!seq) fail(404, `sequence ${id} not found`, { error_code: 'sequence_not_found', error_source: 'mail' });
    const members = this.state.mail.members.filter((m) => m.sequence_id === id).map(({ sequence_id, ...m }) => m);
    return {
      sequence_id: id,
      sequence: { name: seq.name, rhythm: seq.rhythm, step_intervals: seq.step_intervals, step_templates: seq.step_templates },
      total_members: members.length,
      members,
    };
  }

  sequenceMessages(ctx) {
    const seqId = str(ctx.query.get('sequence_id'), 'sequence_id');
    const leadId = str(ctx.query.get('lead_id'), 'lead_id');
    if (!this.state.mail.members.some((m) => m.sequence_id === seqId && m.lead_id === leadId)) {
      fail(404, 'lead is not a member of this sequence', { error_code: 'member_not_found', error_source: 'mail', lead_id: leadId });
    }
    const messages = this.state.mail.messages
      .filter((m) => m.sequence_id === seqId && m.lead_id === leadId)
      .map(({ sequence_id, lead_id, ...m }) => m);
    return { messages };
  }

  editMessage(body) {
    const id = body.message_id;
    if (!Number.isInteger(id)) fail(422, 'message_id must be an integer');
    const msg = this.state.mail.messages.find((m) => m.id === id);
    if (!msg) fail(404, `message ${id} not found`, { error_code: 'message_not_found', error_source: 'mail' });
    if (!msg.editable || msg.sent_at) fail(409, 'message was already sent and cannot be edited', { error_code: 'message_not_editable', error_source: 'mail', step: msg.step });
    if (body.subject !== undefined) msg.subject = str(body.subject, 'subject');
    if (body.body !== undefined) msg.body = str(body.body, 'body', { allowEmpty: true });
    msg.edited_at = iso(Date.now());
    this.bump('mail');
    return { message_id: id, edited: true };
  }

  pauseSequence(body, action) {
    const id = str(body.sequence_id, 'sequence_id');
    if (!this.state.sequences.some((s) => s.sequence_id === id)) fail(404, `sequence ${id} not found`, { error_code: 'sequence_not_found', error_source: 'mail' });
    const from = action === 'pause' ? 'active' : 'paused';
    const to = action === 'pause' ? 'paused' : 'active';
    let n = 0;
    for (const m of this.state.mail.members) {
      if (m.sequence_id !== id || m.status !== from) continue;
      m.status = to;
      n += 1;
      const lead = this.state.leads.find((l) => l.company_id === m.lead_id);
      if (lead) lead.paused = to === 'paused';
    }
    this.bump('mail', 'leads');
    return action === 'pause' ? { sequence_id: id, paused_members: n } : { sequence_id: id, resumed_members: n };
  }

  removeLead(body) {
    const seqId = str(body.sequence_id, 'sequence_id');
    const leadId = str(body.lead_id, 'lead_id');
    const suppress = body.suppress === true;
    const members = this.state.mail.members;
    const idx = members.findIndex((m) => m.sequence_id === seqId && m.lead_id === leadId);
    if (idx < 0) fail(404, 'lead is not a member of this sequence', { error_code: 'member_not_found', error_source: 'mail', lead_id: leadId });
    members.splice(idx, 1);
    this.state.mail.messages = this.state.mail.messages.filter((m) => !(m.sequence_id === seqId && m.lead_id === leadId && !m.sent_at));
    const lead = this.state.leads.find((l) => l.company_id === leadId);
    if (lead) {
      lead.paused = false;
      lead.step_progress = null;
      if (suppress) {
        lead.status = 'suppressed';
        lead.mail_status = 'suppressed';
      } else if (lead.status === 'in_sequence') {
        lead.status = 'untouched';
        lead.mail_status = 'none';
      }
    }
    this.bump('mail', 'leads');
    return { sequence_id: seqId, lead_id: leadId, removed: true, suppress };
  }

  pageParams(ctx, defLimit) {
    const num = (k, d) => {
      const raw = ctx.query.get(k);
      if (raw === null || raw === '') return d;
      const n = Number(raw);
      if (!Number.isInteger(n) || n < 0) fail(422, `${k} must be a non-negative integer`);
      return n;
    };
    return { offset: num('offset', 0), limit: Math.min(num('limit', defLimit), 500), company: ctx.query.get('company_id') || null };
  }

  outbox(ctx) {
    const p = this.pageParams(ctx, 50);
    const rows = this.state.mail.outbox.filter((o) => !p.company || o.lead_id === p.company);
    return { outbox: rows.slice(p.offset, p.offset + p.limit), total: rows.length, limit: p.limit, offset: p.offset };
  }

  replies(ctx) {
    const p = this.pageParams(ctx, 50);
    const rows = this.state.mail.replies.filter((r) => !p.company || r.company_id === p.company);
    return { replies: rows.slice(0, p.limit), total: rows.length, limit: p.limit };
  }

  productLineFor(task) {
    if (!task) return { line: null, resolution: 'unresolved', reason: 'missing_task_product' };
    if (task.product_line_manual) return { line: this.state.productLines.find((p) => p.product_line_id === task.product_line_id) ?? null, resolution: 'manual', reason: null };
    if (task.product_line_id) return { line: this.state.productLines.find((p) => p.product_line_id === task.product_line_id) ?? null, resolution: 'task', reason: null };
    const byName = this.state.productLines.filter((p) => p.name === task.product);
    if (byName.length === 1) return { line: byName[0], resolution: 'legacy_name', reason: null };
    return { line: null, resolution: 'unresolved', reason: byName.length > 1 ? 'ambiguous_name' : 'unknown_product_line' };
  }

  productLinePlan(body) {
    const ids = stringList(body.lead_ids, 'lead_ids');
    const groups = new Map();
    let unknown = 0;
    for (const id of ids) {
      const lead = this.state.leads.find((l) => l.company_id === id);
      if (!lead) {
        unknown += 1;
        continue;
      }
      const task = this.state.tasks.find((t) => t.task_id === lead.task_id);
      const key = lead.product;
      if (!groups.has(key)) groups.set(key, { source_product: key, task_ids: [], lead_ids: [], tasks: [] });
      const g = groups.get(key);
      g.lead_ids.push(id);
      if (task && !g.task_ids.includes(task.task_id)) {
        g.task_ids.push(task.task_id);
        g.tasks.push(task);
      }
    }
    const out = [...groups.values()].map((g) => {
      const pl = this.productLineFor(g.tasks[0]);
      return {
        source_product: g.source_product,
        task_ids: g.task_ids,
        lead_ids: g.lead_ids,
        lead_count: g.lead_ids.length,
        product_line_id: pl.line?.product_line_id ?? null,
        product_line_name: pl.line?.name ?? null,
        resolution: pl.line ? pl.resolution : 'unresolved',
        reason: pl.line ? null : pl.reason,
      };
    });
    return {
      product_lines: this.state.productLines.map((p) => ({ product_line_id: p.product_line_id, name: p.name })),
      groups: out,
      unknown_lead_count: unknown,
      ready: out.every((g) => g.product_line_id !== null),
    };
  }

  saveTaskProductLines(body) {
    const taskIds = stringList(body.task_ids, 'task_ids');
    const lineId = str(body.product_line_id, 'product_line_id');
    const line = this.state.productLines.find((p) => p.product_line_id === lineId);
    if (!line) fail(422, `unknown product line ${lineId}`, { error_code: 'unknown_product_line', error_source: 'mail', field_key: 'product_line_id' });
    for (const id of taskIds) this.findTask(id);
    for (const id of taskIds) {
      const task = this.findTask(id);
      task.product_line_id = lineId;
      task.product_line_manual = true;
      for (const l of this.state.leads) if (l.task_id === id) l.product_line_id = lineId;
    }
    this.bump('tasks');
    return { task_ids: taskIds, product_line_id: lineId, product_line_name: line.name };
  }

  exclusionOf(lead, body) {
    if (!lead) return 'unknown';
    if (lead.status === 'needs_review') return 'needs_review';
    if (lead.status === 'rejected') return 'rejected';
    if (lead.status === 'ignored') return 'ignored';
    if (lead.status === 'suppressed') return 'suppressed';
    if (lead.status === 'bounced') return 'bounced';
    if (!lead.has_email) return 'no_email';
    if (['sent', 'replied', 'in_sequence'].includes(lead.status)) {
      if (!(body.allow_recontact === true && lead.recontactable)) return 'contacted';
    }
    if (lead.contact_fields?.is_role_address && body.allow_role_address !== true) return 'other';
    return null;
  }

  startPreview(body) {
    const leadIds = stringList(body.lead_ids, 'lead_ids');
    if (leadIds.length === 0) fail(422, 'lead_ids must not be empty', { error_code: 'empty_selection', error_source: 'preview', field_key: 'lead_ids' });
    const seqId = str(body.sequence_id, 'sequence_id');
    const seq = this.state.sequences.find((s) => s.sequence_id === seqId);
    if (!seq) fail(404, `sequence ${seqId} not found`, { error_code: 'sequence_not_found', error_source: 'preview', field_key: 'sequence_id' });
    const mapping = body.product_line_by_task_id ?? {};
    if (mapping === null || typeof mapping !== 'object' || Array.isArray(mapping)) fail(422, 'product_line_by_task_id must be an object');
    const keys = ['needs_review', 'no_email', 'contacted', 'recontactable', 'suppressed', 'rejected', 'ignored', 'bounced', 'other', 'unknown'];
    const excluded = Object.fromEntries(keys.map((k) => [k, 0]));
    const excludedLeads = Object.fromEntries(keys.map((k) => [k, []]));
    const messages = [];
    const reuse = body.reuse_from_token ? this.state.previews.get(body.reuse_from_token) : null;
    let ai = 0;
    for (const id of leadIds) {
      const lead = this.state.leads.find((l) => l.company_id === id);
      const ex = this.exclusionOf(lead, body);
      if (lead?.recontactable && ['sent', 'replied', 'in_sequence'].includes(lead.status)) {
        excluded.recontactable += 1;
        excludedLeads.recontactable.push(id);
      }
      if (ex) {
        excluded[ex] += 1;
        excludedLeads[ex].push(id);
        continue;
      }
      const lineId = mapping[lead.task_id] ?? lead.product_line_id;
      const line = this.state.productLines.find((p) => p.product_line_id === lineId);
      seq.step_templates.forEach((tpl, i) => {
        const { subject, body: text } = renderTemplate(tpl, lead, lead.dm[0]?.name?.split(' ')[0]);
        const snippet = i === 0 && lead.procurement_signals ? `Congratulations on "${lead.procurement_signals[0].title}" — that usually means more spindle hours.` : '';
        if (snippet) ai += 1;
        const kept = reuse?.messages.find((m) => m.lead_id === id && m.step === i + 1 && m.edited);
        messages.push({
          lead_id: id,
          company_id: id,
          company_name: lead.company_name,
          step: i + 1,
          subject: kept?.subject ?? subject,
          body: kept?.body ?? (snippet ? `${snippet}\n\n${text}` : text),
          footer: FOOTER,
          product_line_id: line?.product_line_id ?? '',
          product_line_name: line?.name ?? '',
          ai_snippet: snippet,
          target_language: 'en',
          edited: Boolean(kept),
        });
      });
    }
    const token = `pv-${randomToken(9)}`;
    const failure = this.state.config.previewFailure;
    this.state.previews.set(token, {
      token,
      sequence: seq,
      ready_at: Date.now() + this.state.config.previewMs,
      revision: 1,
      expires: Date.now() + 30 * MINUTE,
      allow_recontact: body.allow_recontact === true,
      messages,
      excluded,
      excludedLeads,
      ai,
      failure: failure ?? null,
      enrolled: false,
    });
    if (failure) this.state.config.previewFailure = null;
    return { preview_token: token };
  }

  preview(token) {
    const p = this.state.previews.get(token);
    if (!p || p.expires < Date.now()) fail(404, 'preview not found or expired', { error_code: 'preview_not_found', error_source: 'preview' });
    return p;
  }

  pollPreview(token) {
    const p = this.preview(token);
    if (p.enrolled) fail(409, 'this preview was already enrolled', { error_code: 'preview_already_enrolled', error_source: 'preview' });
    if (Date.now() < p.ready_at) return { preview_token: token, status: 'running', sequence_id: p.sequence.sequence_id };
    if (p.failure) return { preview_token: token, status: 'failed', sequence_id: p.sequence.sequence_id, ...p.failure };
    const todaySent = this.state.mail.outbox.filter((o) => Date.now() - Date.parse(o.sent_at) < DAY).length;
    return {
      preview_token: token,
      status: 'completed',
      sequence_id: p.sequence.sequence_id,
      payload_revision: p.revision,
      expires_at: iso(p.expires),
      allow_recontact: p.allow_recontact,
      target_language: 'en',
      sequence_name: p.sequence.name,
      llm_configured: true,
      ai_generated: p.ai,
      quota: { today_sent: todaySent, daily_cap: 200, warmup_cap: 80 },
      excluded: p.excluded,
      excluded_leads: p.excludedLeads,
      messages: p.messages.map(({ edited, ...m }) => m),
      compliance_warnings: this.state.config.complianceWarnings ?? [],
      footer: FOOTER,
    };
  }

  editPreview(token, body) {
    const p = this.preview(token);
    if (Date.now() < p.ready_at || p.failure) fail(409, 'preview is not ready', { error_code: 'preview_not_ready', error_source: 'preview' });
    if (body.payload_revision !== p.revision) fail(409, `payload revision ${body.payload_revision} is stale (current ${p.revision})`, { error_code: 'stale_revision', error_source: 'preview' });
    if (!Array.isArray(body.overrides)) fail(422, 'overrides must be a list');
    const changed = [];
    for (const o of body.overrides) {
      const m = p.messages.find((x) => x.lead_id === o?.lead_id && x.step === o?.step);
      if (!m) fail(422, `no message for lead ${o?.lead_id} step ${o?.step}`, { error_code: 'unknown_message', error_source: 'preview', lead_id: String(o?.lead_id ?? ''), step: Number.isInteger(o?.step) && o.step >= 0 ? o.step : undefined });
      if (o.subject !== undefined) m.subject = str(o.subject, 'subject');
      if (o.body !== undefined) m.body = str(o.body, 'body', { allowEmpty: true });
      m.edited = true;
      changed.push({ lead_id: m.lead_id, step: m.step, subject: m.subject, body: m.body, footer: m.footer });
    }
    p.revision += 1;
    return { updated: changed.length, payload_revision: p.revision, messages: changed };
  }

  enroll(body) {
    const token = str(body.preview_token, 'preview_token');
    const p = this.preview(token);
    if (Date.now() < p.ready_at || p.failure) fail(409, 'preview is not ready', { error_code: 'preview_not_ready', error_source: 'enroll' });
    if (p.enrolled) fail(409, 'this preview was already enrolled', { error_code: 'already_enrolled', error_source: 'enroll' });
    if (body.payload_revision !== p.revision) fail(409, `payload revision ${body.payload_revision} is stale (current ${p.revision})`, { error_code: 'stale_revision', error_source: 'enroll' });
    p.enrolled = true;
    const seq = p.sequence;
    const leadIds = [...new Set(p.messages.map((m) => m.lead_id))];
    let firstBatch = 0;
    let skipped = 0;
    const now = Date.now();
    for (const id of leadIds) {
      const lead = this.state.leads.find((l) => l.company_id === id);
      if (!lead || this.state.mail.members.some((m) => m.sequence_id === seq.sequence_id && m.lead_id === id)) {
        skipped += 1;
        continue;
      }
      const send = firstBatch < 5;
      const round = lead.recontactable ? 2 : 1;
      const email = lead.contact_fields?.email ?? `info@${new URL(lead.website).hostname.replace(/^www\./, '')}`;
      for (const m of p.messages.filter((x) => x.lead_id === id)) {
        const sentNow = send && m.step === 1;
        this.state.mail.messages.push({
          id: this.state.mail.nextMessageId++,
          sequence_id: seq.sequence_id,
          lead_id: id,
          step: m.step,
          subject: m.subject,
          body: m.body,
          footer: m.footer,
          sent_at: sentNow ? iso(now) : null,
          sending: false,
          legacy: false,
          editable: !sentNow,
          edited_at: m.edited ? iso(now) : null,
          target_language: 'en',
        });
        if (sentNow) {
          this.state.mail.outbox.unshift({
            id: this.state.mail.nextOutboxId++,
            message_id: `<${now}.${id}@mail.hengjun-machinery.com>`,
            lead_id: id,
            company_name: lead.company_name,
            from_email: 'sales@mail.hengjun-machinery.com',
            to_email: email,
            subject: m.subject,
            template: seq.step_templates[0],
            template_display_name: null,
            sequence_step: 1,
            status: 'sent',
            sent_at: iso(now),
            campaign_round: round,
            body_text: `${m.body}${m.footer}`,
          });
        }
      }
      this.state.mail.members.push({
        sequence_id: seq.sequence_id,
        lead_id: id,
        company_name: lead.company_name,
        email,
        current_step: 1,
        status: 'active',
        campaign_round: round,
        started_at: iso(now),
        next_step_at: iso(now + (seq.step_intervals[1] ?? 3) * DAY),
        last_step_sent_at: send ? iso(now) : null,
        abort_reason: null,
      });
      lead.status = send ? 'sent' : 'in_sequence';
      lead.mail_status = send ? 'sent' : 'queued';
      lead.mail_sent_at = send ? iso(now) : null;
      lead.step_progress = `${send ? 1 : 0}/${seq.step_templates.length}`;
      lead.recontactable = false;
      if (send) {
        firstBatch += 1;
        this.charge('outreach', seq.sequence_id, lead.company_name, 2);
      }
    }
    const enrolled = leadIds.length - skipped;
    this.bump('mail', 'leads');
    return { preview_token: token, sequence_id: seq.sequence_id, enrolled, first_batch_sent: firstBatch, queued: enrolled - firstBatch, skipped, failed: 0 };
  }

  saveConsent(body) {
    if (typeof body.consented !== 'boolean') fail(422, 'consented must be a boolean', { error_code: 'invalid_field', error_source: 'consent', field_key: 'consented' });
    const version = str(body.consent_doc_version, 'consent_doc_version');
    const by = str(body.consented_by, 'consented_by');
    const channel = str(body.channel, 'channel');
    this.state.consent = { consented: body.consented, consent_doc_version: version, consented_at: iso(Date.now()), consented_by: by, channel };
    this.bump('settings');
    return this.state.consent;
  }

  cronExecutions(ctx) {
    const job = ctx.query.get('job_id');
    if (!job) fail(422, 'job_id is required', { error_code: 'missing_job_id', error_source: 'cron', field_key: 'job_id' });
    const p = this.pageParams(ctx, 20);
    const rows = this.state.cron.executions.filter((e) => e.job_id === job);
    return { executions: rows.slice(p.offset, p.offset + p.limit), total: rows.length, limit: p.limit, offset: p.offset };
  }
}
