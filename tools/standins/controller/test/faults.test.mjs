import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { request, startStandin } from './helpers.mjs';

let s;
before(async () => {
  s = await startStandin(['--token', 'tok', '--data-open']);
});
after(() => s.stop());
beforeEach(() => s.control('POST', '/reset'));

const addFault = (fault) => s.control('POST', '/faults', fault);

describe('scripted faults', () => {
  it('answers with the scripted status, body and content type, then behaves again', async () => {
    const cases = [
      [{ status: 503, body: { detail: 'maintenance', error_code: 'down', error_source: 'ops', step: 3 } }, 503, 'application/json', '{"detail":"maintenance","error_code":"down","error_source":"ops","step":3}'],
      [{ status: 502, body: '<html>bad gateway</html>', contentType: 'text/html' }, 502, 'text/html', '<html>bad gateway</html>'],
      [{ status: 401, body: 'nope' }, 401, 'text/plain; charset=utf-8', 'nope'],
      [{ status: 204 }, 204, undefined, ''],
      [{ malformed: true }, 200, 'application/json', null],
    ];
    for (const [action, status, type, body] of cases) {
      await addFault({ server: 'data', method: 'GET', path: '/api/v1/account/balance', action });
      const r = await s.data('/api/v1/account/balance');
      assert.equal(r.status, status, JSON.stringify(action));
      assert.equal(r.headers['content-type'], type);
      if (body !== null) assert.equal(r.text, body);
      else assert.throws(() => JSON.parse(r.text));
      const next = await s.data('/api/v1/account/balance');
      assert.equal(next.status, 200, 'times defaults to 1');
    }
  });

  it('counts times, and keeps a times-0 fault until cleared', async () => {
    await addFault({ path: '/api/v1/mail/status', times: 2, action: { status: 500 } });
    const statuses = [];
    for (let i = 0; i < 3; i += 1) statuses.push((await s.data('/api/v1/mail/status')).status);
    assert.deepEqual(statuses, [500, 500, 200]);
    await addFault({ path: '/api/v1/mail/status', times: 0, action: { status: 500 } });
    for (let i = 0; i < 5; i += 1) assert.equal((await s.data('/api/v1/mail/status')).status, 500);
    assert.equal((await s.control('GET', '/faults')).json[0].hits, 5);
    await s.control('DELETE', '/faults');
    assert.equal((await s.data('/api/v1/mail/status')).status, 200);
  });

  it('matches by server, method and path prefix, query included', async () => {
    await addFault({ server: 'gateway', path: '/api/v1/', action: { status: 418 } });
    await addFault({ server: 'data', method: 'POST', path: '/api/v1/leads/ignore', action: { status: 409 } });
    await addFault({ server: 'data', path: '/api/v1/workspace/leads?status=needs', action: { status: 500 } });
    assert.equal((await s.data('/api/v1/account/balance')).status, 200, 'gateway fault does not touch the data service');
    assert.equal((await s.data('/api/v1/leads/ignore')).status, 405, 'GET is not the scripted method');
    assert.equal((await s.data('/api/v1/leads/ignore', { method: 'POST', body: { company_id: 'c-1001', reason: 'other' } })).status, 409);
    assert.equal((await s.data('/api/v1/workspace/leads?tier=A')).status, 200);
    assert.equal((await s.data('/api/v1/workspace/leads?status=needs_review')).status, 500);
    assert.equal((await s.gw('/api/v1/anything')).status, 418);
  });

  it('drops the connection without an answer', async () => {
    await addFault({ path: '/health', action: { drop: true } });
    await assert.rejects(s.data('/health'), /socket hang up|ECONNRESET/);
    assert.equal((await s.data('/health')).status, 200);
  });

  it('delays an answer, alone or before another action', async () => {
    await addFault({ path: '/health', action: { delayMs: 250 } });
    let t = Date.now();
    assert.equal((await s.data('/health')).status, 200);
    assert.ok(Date.now() - t >= 240);
    await addFault({ path: '/health', action: { delayMs: 150, status: 503 } });
    t = Date.now();
    assert.equal((await s.data('/health')).status, 503);
    assert.ok(Date.now() - t >= 140);
  });

  it('redirects with the scripted status and location', async () => {
    await addFault({ server: 'gateway', path: '/api/status', action: { redirect: '/api/auth/providers', redirectStatus: 307 } });
    const r = await s.gw('/api/status');
    assert.equal(r.status, 307);
    assert.equal(r.headers.location, '/api/auth/providers');
    await addFault({ server: 'data', path: '/api/auth/login', action: { redirect: 'http://127.0.0.1:9/elsewhere' } });
    assert.equal((await s.data('/api/auth/login', { method: 'POST', body: {} })).status, 302);
  });

  it('sends a huge body of exactly the scripted size', async () => {
    await addFault({ path: '/api/v1/mail/dashboard', action: { hugeBodyBytes: 3 * 1024 * 1024 + 7 } });
    const r = await s.data('/api/v1/mail/dashboard');
    assert.equal(r.status, 200);
    assert.equal(Buffer.byteLength(r.text), 3 * 1024 * 1024 + 7);
  });

  it('adds scripted response headers such as cookies', async () => {
    await addFault({ server: 'gateway', method: 'POST', path: '/auth/password-login', action: { status: 200, body: {}, headers: { 'set-cookie': ['ostrel_session_at=plain; Path=/', '__Secure-ostrel_session_at=; Path=/'] } } });
    const r = await request(`${s.gatewayUrl}/auth/password-login`, { method: 'POST', body: {} });
    assert.deepEqual(r.headers['set-cookie'], ['ostrel_session_at=plain; Path=/', '__Secure-ostrel_session_at=; Path=/']);
  });

  it('refuses malformed fault specs', async () => {
    for (const fault of [{ path: 'no-slash' }, { path: '/x', server: 'both' }, { path: '/x', times: -1 }, { path: '/x', action: { status: 42 } }, [1]]) {
      assert.equal((await addFault(fault)).status, 422, JSON.stringify(fault));
    }
  });
});

describe('request log and statistics', () => {
  it('records method, path, raw query, headers and body of every request, but not control calls', async () => {
    await s.control('DELETE', '/requests');
    await s.data('/api/v1/workspace/leads?offset=0&limit=20&q=%E7%A0%94', { headers: { authorization: 'Bearer ' } });
    await s.data('/api/v1/leads/ignore', { method: 'POST', body: { company_id: 'c-1001', reason: 'other' } });
    await s.gw('/api/cron/jobs');
    const log = (await s.control('GET', '/requests')).json;
    assert.equal(log.length, 3);
    assert.deepEqual(
      log.map((r) => [r.server, r.method, r.path, r.query]),
      [
        ['data', 'GET', '/api/v1/workspace/leads', 'offset=0&limit=20&q=%E7%A0%94'],
        ['data', 'POST', '/api/v1/leads/ignore', ''],
        ['gateway', 'GET', '/api/cron/jobs', ''],
      ],
    );
    // HTTP drops white space around a field value, so an empty bearer arrives as "Bearer".
    assert.equal(log[0].headers.authorization, 'Bearer');
    assert.deepEqual(log[1].body, { company_id: 'c-1001', reason: 'other' });
    assert.equal(log[2].headers['x-ostrel-session-token'], 'tok');
    const onlyData = (await s.control('GET', '/requests?server=data&method=post')).json;
    assert.deepEqual(onlyData.map((r) => r.path), ['/api/v1/leads/ignore']);
  });

  it('counts accepted connections so that keep-alive reuse shows', async () => {
    await s.control('POST', '/reset');
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    for (let i = 0; i < 5; i += 1) await request(`${s.dataServiceUrl}/health`, { agent });
    agent.destroy();
    for (let i = 0; i < 3; i += 1) await request(`${s.gatewayUrl}/api/status`);
    const stats = (await s.control('GET', '/stats')).json;
    // The control call itself opens one data connection.
    assert.equal(stats.connections.data, 2);
    assert.equal(stats.connections.gateway, 3);
    assert.deepEqual(stats.requests, { gateway: 3, data: 5 });
  });

  it('reset brings data, faults and the log back to the seed', async () => {
    await s.data('/api/v1/leads/ignore', { method: 'POST', body: { company_id: 'c-1001', reason: 'other' } });
    await addFault({ path: '/health', times: 0, action: { status: 500 } });
    await s.control('POST', '/reset');
    assert.equal((await s.data('/health')).status, 200);
    const lead = (await s.data('/api/v1/workspace/leads/c-1001')).json.data;
    assert.equal(lead.ignore_reason, undefined);
    const log = (await s.control('GET', '/requests')).json;
    assert.deepEqual(log.map((r) => r.path), ['/health', '/api/v1/workspace/leads/c-1001']);
  });

  it('lets only an allowed page origin read a service directly, until the allowance is cleared', async () => {
    const allowOf = async (origin) => (await s.data('/health', { headers: { origin } })).headers['access-control-allow-origin'];
    assert.equal(await allowOf('tirn://localhost'), undefined, 'no origin is allowed at start');
    assert.equal((await s.control('POST', '/cors', { origin: 'tirn://localhost' })).status, 200);
    assert.equal(await allowOf('tirn://localhost'), 'tirn://localhost');
    assert.equal(await allowOf('http://elsewhere.example'), undefined);
    assert.equal((await s.control('POST', '/cors', { origin: '' })).status, 422);
    await s.control('DELETE', '/cors');
    assert.equal(await allowOf('tirn://localhost'), undefined);
  });

  it('answers unknown control routes with 404', async () => {
    assert.equal((await s.control('GET', '/nope')).status, 404);
    assert.equal((await request(`${s.gatewayUrl}/__control/stats`)).status, 200, 'the control API is on both servers');
  });
});
