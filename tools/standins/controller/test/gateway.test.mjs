import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openChannel, request, startStandin } from './helpers.mjs';

let s;
before(async () => {
  s = await startStandin(['--token', 'sess-tok']);
});
after(() => s.stop());
beforeEach(() => s.control('POST', '/reset'));

const LIST = '/api/sessions?limit=100&order=recent&archived=exclude';

async function passwordLogin(body) {
  return request(`${s.gatewayUrl}/auth/password-login`, { method: 'POST', body: { next: '', provider: 'local', ...body } });
}

function cookieToken(res) {
  const cookies = res.headers['set-cookie'] ?? [];
  for (const c of cookies) {
    const m = /^__Host-ostrel_session_at=([^;]+)/.exec(c);
    if (m) return m[1];
  }
  return null;
}

describe('gateway status and providers', () => {
  it('reports auth_required as false in loopback mode and true once gated', async () => {
    assert.equal((await request(`${s.gatewayUrl}/api/status`)).json.auth_required, false);
    await s.control('POST', '/config', { gated: true });
    assert.equal((await request(`${s.gatewayUrl}/api/status`)).json.auth_required, true);
  });

  it('lists a password provider after one that does not take passwords', async () => {
    const r = await request(`${s.gatewayUrl}/api/auth/providers`);
    const first = r.json.providers.find((p) => p.supports_password === true);
    assert.equal(first.name, 'local');
    assert.equal(r.json.providers[0].supports_password, false);
  });
});

describe('gateway authentication', () => {
  it('checks the credential of every read', async () => {
    const login = await passwordLogin({ username: 'demo', password: 'tirn-demo' });
    const access = cookieToken(login);
    const cases = [
      [{ 'x-ostrel-session-token': 'sess-tok' }, false, 200],
      [{ 'x-ostrel-session-token': 'wrong' }, false, 401],
      [{ 'x-ostrel-session-token': '' }, false, 401],
      [{}, false, 401],
      [{ authorization: `Bearer ${access}` }, false, 200],
      [{ authorization: 'Bearer ' }, false, 401],
      [{ authorization: `Bearer ${access}` }, true, 200],
      [{ 'x-ostrel-session-token': 'sess-tok' }, true, 401],
    ];
    for (const [headers, gated, status] of cases) {
      await s.control('POST', '/config', { gated });
      for (const path of [LIST, '/api/cron/jobs', '/api/sessions/search?q=&limit=50', '/api/sessions/sess-0615-a/messages?limit=20&offset=0&order=latest']) {
        const r = await request(`${s.gatewayUrl}${path}`, { headers });
        assert.equal(r.status, status, `${JSON.stringify(headers)} gated=${gated} ${path}`);
      }
    }
  });

  it('logs in with the session cookie, refuses bad credentials and unknown providers, and slows down guessing', async () => {
    const ok = await passwordLogin({ username: 'demo', password: 'tirn-demo' });
    assert.equal(ok.status, 200);
    const token = cookieToken(ok);
    assert.ok(token && token.length > 20);
    assert.match(ok.headers['set-cookie'].join('\n'), /__Host-ostrel_session_at=[^;]+; Path=\/;.*HttpOnly; Secure/);
    assert.equal((await passwordLogin({ username: 'demo', password: 'nope' })).status, 401);
    assert.equal((await passwordLogin({ username: 'demo', password: 'tirn-demo', provider: 'sso' })).status, 404);
    for (let i = 0; i < 4; i += 1) await passwordLogin({ username: 'x', password: 'y' });
    assert.equal((await passwordLogin({ username: 'demo', password: 'tirn-demo' })).status, 429);
  });

  it('mints one-time WebSocket tickets only for a valid bearer', async () => {
    await s.control('POST', '/config', { gated: true });
    const token = cookieToken(await passwordLogin({ username: 'demo', password: 'tirn-demo' }));
    assert.equal((await request(`${s.gatewayUrl}/api/auth/ws-ticket`, { method: 'POST' })).status, 401);
    assert.equal((await request(`${s.gatewayUrl}/api/auth/ws-ticket`, { method: 'POST', headers: { authorization: 'Bearer stale' } })).status, 401);
    const t = await request(`${s.gatewayUrl}/api/auth/ws-ticket`, { method: 'POST', headers: { authorization: `Bearer ${token}` } });
    assert.equal(t.status, 200);
    assert.equal(typeof t.json.ticket, 'string');
    const ws = `ws://127.0.0.1:${s.gatewayPort}/api/ws`;
    const ch = await openChannel(`${ws}?ticket=${encodeURIComponent(t.json.ticket)}`);
    ch.close();
    await assert.rejects(openChannel(`${ws}?ticket=${encodeURIComponent(t.json.ticket)}`), /401/);
    await assert.rejects(openChannel(`${ws}?token=sess-tok`), /401/);
  });

  it('forgets issued tokens on expire-tokens', async () => {
    const token = cookieToken(await passwordLogin({ username: 'demo', password: 'tirn-demo' }));
    assert.equal((await request(`${s.gatewayUrl}${LIST}`, { headers: { authorization: `Bearer ${token}` } })).status, 200);
    await s.control('POST', '/expire-tokens', { server: 'gateway' });
    assert.equal((await request(`${s.gatewayUrl}${LIST}`, { headers: { authorization: `Bearer ${token}` } })).status, 401);
  });
});

describe('stored sessions', () => {
  it('lists recent sessions without archived or empty ones, most recent first', async () => {
    const r = await s.gw(LIST);
    assert.equal(r.status, 200);
    const ids = r.json.sessions.map((x) => x.id);
    assert.equal(r.json.total, ids.length);
    assert.ok(!ids.includes('sess-arch'));
    const starts = r.json.sessions.map((x) => x.started_at);
    assert.deepEqual(starts, [...starts].sort((a, b) => b - a));
    for (const x of r.json.sessions) assert.deepEqual(Object.keys(x), ['id', 'title', 'started_at', 'message_count', 'preview']);
    assert.ok(r.json.sessions.some((x) => x.title === null), 'an untitled session is part of the demo');
    assert.ok(r.json.sessions.some((x) => x.started_at * 1000 < Date.now() - 30 * 86400_000), 'an old session is only found by search');
  });

  it('filters by profile when one is given', async () => {
    assert.ok((await s.gw(`${LIST}&profile=tirn-agent`)).json.total > 0);
    assert.equal((await s.gw(`${LIST}&profile=%E7%A0%94%E5%8F%91`)).json.total, 0);
  });

  it('pages messages back from the newest, oldest first within a page', async () => {
    const path = (limit, offset) => `/api/sessions/sess-0614-a/messages?limit=${limit}&offset=${offset}&order=latest`;
    const first = (await s.gw(path(20, 0))).json;
    assert.equal(first.session_id, 'sess-0614-a');
    assert.deepEqual(first.messages.map((m) => m.id), Array.from({ length: 20 }, (_, i) => 27 + i));
    const second = (await s.gw(path(20, 20))).json.messages;
    assert.deepEqual(second.map((m) => m.id), Array.from({ length: 20 }, (_, i) => 7 + i));
    const last = (await s.gw(path(20, 40))).json.messages;
    assert.deepEqual(last.map((m) => m.id), [1, 2, 3, 4, 5, 6]);
    assert.deepEqual((await s.gw(path(20, 60))).json.messages, []);
    assert.equal((await s.gw(path(0, 0))).json.messages.length, 0);
    for (const m of first.messages) assert.equal(typeof m.timestamp, 'number');
  });

  it('answers 404 for an unknown session and keeps an encoded id inside its segment', async () => {
    assert.equal((await s.gw('/api/sessions/nope/messages?limit=20&offset=0&order=latest')).status, 404);
    assert.equal((await s.gw('/api/sessions/a%2Fb%3Fc/messages?limit=20&offset=0&order=latest')).status, 404);
  });

  it('searches titles and message text, older sessions included', async () => {
    const q = (text) => s.gw(`/api/sessions/search?q=${encodeURIComponent(text)}&limit=50`);
    const byTitle = (await q('一季度')).json.results;
    assert.deepEqual(byTitle.map((h) => h.session_id), ['sess-0420']);
    assert.deepEqual(Object.keys(byTitle[0]), ['session_id', 'snippet', 'title', 'started_at', 'message_count']);
    const byText = (await q('INMETRO')).json.results;
    assert.equal(byText[0].session_id, 'sess-0601');
    assert.match(byText[0].snippet, /INMETRO/);
    assert.deepEqual((await q('')).json, { results: [] });
    assert.deepEqual((await q('a&b=c')).json, { results: [] });
  });

  it('lists scheduled jobs with their last run', async () => {
    const jobs = (await s.gw('/api/cron/jobs')).json;
    assert.ok(Array.isArray(jobs) && jobs.length >= 3);
    for (const j of jobs) assert.deepEqual(Object.keys(j), ['id', 'name', 'schedule_display', 'state', 'last_run_at', 'last_status', 'last_error', 'enabled']);
    assert.ok(jobs.some((j) => j.last_status === 'failed' && j.last_error.length > 40));
    assert.ok(jobs.some((j) => j.state === 'paused' && j.enabled === false));
    assert.ok(jobs.some((j) => j.last_run_at === null));
  });
});
