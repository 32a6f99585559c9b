// The scripted agent behind /api/ws: JSON-RPC 2.0 methods, streamed replies,
// tool runs, and the four kinds of request the agent raises (approval,
// clarification, sudo, secret) as server requests or as events.
import { createHash } from 'node:crypto';
import { SKILLS } from './seed.mjs';
import * as V from './views.mjs';
import { iso, sleep } from './util.mjs';

const OPEN = 1;

export const DEFAULT_AGENT_CONFIG = {
  deltaCount: 24,
  deltaSize: 0,
  deltaDelayMs: 20,
  toolStepMs: 250,
  requestTimeoutMs: 120_000,
  stallMs: 20_000,
  // 1: message.complete carries the whole reply as `text`; 0: it does not (as some gateways).
  completeText: 1,
};

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const digest = (v) => `[redacted sha256:${createHash('sha256').update(String(v)).digest('hex').slice(0, 16)}]`;

// Secrets typed by the user never reach the frame log in the clear; a digest
// lets a test still prove which value was sent.
function redactFrame(frame, pendingKinds) {
  if (!frame || typeof frame !== 'object') return frame;
  const copy = structuredClone(frame);
  if (copy.method === 'sudo.respond' && copy.params?.password !== undefined) copy.params.password = digest(copy.params.password);
  if (copy.method === 'secret.respond' && copy.params?.value !== undefined) copy.params.value = digest(copy.params.value);
  if (copy.method === undefined && copy.result && typeof copy.result === 'object' && copy.result.value !== undefined) {
    const kind = pendingKinds(copy.id);
    if (kind === 'sudo' || kind === 'secret' || kind === undefined) copy.result.value = digest(copy.result.value);
  }
  return copy;
}

// Inline options of a prompt, e.g. "[deltas=2000 size=8 delay=0]" or "[stall=3000]".
export function inlineOptions(text) {
  const out = {};
  const m = /\[([a-z]+=\d+(?:\s+[a-z]+=\d+)*)\]/i.exec(text);
  if (!m) return out;
  for (const pair of m[1].split(/\s+/)) {
    const [k, v] = pair.split('=');
    out[k.toLowerCase()] = Number(v);
  }
  return out;
}

const has = (text, words) => words.some((w) => text.toLowerCase().includes(w.toLowerCase()));

// Trigger words, checked in this order; the first match decides the turn.
export const SCENARIOS = [
  ['bench', ['压测', 'bench', '[deltas=']],
  ['clarify-single', ['单问澄清', 'clarify-single']],
  ['clarify', ['澄清', 'clarify']],
  ['approval', ['审批', '导出', 'approval']],
  ['sudo', ['sudo', '提权']],
  ['secret', ['密钥', 'secret', 'api key']],
  ['stall', ['卡住', 'stall']],
  ['discover', ['发起拓客', 'start prospecting']],
  ['embed:weekly_overview', ['今日概览', '周报', '本周概览', 'weekly-report']],
  ['embed:score_grid', ['ICP', '评分情况']],
  ['embed:leads_history', ['拓客任务', '拓客历史']],
  ['embed:email_status', ['邮件发送状态', '邮件状态']],
  ['embed:domain_health', ['域名健康']],
  ['embed:report_preview', ['最近的报告', '报告预览']],
  ['embed:attention_list', ['需要注意', '提醒事项']],
  ['tool', ['运行工具', 'run tool']],
];

export function pickScenario(text) {
  for (const [name, words] of SCENARIOS) if (has(text, words)) return name;
  return 'reply';
}

function chunk(text, count, size) {
  const chars = Array.from(text);
  if (size > 0) {
    const out = [];
    for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
    return out;
  }
  const n = Math.max(1, Math.min(count, chars.length));
  const per = Math.ceil(chars.length / n);
  const out = [];
  for (let i = 0; i < chars.length; i += per) out.push(chars.slice(i, i + per).join(''));
  return out;
}

const BENCH_TEXT = '拓客分与背调安全分同时领先的公司优先开发，其余按节奏跟进。';

export class Agent {
  constructor(ctx) {
    this.ctx = ctx; // { hub, options, state(), launchTask() }
    this.connections = new Set();
    this.live = new Map();
    this.nextConn = 1;
    this.nextLive = 1;
    this.nextSr = 1;
    this.inbox = [];
    this.rules = [];
    this.config = { ...DEFAULT_AGENT_CONFIG };
  }

  get state() {
    return this.ctx.state();
  }

  reset() {
    this.live.clear();
    this.rules = [];
    this.inbox = [];
    this.config = { ...DEFAULT_AGENT_CONFIG };
    for (const s of this.state.sessions) {
      s.pendingRecords = [];
      for (const order of s.pending ?? []) this.restorePending(s, order);
    }
  }

  closeAll() {
    for (const c of this.connections) c.ws.terminate();
  }

  restorePending(stored, order) {
    const srId = this.nextSr++;
    const rec = { kind: order.kind, mode: order.mode, srId, requestId: order.params.request_id ?? String(srId), params: order.params, stored, answers: {} };
    rec.promise = new Promise((resolve) => {
      rec.resolve = resolve;
    });
    stored.pendingRecords.push(rec);
    // A request left open before the stand-in started has no turn of its own:
    // answering it finishes the story with a short reply.
    rec.promise.then((answer) => this.runTurn(stored, null, { continuation: { rec, answer } }));
  }

  // ---- transport ----

  attach(ws) {
    const conn = { id: this.nextConn++, ws, serverRequests: false, lives: new Set() };
    this.connections.add(conn);
    ws.on('message', (data) => this.onMessage(conn, data.toString('utf8')));
    ws.on('close', () => {
      this.connections.delete(conn);
      for (const live of conn.lives) live.conn = null;
    });
    ws.on('error', () => {});
  }

  send(conn, frame) {
    if (!conn || conn.ws.readyState !== OPEN) return false;
    conn.ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
    return true;
  }

  broadcast(frame) {
    let n = 0;
    for (const c of this.connections) if (this.send(c, frame)) n += 1;
    return n;
  }

  event(stored, type, payload) {
    const live = stored.currentLive;
    if (!live || live.closed) return;
    this.send(live.conn, { jsonrpc: '2.0', method: 'event', params: { type, session_id: live.id, payload } });
  }

  findPending(id) {
    const key = String(id);
    for (const s of this.state.sessions) {
      for (const rec of s.pendingRecords ?? []) {
        if (rec.requestId === key || String(rec.srId) === key) return rec;
      }
    }
    return null;
  }

  logInbox(conn, text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      frame = undefined;
    }
    const entry = { at: new Date().toISOString(), connection: conn.id };
    if (frame === undefined) entry.raw = text.slice(0, 4096);
    else entry.frame = redactFrame(frame, (id) => this.findPending(id)?.kind);
    this.inbox.push(entry);
    if (this.inbox.length > 20_000) this.inbox.splice(0, this.inbox.length - 20_000);
  }

  takeRule(method) {
    const rule = this.rules.find((r) => r.method === method);
    if (!rule) return null;
    if (rule.remaining !== Infinity) {
      rule.remaining -= 1;
      if (rule.remaining <= 0) this.rules.splice(this.rules.indexOf(rule), 1);
    }
    return rule;
  }

  async onMessage(conn, text) {
    this.logInbox(conn, text);
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      this.send(conn, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error' } });
      return;
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) {
      this.send(conn, { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'invalid request' } });
      return;
    }
    if (msg.method === undefined && msg.id !== undefined && msg.id !== null) {
      this.onReply(msg);
      return;
    }
    if (typeof msg.method !== 'string') {
      this.send(conn, { jsonrpc: '2.0', id: msg.id ?? null, error: { code: -32600, message: 'invalid request' } });
      return;
    }
    const rule = this.takeRule(msg.method);
    if (rule) {
      if (rule.kind === 'drop') return conn.ws.terminate();
      if (rule.kind === 'silent') return undefined;
      if (rule.kind === 'malformed') return this.send(conn, `{"jsonrpc":"2.0","id":${JSON.stringify(msg.id ?? null)},"result":`);
      if (rule.kind === 'error-reply') {
        return this.send(conn, { jsonrpc: '2.0', id: msg.id, error: { code: rule.code ?? -32000, message: rule.message ?? `scripted failure of ${msg.method}` } });
      }
      if (rule.kind === 'slow') await sleep(rule.delayMs ?? 1000);
    }
    const handler = this.methods[msg.method];
    const hasId = msg.id !== undefined && msg.id !== null;
    if (!handler) {
      if (hasId) this.send(conn, { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: `method not found: ${msg.method}` } });
      return;
    }
    const params = msg.params && typeof msg.params === 'object' && !Array.isArray(msg.params) ? msg.params : {};
    try {
      const result = await handler.call(this, conn, params);
      if (hasId) this.send(conn, { jsonrpc: '2.0', id: msg.id, result: result ?? {} });
    } catch (e) {
      if (hasId) this.send(conn, { jsonrpc: '2.0', id: msg.id, error: { code: e.code ?? -32000, message: e.message } });
    }
  }

  onReply(msg) {
    const rec = this.findPending(msg.id);
    if (!rec || rec.mode !== 'server' || String(rec.srId) !== String(msg.id)) return;
    if (msg.error) this.settle(rec, { error: msg.error });
    else this.settle(rec, { result: msg.result ?? {} });
  }

  settle(rec, answer) {
    const list = rec.stored.pendingRecords;
    const i = list.indexOf(rec);
    if (i < 0) return false;
    list.splice(i, 1);
    clearTimeout(rec.timer);
    rec.resolve(answer);
    return true;
  }

  // ---- sessions ----

  liveSession(id) {
    const live = this.live.get(id);
    if (!live || live.closed) throw new RpcError(-32004, `session not found: ${id}`);
    return live;
  }

  storedSession(id) {
    const s = this.state.sessions.find((x) => x.id === id && !x.deleted);
    if (!s) throw new RpcError(-32004, `session not found: ${id}`);
    return s;
  }

  bind(conn, stored) {
    const live = { id: `live-${this.nextLive++}`, stored, conn, closed: false };
    this.live.set(live.id, live);
    conn.lives.add(live);
    stored.currentLive = live;
    return live;
  }

  get methods() {
    return {
      'client.capabilities': (conn, p) => {
        conn.serverRequests = p.server_requests === true;
        return { ok: true, server_requests: conn.serverRequests };
      },
      'session.create': (conn, p) => {
        const now = Date.now();
        const stored = {
          id: `sess-${now.toString(36)}-${this.nextLive}`,
          title: null,
          started_at: Math.floor(now / 1000),
          messages: [],
          profile: typeof p.profile === 'string' && p.profile ? p.profile : this.ctx.options.profile,
          archived: false,
          pending: [],
          pendingRecords: [],
          status: 'idle',
        };
        this.state.sessions.unshift(stored);
        const live = this.bind(conn, stored);
        return { session_id: live.id, stored_session_id: stored.id };
      },
      'session.resume': (conn, p) => {
        if (typeof p.session_id !== 'string') throw new RpcError(-32602, 'session_id must be a string');
        const stored = this.storedSession(p.session_id);
        const live = this.bind(conn, stored);
        const pending = stored.pendingRecords ?? [];
        const eventApproval = pending.find((r) => r.kind === 'approval' && r.mode === 'event');
        const eventClarify = pending.find((r) => r.kind === 'clarify' && r.mode === 'event');
        const result = {
          session_id: live.id,
          stored_session_id: stored.id,
          status: pending.length ? 'waiting' : stored.turn ? 'running' : 'idle',
          pending_approval: eventApproval ? eventApproval.params : null,
          pending_clarify: eventClarify ? eventClarify.params : null,
          open_requests: pending.filter((r) => r.mode === 'server').map((r) => ({ id: String(r.srId), method: r.kind, params: r.params })),
          message_count: stored.messages.length,
        };
        if (p.omit_messages !== true) result.messages = stored.messages;
        return result;
      },
      'session.close': (conn, p) => {
        const live = this.liveSession(p.session_id);
        live.closed = true;
        live.conn?.lives.delete(live);
        if (live.stored.currentLive === live) live.stored.currentLive = null;
        return { ok: true };
      },
      'session.delete': (conn, p) => {
        const stored = this.storedSession(p.session_id);
        const live = stored.currentLive;
        if (live && !live.closed && live.conn && live.conn.ws.readyState === OPEN) {
          throw new RpcError(-32010, 'cannot delete an active session');
        }
        stored.deleted = true;
        for (const rec of [...(stored.pendingRecords ?? [])]) this.settle(rec, { cancelled: true });
        return { ok: true, deleted: stored.id };
      },
      'session.interrupt': (conn, p) => {
        const live = this.liveSession(p.session_id);
        const turn = live.stored.turn;
        if (!turn) return { ok: true, interrupted: false };
        turn.cancelled = true;
        for (const rec of [...live.stored.pendingRecords]) {
          if (rec.turn !== turn) continue;
          this.event(live.stored, 'request.cancel', { id: rec.mode === 'server' ? String(rec.srId) : rec.requestId, reason: 'interrupted' });
          this.settle(rec, { cancelled: true });
        }
        return { ok: true, interrupted: true };
      },
      'prompt.submit': (conn, p) => {
        const live = this.liveSession(p.session_id);
        if (typeof p.text !== 'string' || p.text.trim() === '') throw new RpcError(-32602, 'text must be a non-empty string');
        if (live.stored.turn) throw new RpcError(-32009, 'session is busy with another turn');
        const turnId = `turn-${Date.now().toString(36)}`;
        // Start after the reply frame so that the page sees the result first.
        setImmediate(() => this.runTurn(live.stored, p.text, { turnId }));
        return { ok: true, turn_id: turnId };
      },
      'commands.catalog': () => ({
        pairs: [...SKILLS.map(([k, d]) => [k, d]), ['/help', '显示可用命令'], ['/clear', '清空当前会话']],
        skills: Object.fromEntries(SKILLS.map(([k, d]) => [k, { description: d, source: 'bundled' }])),
      }),
      'command.dispatch': (conn, p) => {
        const raw = typeof p.name === 'string' ? p.name : '';
        const name = raw.startsWith('/') ? raw : `/${raw}`;
        const arg = typeof p.arg === 'string' ? p.arg : '';
        const skill = SKILLS.find(([k]) => k === name);
        if (!skill) return { type: 'unknown', message: '', display: '', name };
        const message = `[IMPORTANT: The user has invoked the "${name}" skill, indicating they want you to follow its instructions. The full skill content is loaded below.]\n\n# ${name}\n${skill[1]}。按步骤读取工作台数据并给出结论。${arg ? `\n\nThe user has provided the following instruction alongside the skill invocation: ${arg}` : ''}\n\n[Runtime note: skill loaded from bundled catalog]`;
        return { type: 'skill', message, display: `${name}${arg ? ` ${arg}` : ''}`, name };
      },
      'approval.pending': (conn, p) => {
        const live = this.liveSession(p.session_id);
        return { approvals: live.stored.pendingRecords.filter((r) => r.kind === 'approval').map((r) => r.params) };
      },
      'approval.respond': (conn, p) => {
        const live = this.liveSession(p.session_id);
        if (!['once', 'session', 'deny'].includes(p.choice)) throw new RpcError(-32602, 'choice must be once, session or deny');
        const candidates = live.stored.pendingRecords.filter(
          (r) => r.kind === 'approval' && (p.all === true || (typeof p.request_id === 'string' && (r.requestId === p.request_id || String(r.srId) === p.request_id))),
        );
        for (const r of candidates) this.settle(r, { result: { choice: p.choice } });
        return { resolved: candidates.length };
      },
      'clarify.respond': (conn, p) => this.clarifyAnswer(p, typeof p.question_id === 'string'),
      'clarify.lock': (conn, p) => {
        if (typeof p.question_id !== 'string') throw new RpcError(-32602, 'question_id must be a string');
        return this.clarifyAnswer(p, true);
      },
      'sudo.respond': (conn, p) => this.valueAnswer('sudo', p.request_id, p.password),
      'secret.respond': (conn, p) => this.valueAnswer('secret', p.request_id, p.value),
    };
  }

  clarifyAnswer(p, perQuestion) {
    const rec = typeof p.request_id === 'string' ? this.findPending(p.request_id) : null;
    if (!rec || rec.kind !== 'clarify') return { status: 'expired', remaining: [] };
    const qids = (rec.params.questions ?? []).map((q) => q.qid);
    if (perQuestion && qids.length) {
      if (!qids.includes(p.question_id)) throw new RpcError(-32602, `unknown question_id ${p.question_id}`);
      rec.answers[p.question_id] = p.answer;
      const remaining = qids.filter((q) => !(q in rec.answers));
      if (remaining.length === 0) this.settle(rec, { result: { answers: rec.answers } });
      return { status: 'ok', remaining };
    }
    this.settle(rec, { result: { answers: qids.length ? { [qids[0]]: p.answer } : { answer: p.answer } } });
    return { status: 'ok', remaining: [] };
  }

  valueAnswer(kind, requestId, value) {
    if (typeof value !== 'string') throw new RpcError(-32602, `${kind === 'sudo' ? 'password' : 'value'} must be a string`);
    const rec = typeof requestId === 'string' ? this.findPending(requestId) : null;
    if (!rec || rec.kind !== kind) return { status: 'expired' };
    this.settle(rec, { result: { value } });
    return { status: 'ok' };
  }

  // ---- turns ----

  raise(turn, kind, payload) {
    const stored = turn.stored;
    const conn = stored.currentLive?.conn;
    const mode = turn.forceEvent || !conn?.serverRequests ? 'event' : 'server';
    const srId = this.nextSr++;
    const requestId = kind === 'approval' ? `apr-${srId}` : mode === 'server' ? String(srId) : `${kind}-${srId}`;
    const params = { ...payload };
    if (kind === 'approval' || mode === 'event') params.request_id = requestId;
    const rec = { kind, mode, srId, requestId, params, stored, turn, answers: {} };
    rec.promise = new Promise((resolve) => {
      rec.resolve = resolve;
    });
    stored.pendingRecords.push(rec);
    rec.timer = setTimeout(() => {
      this.event(stored, 'request.cancel', { id: mode === 'server' ? String(srId) : requestId, reason: 'timeout' });
      this.settle(rec, { timeout: true });
    }, this.config.requestTimeoutMs);
    if (mode === 'server') {
      if (stored.currentLive && !stored.currentLive.closed) this.send(stored.currentLive.conn, { jsonrpc: '2.0', id: srId, method: kind, params });
    } else {
      this.event(stored, `${kind}.request`, params);
    }
    return rec.promise;
  }

  async stream(turn, text, opts = {}) {
    const count = opts.count ?? this.config.deltaCount;
    const size = opts.size ?? this.config.deltaSize;
    const delay = opts.delay ?? this.config.deltaDelayMs;
    const parts = opts.parts ?? chunk(text, count, size);
    for (let i = 0; i < parts.length; i += 1) {
      if (turn.cancelled) return;
      this.event(turn.stored, 'message.delta', { text: parts[i], index: turn.deltaIndex++ });
      turn.reply += parts[i];
      if (delay > 0) await sleep(delay);
      else if (i % 500 === 499) await new Promise((r) => setImmediate(r));
    }
  }

  toolDone(turn, name, command, result) {
    this.event(turn.stored, 'tool.complete', { name, args: { command }, result });
    turn.stored.messages.push(this.message(turn.stored, 'tool', JSON.stringify(result)));
  }

  async tool(turn, name, command, steps, result) {
    const args = { command };
    this.event(turn.stored, 'tool.start', { name, args, tool_call_id: `call-${turn.deltaIndex}` });
    for (const [i, message] of steps.entries()) {
      if (turn.cancelled) return;
      await sleep(this.config.toolStepMs);
      this.event(turn.stored, 'tool.progress', { name, message, percent: Math.round(((i + 1) / (steps.length + 1)) * 100) });
    }
    await sleep(this.config.toolStepMs);
    if (turn.cancelled) return;
    this.toolDone(turn, name, command, result);
  }

  message(stored, role, content) {
    const n = stored.messages.length + 1;
    const last = stored.messages.at(-1)?.id;
    const id = typeof last === 'number' ? last + 1 : `${stored.id}-m${n}`;
    return { id, role, content, timestamp: Date.now() / 1000 };
  }

  async runTurn(stored, text, { continuation, turnId } = {}) {
    const turn = { stored, cancelled: false, reply: '', deltaIndex: 0, turnId, forceEvent: text ? has(text, ['[事件]', '[event]']) : false };
    stored.turn = turn;
    if (text !== null) {
      stored.messages.push(this.message(stored, 'user', text));
      if (!stored.title) stored.title = text.startsWith('[IMPORTANT:') ? '技能调用' : Array.from(text.replace(/\[[^\]]*\]/g, '').trim()).slice(0, 24).join('') || '新会话';
    }
    try {
      if (continuation) await this.continueSeeded(turn, continuation);
      else await this.play(turn, text);
    } catch (e) {
      process.stderr.write(`[standin:agent] turn failed: ${e?.stack ?? e}\n`);
    }
    if (turn.reply) stored.messages.push(this.message(stored, 'assistant', turn.reply));
    stored.turn = null;
    const done = { turn_id: turnId ?? null, interrupted: turn.cancelled };
    if (this.config.completeText) done.text = turn.reply;
    this.event(stored, 'message.complete', done);
  }

  async continueSeeded(turn, { answer }) {
    const choice = answer.result?.choice;
    if (choice === 'once' || choice === 'session') {
      await this.tool(turn, 'terminal', 'tirn leads export --tier A --format csv --out ~/Downloads/leads-A.csv', ['筛选 A 级线索…', '写入 CSV…'], { stdout: '已导出 12 条 A 级线索到 ~/Downloads/leads-A.csv', exit_code: 0 });
      await this.stream(turn, '导出完成：**12** 条 A 级线索已写入 `~/Downloads/leads-A.csv`。');
    } else {
      await this.stream(turn, answer.timeout ? '审批已超时，本次导出未执行。' : '好的，已取消导出。');
    }
  }

  async play(turn, text) {
    const opts = inlineOptions(text);
    const skill = /The user has invoked the "([^"]+)" skill/.exec(text)?.[1];
    let scenario = pickScenario(text);
    if (skill === '/weekly-report') scenario = 'embed:weekly_overview';
    if (opts.deltas) scenario = 'bench';
    switch (scenario) {
      case 'bench': {
        const count = opts.deltas ?? this.config.deltaCount;
        const size = opts.size ?? (this.config.deltaSize || 8);
        const parts = [];
        for (let i = 0; i < count; i += 1) {
          const start = (i * size) % BENCH_TEXT.length;
          parts.push(Array.from(BENCH_TEXT + BENCH_TEXT).slice(start, start + size).join('') + (i % 40 === 39 ? '\n\n' : ''));
        }
        await this.stream(turn, '', { parts, delay: opts.delay ?? 0 });
        return;
      }
      case 'approval':
        return this.approvalTurn(turn);
      case 'clarify':
      case 'clarify-single':
        return this.clarifyTurn(turn, scenario === 'clarify-single');
      case 'sudo':
        return this.sudoTurn(turn);
      case 'secret':
        return this.secretTurn(turn);
      case 'stall': {
        const cmd = 'tirn leads crawl --site https://slow-supplier.example';
        this.event(turn.stored, 'tool.start', { name: 'terminal', args: { command: cmd } });
        this.event(turn.stored, 'tool.progress', { name: 'terminal', message: '连接目标站点…' });
        const until = Date.now() + (opts.stall ?? this.config.stallMs);
        while (Date.now() < until && !turn.cancelled) await sleep(Math.min(100, until - Date.now()));
        if (turn.cancelled) return;
        this.event(turn.stored, 'tool.progress', { name: 'terminal', message: '站点已响应' });
        this.toolDone(turn, 'terminal', cmd, { stdout: '抓取完成：3 个页面', exit_code: 0 });
        await this.stream(turn, '目标站点响应很慢，但已抓取完成。');
        return;
      }
      case 'discover': {
        const task = this.ctx.launchTask('数控车床', '越南');
        await this.tool(turn, 'terminal', `tirn discover --product 数控车床 --market 越南 --json`, ['提交拓客任务…'], { stdout: JSON.stringify({ task_id: task.task_id, status: task.status }), exit_code: 0 });
        await this.stream(turn, `已发起拓客任务 **${task.task_id}**（数控车床 / 越南），可在「任务」视图跟进进度。`);
        return;
      }
      case 'tool':
        await this.tool(turn, 'terminal', 'tirn leads stats --json', ['统计线索…', '汇总评分…', '生成摘要…'], { stdout: JSON.stringify({ total: this.state.leads.length }), exit_code: 0 });
        await this.stream(turn, `统计完成：当前共有 **${this.state.leads.length}** 条线索。`);
        return;
      default:
        if (scenario.startsWith('embed:')) return this.embedTurn(turn, scenario.slice(6));
        await this.stream(turn, this.defaultReply(text), { count: opts.deltas, size: opts.size, delay: opts.delay });
    }
  }

  embedData(type) {
    const s = this.state;
    switch (type) {
      case 'weekly_overview':
        return V.weeklyOverview(s);
      case 'score_grid':
        return V.scoreGrid(s);
      case 'leads_history':
        return V.leadsHistory(s);
      case 'email_status':
        return V.mailStatus(s);
      case 'domain_health':
        return V.domainHealth(s);
      case 'report_preview':
        return V.reportPreview(s);
      default:
        return V.attentionList(s);
    }
  }

  async embedTurn(turn, type) {
    const command = `tirn embed ${type} --json`;
    const envelope = { type, generated_at: iso(Date.now()), data: this.embedData(type), stale: false, stale_since: null };
    await this.tool(turn, 'terminal', command, ['读取工作台数据…'], { stdout: JSON.stringify(envelope), stderr: '', exit_code: 0 });
    const words = {
      weekly_overview: '以上是本周概览：新增线索与发信数据都已汇总在卡片里。',
      score_grid: '评分矩阵按评级与采购意向交叉统计，A 级高意向的公司建议优先跟进。',
      leads_history: '这是最近的拓客任务，点击任务可查看线索明细。',
      email_status: '各发信域名的送达与退信情况如上，退信率偏高的域名建议暂停。',
      domain_health: 'hengjun-export.net 缺少 DKIM 记录，已自动暂停发信。',
      report_preview: '报告预览列出了 A 级线索，可导出为 CSV。',
      attention_list: '以上事项建议今天处理。',
    };
    await this.stream(turn, words[type] ?? '结果见卡片。');
  }

  async approvalTurn(turn) {
    const command = 'tirn leads export --tier A --format csv --out ~/Downloads/leads-A.csv';
    const pattern = 'tirn leads export';
    this.event(turn.stored, 'tool.start', { name: 'terminal', args: { command } });
    let choice = turn.stored.alwaysAllow?.has(pattern) ? 'session' : null;
    if (!choice) {
      const answer = await this.raise(turn, 'approval', { command, pattern_key: pattern, pattern_keys: [pattern], description: '导出本周 A 级线索到下载目录', allow_permanent: false });
      if (turn.cancelled) return;
      if (answer.timeout) return this.stream(turn, '审批超时，已按拒绝处理，本次导出未执行。');
      choice = answer.result?.choice ?? 'deny';
    }
    if (choice === 'session') (turn.stored.alwaysAllow ??= new Set()).add(pattern);
    if (choice !== 'once' && choice !== 'session') {
      this.toolDone(turn, 'terminal', command, { stdout: '', stderr: 'denied by user', exit_code: 1 });
      return this.stream(turn, '好的，已取消导出，没有执行任何命令。');
    }
    for (const message of ['筛选 A 级线索…', '写入 CSV…']) {
      await sleep(this.config.toolStepMs);
      if (turn.cancelled) return;
      this.event(turn.stored, 'tool.progress', { name: 'terminal', message });
    }
    const count = this.state.leads.filter((l) => l.tier === 'A').length;
    this.toolDone(turn, 'terminal', command, { stdout: `已导出 ${count} 条线索到 ~/Downloads/leads-A.csv`, exit_code: 0 });
    await this.stream(turn, `导出完成：共 **${count}** 条 A 级线索，文件位于 \`~/Downloads/leads-A.csv\`。`);
  }

  async clarifyTurn(turn, single) {
    const payload = single
      ? { question: '要导出哪种格式？\r\n\r\n导出文件会保存到下载目录。', choices: ['CSV (Recommended)', 'Excel'], multi_select: false }
      : {
          questions: [
            { qid: 'market', question: '这次拓客的目标市场选哪些？\n\n可多选，建议不超过 3 个。', choices: ['越南', '印度尼西亚', '墨西哥 (Recommended)', '土耳其'], multi_select: true },
            { qid: 'depth', question: '找到公司后，默认背调深度用哪一档？', choices: ['快速', '标准 (Recommended)', '深度'], multi_select: false },
            { qid: 'note', question: '还有其他要求吗？（例如排除某类客户）', choices: [], multi_select: false },
          ],
        };
    const answer = await this.raise(turn, 'clarify', payload);
    if (turn.cancelled) return;
    if (answer.timeout) return this.stream(turn, '没有收到回答，我先按默认设置继续：标准档背调、墨西哥市场。');
    const answers = answer.result?.answers ?? {};
    const fmt = (v) => (Array.isArray(v) ? v.join('、') : String(v ?? '（未回答）'));
    const lines = Object.entries(answers).map(([k, v]) => `- **${k}**：${fmt(v)}`);
    await this.stream(turn, `收到，你的选择如下：\n\n${lines.join('\n') || '- （未提供）'}\n\n我会按这些设置发起任务。`);
  }

  async sudoTurn(turn) {
    const command = 'sudo systemctl restart tirn-mail-relay';
    this.event(turn.stored, 'tool.start', { name: 'terminal', args: { command } });
    const answer = await this.raise(turn, 'sudo', { prompt: '[sudo] password for tirn:', command });
    if (turn.cancelled) return;
    if (answer.timeout || !answer.result) {
      this.toolDone(turn, 'terminal', command, { stdout: '', stderr: 'sudo: timed out', exit_code: 1 });
      return this.stream(turn, 'sudo 密码输入已超时，服务未重启。');
    }
    const ok = answer.result.value === this.ctx.options.sudoPassword || this.ctx.options.sudoPassword === '';
    this.toolDone(turn, 'terminal', command, { stdout: ok ? 'tirn-mail-relay restarted' : '', stderr: ok ? '' : 'sudo: 1 incorrect password attempt', exit_code: ok ? 0 : 1 });
    await this.stream(turn, ok ? '已完成提权并重启发信中继服务。' : 'sudo 密码不正确，服务未重启。');
  }

  async secretTurn(turn) {
    const answer = await this.raise(turn, 'secret', {
      prompt: '请输入 Hunter 邮箱验证服务的 API Key（用于校验挖掘到的邮箱）',
      env_var: 'HUNTER_API_KEY',
      metadata: { provider: 'hunter', docs_url: 'https://hunter.io/api-keys', required: true },
    });
    if (turn.cancelled) return;
    if (answer.timeout || !answer.result) return this.stream(turn, '未收到密钥，邮箱验证保持关闭。');
    const length = Array.from(String(answer.result.value ?? '')).length;
    await this.stream(turn, `已将密钥保存为 \`HUNTER_API_KEY\`（${length} 个字符，不会在对话中显示）。`);
  }

  defaultReply(text) {
    const s = this.state;
    const a = s.leads.filter((l) => l.tier === 'A').length;
    const review = s.leads.filter((l) => l.status === 'needs_review').length;
    const running = s.tasks.filter((t) => ['queued', 'accepted', 'running'].includes(t.status)).length;
    const byMarket = new Map();
    for (const l of s.leads) byMarket.set(l.market, (byMarket.get(l.market) ?? 0) + 1);
    const rows = [...byMarket.entries()].sort((x, y) => y[1] - x[1]).slice(0, 4).map(([m, n]) => `| ${m} | ${n} |`);
    const topic = Array.from(text.replace(/\[[^\]]*\]/g, '').trim()).slice(0, 30).join('');
    return [
      `关于「${topic}」，结合当前工作台数据给你一个简要回答：`,
      '',
      '### 线索概况',
      `- 共有 **${s.leads.length}** 条线索，其中 A 级 **${a}** 条`,
      `- 待复核 **${review}** 条，建议先在复核队列处理`,
      `- 正在运行的任务 **${running}** 个`,
      '',
      '| 市场 | 线索数 |',
      '|---|---|',
      ...rows,
      '',
      '### 建议的下一步',
      '1. 对 A 级且未背调的公司发起**标准档背调**（50 credits/家）',
      '2. 背调为低风险的公司进入「标准节奏」开发信序列',
      '3. 每周一查看邮件周报，调整跟进节奏',
      '',
      '```bash',
      'tirn leads list --tier A --json',
      '```',
      '',
      '- [x] 已读取线索与任务数据',
      '- [ ] 等待你确认下一步',
    ].join('\n');
  }

  // ---- control ----

  script(order) {
    const kind = order?.kind;
    const times = order.times === undefined ? 1 : Number(order.times);
    if (!Number.isInteger(times) || times < 0) throw Object.assign(new Error('times must be a non-negative integer'), { status: 422 });
    if (typeof order.method === 'string' && ['drop', 'slow', 'error-reply', 'malformed', 'silent'].includes(kind)) {
      this.rules.push({ kind, method: order.method, remaining: times === 0 ? Infinity : times, delayMs: order.delayMs, message: order.message, code: order.code });
      return { ok: true, applied: 'next-call', method: order.method };
    }
    if (kind === 'drop') {
      const n = this.connections.size;
      for (const c of this.connections) c.ws.terminate();
      return { ok: true, applied: 'now', connections: n };
    }
    if (kind === 'close') {
      const n = this.connections.size;
      for (const c of this.connections) c.ws.close(order.code ?? 1001, order.reason ?? 'closed by control');
      return { ok: true, applied: 'now', connections: n };
    }
    if (kind === 'malformed') return { ok: true, applied: 'now', connections: this.broadcast('{"jsonrpc":"2.0","method":"event","params":') };
    throw Object.assign(new Error('ws kind must be drop, close, malformed (now), or drop, slow, error-reply, malformed, silent with a method'), { status: 422 });
  }
}
