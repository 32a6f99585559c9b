// The agent gateway's HTTP side: status, password login with its session
// cookie, WebSocket tickets, stored sessions, search and scheduled jobs, plus
// the upgrade to the JSON-RPC channel.
import { WebSocketServer } from 'ws';
import { Router, fail } from './core.mjs';
import { randomToken } from './util.mjs';

const ACCESS_TTL_MS = 12 * 3600_000;
const TICKET_TTL_MS = 60_000;
const LOGIN_WINDOW_MS = 60_000;
const LOGIN_MAX_FAILURES = 5;
const COOKIE = 'ostrel_session_at';

function previewOf(session) {
  const first = session.messages.find((m) => m.role === 'user' && typeof m.content === 'string');
  if (!first) return null;
  const text = first.content.startsWith('[IMPORTANT:') ? session.messages.find((m) => m.role === 'assistant')?.content ?? '' : first.content;
  return text.replace(/\s+/g, ' ').slice(0, 80);
}

export function sessionSummary(s) {
  return { id: s.id, title: s.title, started_at: s.started_at, message_count: s.messages.length, preview: previewOf(s) };
}

export class Gateway {
  constructor(ctx) {
    this.ctx = ctx; // { hub, options, state(), agent }
    this.accessTokens = new Map();
    this.tickets = new Map();
    this.loginFailures = [];
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 8 * 1024 * 1024 });
    this.router = this.buildRouter();
  }

  get state() {
    return this.ctx.state();
  }

  reset() {
    this.accessTokens.clear();
    this.tickets.clear();
    this.loginFailures = [];
  }

  expireTokens() {
    this.accessTokens.clear();
    this.tickets.clear();
  }

  validAccess(token) {
    const t = this.accessTokens.get(token);
    return Boolean(t && t.expires > Date.now());
  }

  // Loopback mode takes the published session token; the gated mode only the
  // bearer access tokens that the password login handed out.
  authorize(ctx) {
    const gated = this.state.config.gated;
    const session = ctx.req.headers['x-ostrel-session-token'];
    if (session !== undefined) {
      if (!gated && session !== '' && session === this.ctx.options.token) return;
      fail(401, gated ? 'session token not accepted: this gateway requires a login' : 'invalid session token');
    }
    const auth = ctx.req.headers.authorization;
    const m = auth ? /^Bearer (.+)$/.exec(auth) : null;
    if (m && this.validAccess(m[1])) return;
    fail(401, 'authentication required');
  }

  buildRouter() {
    const r = new Router();
    const authed = (h) => (ctx) => {
      this.authorize(ctx);
      return h(ctx);
    };
    r.add('GET', '/api/status', () => ({
      status: 'ok',
      service: 'ostrel',
      version: this.ctx.options.cliVersion,
      auth_required: Boolean(this.state.config.gated),
      profile: this.ctx.options.profile,
    }));
    r.add('GET', '/api/auth/providers', () => ({
      providers: [
        { name: 'sso', display_name: '企业单点登录', supports_password: false },
        { name: 'local', display_name: '本地账号', supports_password: true },
      ],
    }));
    r.add('POST', '/auth/password-login', (ctx) => this.passwordLogin(ctx));
    r.add('POST', '/api/auth/ws-ticket', (ctx) => this.mintTicket(ctx));
    r.add('GET', '/api/sessions', authed((ctx) => this.listSessions(ctx)));
    r.add('GET', '/api/sessions/search', authed((ctx) => this.searchSessions(ctx)));
    r.add('GET', '/api/sessions/:id/messages', authed((ctx) => this.sessionMessages(ctx)));
    r.add('GET', '/api/cron/jobs', authed(() => this.state.cron.jobs));
    return r;
  }

  passwordLogin(ctx) {
    const now = Date.now();
    this.loginFailures = this.loginFailures.filter((t) => now - t < LOGIN_WINDOW_MS);
    if (this.loginFailures.length >= LOGIN_MAX_FAILURES) fail(429, 'too many login attempts, try later');
    const body = ctx.object();
    for (const key of ['username', 'password', 'provider']) {
      if (typeof body[key] !== 'string') fail(422, `${key} must be a string`);
    }
    if (body.provider !== 'local') fail(404, `unknown provider ${body.provider}`);
    const o = this.ctx.options;
    if (body.username !== o.username || body.password !== o.password) {
      this.loginFailures.push(now);
      fail(401, 'invalid credentials');
    }
    const token = randomToken(32);
    this.accessTokens.set(token, { username: body.username, expires: now + ACCESS_TTL_MS });
    const maxAge = Math.floor(ACCESS_TTL_MS / 1000);
    ctx.res.setHeader('set-cookie', [
      `ostrel_csrf=${randomToken(12)}; Path=/; SameSite=Strict`,
      `__Host-${COOKIE}=${token}; Path=/; Max-Age=${maxAge}; HttpOnly; Secure; SameSite=Strict`,
    ]);
    return { ok: true, next: typeof body.next === 'string' ? body.next : '' };
  }

  mintTicket(ctx) {
    this.authorize(ctx);
    const ticket = randomToken(24);
    this.tickets.set(ticket, Date.now() + TICKET_TTL_MS);
    return { ticket, expires_in: TICKET_TTL_MS / 1000 };
  }

  visibleSessions(profile) {
    return this.state.sessions.filter((s) => !s.deleted && !s.archived && s.messages.length > 0 && (!profile || s.profile === profile));
  }

  listSessions(ctx) {
    const limit = Math.min(Number(ctx.query.get('limit') ?? 100) || 100, 500);
    const archived = ctx.query.get('archived') ?? 'exclude';
    const profile = ctx.query.get('profile') || null;
    let rows = archived === 'include' ? this.state.sessions.filter((s) => !s.deleted && s.messages.length > 0 && (!profile || s.profile === profile)) : this.visibleSessions(profile);
    rows = [...rows].sort((a, b) => b.started_at - a.started_at);
    return { sessions: rows.slice(0, limit).map(sessionSummary), total: rows.length };
  }

  searchSessions(ctx) {
    const q = (ctx.query.get('q') ?? '').trim().toLowerCase();
    const limit = Math.min(Number(ctx.query.get('limit') ?? 50) || 50, 200);
    if (!q) return { results: [] };
    const results = [];
    for (const s of [...this.visibleSessions(ctx.query.get('profile') || null)].sort((a, b) => b.started_at - a.started_at)) {
      const hitTitle = (s.title ?? '').toLowerCase().includes(q);
      const msg = s.messages.find((m) => typeof m.content === 'string' && m.content.toLowerCase().includes(q));
      if (!hitTitle && !msg) continue;
      let snippet = s.title ?? '';
      if (msg) {
        const at = msg.content.toLowerCase().indexOf(q);
        snippet = `${at > 20 ? '…' : ''}${msg.content.slice(Math.max(0, at - 20), at + q.length + 40)}`;
      }
      results.push({ session_id: s.id, snippet, title: s.title, started_at: s.started_at, message_count: s.messages.length });
      if (results.length >= limit) break;
    }
    return { results };
  }

  sessionMessages(ctx) {
    const s = this.state.sessions.find((x) => x.id === ctx.params.id && !x.deleted);
    if (!s) fail(404, `session ${ctx.params.id} not found`);
    const num = (k, d) => {
      const raw = ctx.query.get(k);
      if (raw === null) return d;
      const n = Number(raw);
      if (!Number.isInteger(n) || n < 0) fail(422, `${k} must be a non-negative integer`);
      return n;
    };
    const limit = num('limit', 500);
    const offset = num('offset', 0);
    const order = ctx.query.get('order') ?? 'latest';
    const all = s.messages;
    let page;
    if (order === 'latest') {
      // Offset counts back from the newest message; the page is oldest first.
      const end = Math.max(0, all.length - offset);
      page = all.slice(Math.max(0, end - limit), end);
    } else {
      page = all.slice(offset, offset + limit);
    }
    return { session_id: s.id, messages: page };
  }

  // WebSocket channel: ?token= (the session token, loopback mode only) or a
  // one-time ?ticket=.
  async upgrade(req, socket, head) {
    const url = new URL(req.url ?? '/', 'http://stand-in');
    const hub = this.ctx.hub;
    hub.stats.requests.gateway += 1;
    hub.record({ server: 'gateway', method: 'GET', path: url.pathname, query: url.search.slice(1), headers: { ...req.headers }, body: '', at: new Date().toISOString() });
    const refuse = (status, text) => {
      socket.write(`HTTP/1.1 ${status} ${text}\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n${JSON.stringify({ detail: text })}`);
      socket.destroy();
    };
    const fault = hub.takeFault('gateway', 'GET', url.pathname + url.search);
    if (fault) {
      const a = fault.action;
      if (a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
      if (a.drop) return socket.destroy();
      if (a.status !== undefined) return refuse(a.status, typeof a.body === 'string' ? a.body : 'scripted failure');
    }
    if (url.pathname !== '/api/ws') return refuse(404, 'Not Found');
    const token = url.searchParams.get('token');
    const ticket = url.searchParams.get('ticket');
    let ok = false;
    if (ticket !== null) {
      const expires = this.tickets.get(ticket);
      this.tickets.delete(ticket);
      ok = expires !== undefined && expires > Date.now();
    } else if (token !== null) {
      ok = !this.state.config.gated && token === this.ctx.options.token;
    }
    if (!ok) return refuse(401, 'Unauthorized');
    this.wss.handleUpgrade(req, socket, head, (ws) => this.ctx.agent.attach(ws, req));
  }
}
