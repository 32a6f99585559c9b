import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openChannel, sleep, startStandin } from './helpers.mjs';

let s;
let url;
const channels = [];
before(async () => {
  s = await startStandin(['--token', 'ws-tok']);
  url = `ws://127.0.0.1:${s.gatewayPort}/api/ws?token=ws-tok`;
});
after(() => s.stop());
beforeEach(async () => {
  for (const ch of channels.splice(0)) ch.close();
  await s.control('POST', '/reset');
  await s.control('POST', '/agent', { deltaDelayMs: 0, toolStepMs: 0 });
});

async function connect({ serverRequests = true } = {}) {
  const ch = await openChannel(url);
  channels.push(ch);
  if (serverRequests) await ch.call('client.capabilities', { server_requests: true });
  return ch;
}

async function newSession(ch) {
  const r = await ch.call('session.create', {});
  return r;
}

const deltas = (ch) => ch.events.filter((e) => e.type === 'message.delta').map((e) => e.payload.text).join('');
const history = async (stored) => (await s.gw(`/api/sessions/${stored}/messages?limit=500&offset=0&order=latest`)).json.messages;

describe('channel access', () => {
  it('opens with the session token in loopback mode only', async () => {
    const base = `ws://127.0.0.1:${s.gatewayPort}/api/ws`;
    const cases = [
      [`${base}?token=ws-tok`, false, true],
      [`${base}?token=wrong`, false, false],
      [`${base}`, false, false],
      [`${base}?token=ws-tok`, true, false],
      [`ws://127.0.0.1:${s.gatewayPort}/api/other?token=ws-tok`, false, false],
    ];
    for (const [u, gated, ok] of cases) {
      await s.control('POST', '/config', { gated });
      if (ok) (await openChannel(u)).close();
      else await assert.rejects(openChannel(u), /upgrade refused/, u);
    }
  });

  it('answers framing errors and unknown methods', async () => {
    const ch = await connect();
    ch.ws.send('{not json');
    ch.ws.send(JSON.stringify({ jsonrpc: '2.0', id: 'x1', method: 'no.such.method', params: {} }));
    await assert.rejects(ch.call('no.such.method'), (e) => e.code === -32601);
    await assert.rejects(ch.call('session.resume', { session_id: 'nope', omit_messages: true }), /session not found/);
  });
});

describe('streamed replies', () => {
  it('streams the configured number of deltas, completes, and stores both messages', async () => {
    await s.control('POST', '/agent', { deltaCount: 17 });
    const ch = await connect();
    const { session_id: live, stored_session_id: stored } = await newSession(ch);
    assert.match(live, /^live-/);
    const ack = await ch.call('prompt.submit', { session_id: live, text: '帮我看看越南市场的情况' });
    assert.equal(ack.ok, true);
    await ch.waitEvent('message.complete');
    const types = ch.events.map((e) => e.type);
    assert.equal(types.filter((t) => t === 'message.delta').length, 17);
    assert.equal(types.at(-1), 'message.complete');
    assert.ok(ch.events.every((e) => e.session_id === live));
    const text = deltas(ch);
    assert.match(text, /### 线索概况/);
    const msgs = await history(stored);
    assert.deepEqual(msgs.map((m) => m.role), ['user', 'assistant']);
    assert.equal(msgs[1].content, text);
    const listed = (await s.gw('/api/sessions?limit=100&order=recent&archived=exclude')).json.sessions.find((x) => x.id === stored);
    assert.equal(listed.title, '帮我看看越南市场的情况');
  });

  it('sends 2,000 deltas as fast as it can for the benchmark', async () => {
    const ch = await connect();
    const { session_id: live } = await newSession(ch);
    const t0 = Date.now();
    await ch.call('prompt.submit', { session_id: live, text: '压测 [deltas=2000 size=8 delay=0]' });
    await ch.waitEvent('message.complete', 5000);
    const n = ch.events.filter((e) => e.type === 'message.delta').length;
    assert.equal(n, 2000);
    assert.ok(Date.now() - t0 < 3000, `took ${Date.now() - t0} ms`);
    assert.ok(ch.events.filter((e) => e.type === 'message.delta').every((e) => Array.from(e.payload.text.trim()).length === 8));
  });

  it('refuses a second prompt while a turn runs, and stops a turn on interrupt', async () => {
    await s.control('POST', '/agent', { deltaCount: 200, deltaDelayMs: 10 });
    const ch = await connect();
    const { session_id: live } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: '随便聊聊' });
    await assert.rejects(ch.call('prompt.submit', { session_id: live, text: '再来' }), /busy/);
    await ch.waitFor((c) => c.events.filter((e) => e.type === 'message.delta').length >= 5);
    assert.deepEqual(await ch.call('session.interrupt', { session_id: live }), { ok: true, interrupted: true });
    const done = await ch.waitEvent('message.complete');
    assert.equal(done.payload.interrupted, true);
    // The completion carries what was streamed of the turn.
    const streamed = ch.events.filter((e) => e.type === 'message.delta').map((e) => e.payload.text).join('');
    assert.equal(done.payload.text, streamed);
    assert.ok(ch.events.filter((e) => e.type === 'message.delta').length < 200);
  });

  it('turns the six suggestion prompts into result cards through "tirn embed"', async () => {
    const cases = [
      ['给我今日概览', 'weekly_overview'],
      ['我的 ICP 评分情况如何', 'score_grid'],
      ['最近有哪些拓客任务', 'leads_history'],
      ['邮件发送状态怎么样', 'email_status'],
      ['域名健康度如何', 'domain_health'],
      ['给我看最近的报告', 'report_preview'],
    ];
    const ch = await connect();
    const { session_id: live } = await newSession(ch);
    for (const [prompt, type] of cases) {
      ch.events.length = 0;
      await ch.call('prompt.submit', { session_id: live, text: prompt });
      await ch.waitEvent('message.complete');
      const start = ch.events.find((e) => e.type === 'tool.start');
      const done = ch.events.find((e) => e.type === 'tool.complete');
      assert.equal(start.payload.args.command, `tirn embed ${type} --json`, prompt);
      assert.ok(ch.events.findIndex((e) => e.type === 'tool.progress') > ch.events.indexOf(start));
      const env = JSON.parse(done.payload.result.stdout);
      assert.equal(env.type, type);
      assert.equal(typeof env.generated_at, 'string');
      assert.equal(typeof env.data, 'object');
    }
  });
});

describe('agent requests', () => {
  it('asks for approval as a server request and runs the tool once approved', async () => {
    const ch = await connect();
    const { session_id: live, stored_session_id: stored } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: '帮我导出 A 级线索' });
    const req = await ch.waitFor((c) => c.serverRequests.find((r) => r.method === 'approval'));
    assert.equal(typeof req.id, 'number');
    assert.match(req.params.request_id, /^apr-/);
    assert.match(req.params.command, /^tirn leads export/);
    const pending = await ch.call('approval.pending', { session_id: live });
    assert.deepEqual(pending.approvals.map((a) => a.request_id), [req.params.request_id]);
    ch.reply(req.id, { choice: 'once' });
    await ch.waitEvent('message.complete');
    const done = ch.events.find((e) => e.type === 'tool.complete');
    assert.equal(done.payload.result.exit_code, 0);
    assert.match(deltas(ch), /导出完成/);
    assert.deepEqual((await history(stored)).map((m) => m.role), ['user', 'tool', 'assistant']);
  });

  it('answers approvals given through approval.respond, deny included', async () => {
    const ch = await connect({ serverRequests: false });
    const { session_id: live } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: '导出线索' });
    const ev = await ch.waitEvent('approval.request');
    assert.equal(ch.serverRequests.length, 0, 'a client without server requests gets events');
    assert.deepEqual(await ch.call('approval.respond', { session_id: live, request_id: ev.payload.request_id, choice: 'deny', all: false }), { resolved: 1 });
    await ch.waitEvent('message.complete');
    assert.match(deltas(ch), /已取消导出/);
    assert.deepEqual(await ch.call('approval.respond', { session_id: live, request_id: ev.payload.request_id, choice: 'once', all: false }), { resolved: 0 });
    await assert.rejects(ch.call('approval.respond', { session_id: live, choice: 'always', all: true }), (e) => e.code === -32602);
  });

  it('remembers a "session" approval for the rest of the session', async () => {
    const ch = await connect({ serverRequests: false });
    const { session_id: live } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: '导出线索' });
    await ch.waitEvent('approval.request');
    await ch.call('approval.respond', { session_id: live, choice: 'session', all: true });
    await ch.waitEvent('message.complete');
    ch.events.length = 0;
    await ch.call('prompt.submit', { session_id: live, text: '再导出一次' });
    await ch.waitEvent('message.complete');
    assert.equal(ch.events.some((e) => e.type === 'approval.request'), false);
  });

  it('collects clarification answers question by question with clarify.lock', async () => {
    const ch = await connect();
    const { session_id: live } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: '帮我澄清一下拓客设置' });
    const req = await ch.waitFor((c) => c.serverRequests.find((r) => r.method === 'clarify'));
    assert.equal('request_id' in req.params, false, 'the server request id stands for the request id');
    assert.deepEqual(req.params.questions.map((q) => q.qid), ['market', 'depth', 'note']);
    const rid = String(req.id);
    assert.deepEqual(await ch.call('clarify.lock', { request_id: rid, question_id: 'market', answer: ['越南', '墨西哥 (Recommended)'] }), { status: 'ok', remaining: ['depth', 'note'] });
    assert.deepEqual(await ch.call('clarify.lock', { request_id: rid, question_id: 'depth', answer: '标准 (Recommended)' }), { status: 'ok', remaining: ['note'] });
    assert.deepEqual(await ch.call('clarify.lock', { request_id: rid, question_id: 'note', answer: '排除零售商' }), { status: 'ok', remaining: [] });
    await ch.waitEvent('message.complete');
    assert.match(deltas(ch), /越南、墨西哥 \(Recommended\)/);
    assert.match(deltas(ch), /排除零售商/);
    assert.equal((await ch.call('clarify.lock', { request_id: rid, question_id: 'note', answer: 'x' })).status, 'expired');
  });

  it('takes a whole-card clarification answer as a server-request reply', async () => {
    const ch = await connect();
    const { session_id: live } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: '单问澄清：导出格式' });
    const req = await ch.waitFor((c) => c.serverRequests.find((r) => r.method === 'clarify'));
    assert.equal(req.params.question.startsWith('要导出哪种格式'), true);
    ch.reply(req.id, { answers: { format: 'CSV (Recommended)' } });
    await ch.waitEvent('message.complete');
    assert.match(deltas(ch), /CSV \(Recommended\)/);
  });

  it('takes sudo passwords and secrets through their methods and keeps them out of the frame log', async () => {
    for (const [prompt, kind, method, key] of [
      ['需要 sudo 重启服务', 'sudo', 'sudo.respond', 'password'],
      ['请帮我配置密钥', 'secret', 'secret.respond', 'value'],
    ]) {
      await s.control('DELETE', '/ws/messages');
      const ch = await connect({ serverRequests: false });
      const { session_id: live } = await newSession(ch);
      await ch.call('prompt.submit', { session_id: live, text: prompt });
      const ev = await ch.waitEvent(`${kind}.request`);
      if (kind === 'secret') {
        assert.equal(ev.payload.env_var, 'HUNTER_API_KEY');
        assert.equal(typeof ev.payload.prompt, 'string');
      }
      const value = 'hunter2-s3cr3t-value';
      assert.deepEqual(await ch.call(method, { request_id: ev.payload.request_id, [key]: value }), { status: 'ok' });
      await ch.waitEvent('message.complete');
      assert.deepEqual(await ch.call(method, { request_id: ev.payload.request_id, [key]: value }), { status: 'expired' });
      assert.equal(deltas(ch).includes(value), false, 'the value is never echoed');
      const log = JSON.stringify((await s.control('GET', '/ws/messages')).json);
      assert.equal(log.includes(value), false, `${kind} value must not be logged`);
      assert.match(log, /redacted sha256:/);
    }
  });

  it('withdraws a request that is not answered in time', async () => {
    await s.control('POST', '/agent', { requestTimeoutMs: 80 });
    const ch = await connect();
    const { session_id: live } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: 'sudo 一下' });
    const req = await ch.waitFor((c) => c.serverRequests.find((r) => r.method === 'sudo'));
    const cancel = await ch.waitEvent('request.cancel');
    assert.equal(cancel.payload.id, String(req.id));
    await ch.waitEvent('message.complete');
    assert.match(deltas(ch), /超时/);
  });
});

describe('sessions over the channel', () => {
  it('resumes a waiting session with its open request and finishes it when answered', async () => {
    const ch = await connect();
    await newSession(ch);
    const r = await ch.call('session.resume', { session_id: 'sess-0614-b', omit_messages: true });
    assert.equal(r.status, 'waiting');
    assert.equal('messages' in r, false);
    assert.equal(r.pending_approval, null);
    assert.equal(r.open_requests.length, 1);
    const open = r.open_requests[0];
    assert.equal(typeof open.id, 'string');
    assert.equal(open.method, 'approval');
    assert.match(open.params.command, /sk-live/);
    const pending = await ch.call('approval.pending', { session_id: r.session_id });
    assert.equal(pending.approvals[0].request_id, open.params.request_id);
    ch.reply(open.id, { choice: 'once' });
    await ch.waitEvent('message.complete');
    assert.match(deltas(ch), /导出完成/);
    const again = await ch.call('session.resume', { session_id: 'sess-0614-b', omit_messages: true });
    assert.equal(again.status, 'idle');
    assert.deepEqual(again.open_requests, []);
  });

  it('keeps a turn going across a dropped connection and replays its request on resume', async () => {
    const first = await connect();
    const { session_id: live, stored_session_id: stored } = await newSession(first);
    await first.call('prompt.submit', { session_id: live, text: '导出线索' });
    await first.waitFor((c) => c.serverRequests.find((r) => r.method === 'approval'));
    first.ws.terminate();
    const second = await connect();
    await newSession(second);
    const r = await second.call('session.resume', { session_id: stored, omit_messages: true });
    assert.equal(r.status, 'waiting');
    second.reply(r.open_requests[0].id, { choice: 'once' });
    await second.waitEvent('message.complete');
    assert.ok(second.events.every((e) => e.session_id === r.session_id));
  });

  it('refuses to delete the session in use and deletes it once closed', async () => {
    const ch = await connect();
    const { session_id: live, stored_session_id: stored } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: '你好' });
    await ch.waitEvent('message.complete');
    await assert.rejects(ch.call('session.delete', { session_id: stored }), /cannot delete an active session/);
    await newSession(ch);
    assert.deepEqual(await ch.call('session.close', { session_id: live }), { ok: true });
    assert.equal((await ch.call('session.delete', { session_id: stored })).ok, true);
    assert.equal((await s.gw(`/api/sessions/${stored}/messages?limit=20&offset=0&order=latest`)).status, 404);
    await assert.rejects(ch.call('prompt.submit', { session_id: live, text: 'x' }), /session not found/);
  });

  it('offers the skills catalogue and expands a skill the way stored history shows it', async () => {
    const ch = await connect();
    const cat = await ch.call('commands.catalog', {});
    const names = cat.pairs.map((p) => p[0]);
    assert.ok(names.includes('/help') && !('/help' in cat.skills), 'a builtin command has no skill entry');
    for (const key of Object.keys(cat.skills)) assert.ok(names.includes(key));
    const d = await ch.call('command.dispatch', { name: 'weekly-report', arg: '重点看回复率' });
    assert.equal(d.type, 'skill');
    assert.equal(d.name, '/weekly-report');
    assert.equal(d.display, '/weekly-report 重点看回复率');
    assert.ok(d.message.startsWith('[IMPORTANT: The user has invoked the "/weekly-report"'));
    assert.match(d.message, /The full skill content is loaded below\.\]/);
    assert.match(d.message, /The user has provided the following instruction alongside the skill invocation: 重点看回复率\n\n\[Runtime note:/);
    assert.equal((await ch.call('command.dispatch', { name: 'nope', arg: '' })).type, 'unknown');
    const { session_id: live } = await newSession(ch);
    await ch.call('prompt.submit', { session_id: live, text: d.message });
    await ch.waitEvent('message.complete');
    assert.equal(ch.events.find((e) => e.type === 'tool.start').payload.args.command, 'tirn embed weekly_overview --json');
  });
});

describe('scripted channel faults', () => {
  it('fails, delays, silences or drops the next call of a method', async () => {
    const ch = await connect();
    await s.control('POST', '/ws', { kind: 'error-reply', method: 'session.create', message: 'daemon busy', code: -32050 });
    await assert.rejects(ch.call('session.create', {}), (e) => e.message === 'daemon busy' && e.code === -32050);
    assert.match((await ch.call('session.create', {})).session_id, /^live-/);

    await s.control('POST', '/ws', { kind: 'slow', method: 'commands.catalog', delayMs: 200 });
    const t = Date.now();
    await ch.call('commands.catalog', {});
    assert.ok(Date.now() - t >= 190);

    await s.control('POST', '/ws', { kind: 'silent', method: 'commands.catalog' });
    const silent = ch.call('commands.catalog', {});
    const outcome = await Promise.race([silent.then(() => 'answered'), sleep(150).then(() => 'silent')]);
    assert.equal(outcome, 'silent');

    await s.control('POST', '/ws', { kind: 'malformed', method: 'commands.catalog' });
    ch.call('commands.catalog', {});
    await ch.waitFor((c) => c.events.find((e) => e.malformed));

    await s.control('POST', '/ws', { kind: 'drop', method: 'session.create' });
    await assert.rejects(Promise.race([ch.call('session.create', {}), ch.waitFor((c) => c.closed).then(() => Promise.reject(new Error('dropped')))]), /dropped/);
  });

  it('drops every open channel and sends raw frames on request', async () => {
    const a = await connect();
    const b = await connect();
    const sent = await s.control('POST', '/ws/send', { frame: { jsonrpc: '2.0', method: 'event', params: { type: 'request.cancel', payload: { id: '7' } } } });
    assert.equal(sent.json.connections, 2);
    await a.waitEvent('request.cancel');
    assert.equal((await s.control('POST', '/ws', { kind: 'drop' })).json.connections, 2);
    await a.waitFor((c) => c.closed);
    await b.waitFor((c) => c.closed);
    assert.equal((await s.control('POST', '/ws', { kind: 'teleport' })).status, 422);
  });
});
