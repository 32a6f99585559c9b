import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openChannel, request, startStandin } from './helpers.mjs';

const MAIN = join(dirname(fileURLToPath(import.meta.url)), '..', 'main.mjs');

describe('start-up contract', () => {
  it('prints exactly one JSON line with the five keys, and both servers answer', async () => {
    const s = await startStandin(['--token', 'fixed-token']);
    try {
      assert.deepEqual(Object.keys(JSON.parse(s.line)), ['gatewayPort', 'dataPort', 'gatewayUrl', 'dataServiceUrl', 'token']);
      assert.equal(s.token, 'fixed-token');
      assert.equal(s.gatewayUrl, `http://127.0.0.1:${s.gatewayPort}`);
      assert.equal(s.dataServiceUrl, `http://127.0.0.1:${s.dataPort}`);
      assert.notEqual(s.gatewayPort, s.dataPort);
      assert.equal((await request(`${s.gatewayUrl}/api/status`)).status, 200);
      assert.equal((await request(`${s.dataServiceUrl}/health`)).json.status, 'ok');
    } finally {
      assert.equal(await s.stop(), 0);
    }
  });

  it('picks a random token when none is given', async () => {
    const a = await startStandin();
    const b = await startStandin();
    try {
      assert.ok(a.token.length >= 20);
      assert.notEqual(a.token, b.token);
    } finally {
      await Promise.all([a.stop(), b.stop()]);
    }
  });

  it('writes serve.json (owner-only, camelCase) and removes it with active_profile on SIGTERM', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'standin-'));
    const path = join(dir, 'home', 'serve.json');
    const s = await startStandin(['--serve-json', path, '--tirn-bin', '/opt/tirn/bin/tirn', '--write-active-profile', '--profile', 'tirn-agent']);
    const doc = JSON.parse(readFileSync(path, 'utf8'));
    assert.deepEqual(doc, {
      token: s.token,
      bindHost: '127.0.0.1',
      ostrelPort: s.gatewayPort,
      dataPort: s.dataPort,
      tirnBin: '/opt/tirn/bin/tirn',
      installForm: 'dev',
      cliVersion: '0.9.3',
      minClientVersion: '0.5.0',
    });
    assert.equal(statSync(path).mode & 0o777, 0o600);
    assert.equal(readFileSync(join(dir, 'home', 'active_profile'), 'utf8').trim(), 'tirn-agent');
    assert.equal(await s.stop(), 0);
    assert.equal(existsSync(path), false);
    assert.equal(existsSync(join(dir, 'home', 'active_profile')), false);
  });

  it('leaves out tirnBin without --tirn-bin and keeps an active_profile it did not write', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'standin-'));
    writeFileSync(join(dir, 'active_profile'), 'mine\n');
    const s = await startStandin(['--serve-json', join(dir, 'serve.json'), '--write-active-profile']);
    assert.equal('tirnBin' in JSON.parse(readFileSync(join(dir, 'serve.json'), 'utf8')), false);
    await s.stop();
    assert.equal(readFileSync(join(dir, 'active_profile'), 'utf8'), 'mine\n');
  });

  it('rotates its session token like a restart of the services: serve.json follows, the old token and channels go', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'standin-'));
    const path = join(dir, 'serve.json');
    const s = await startStandin(['--serve-json', path, '--token', 'first-token']);
    const list = (token) => request(`${s.gatewayUrl}/api/sessions?limit=1`, { headers: { 'x-ostrel-session-token': token } });
    try {
      const channel = await openChannel(`ws://127.0.0.1:${s.gatewayPort}/api/ws?token=first-token`);
      const closed = new Promise((resolve) => channel.ws.once('close', resolve));
      const rotated = (await s.control('POST', '/rotate-token', { token: 'second-token' })).json;
      assert.deepEqual(rotated, { ok: true, token: 'second-token', previous: 'first-token', serveState: true });
      await closed;
      assert.equal(JSON.parse(readFileSync(path, 'utf8')).token, 'second-token');
      assert.equal(statSync(path).mode & 0o777, 0o600);
      assert.equal((await list('first-token')).status, 401);
      assert.equal((await list('second-token')).status, 200);
      await assert.rejects(openChannel(`ws://127.0.0.1:${s.gatewayPort}/api/ws?token=first-token`), /401/);
      assert.equal((await s.data('/api/v1/account/balance', { headers: { authorization: 'Bearer first-token' } })).status, 401);

      // The file keeps a token that is refused as well.
      const kept = (await s.control('POST', '/rotate-token', { serveState: false })).json;
      assert.equal(kept.serveState, false);
      assert.equal(JSON.parse(readFileSync(path, 'utf8')).token, 'second-token');
      assert.equal((await list('second-token')).status, 401);
      assert.equal((await list(kept.token)).status, 200);
      assert.equal((await s.control('POST', '/rotate-token', { token: '' })).status, 422);

      // A reset brings back the start token and writes it again.
      await s.control('POST', '/reset');
      assert.equal(JSON.parse(readFileSync(path, 'utf8')).token, 'first-token');
      assert.equal((await list('first-token')).status, 200);
    } finally {
      await s.stop();
    }
  });

  it('refuses bad arguments with exit status 2 and the usage text', () => {
    for (const args of [['--bogus'], ['--gateway-port', 'x'], ['--seed', 'huge'], ['--token']]) {
      const r = spawnSync(process.execPath, [MAIN, ...args], { encoding: 'utf8', timeout: 20000 });
      assert.equal(r.status, 2, args.join(' '));
      assert.match(r.stderr, /usage: node main\.mjs/);
      assert.equal(r.stdout, '');
    }
  });

  it('serves an empty workspace with --seed empty', async () => {
    const s = await startStandin(['--seed', 'empty', '--data-open']);
    try {
      const board = await s.data('/api/v1/workspace/task-board');
      assert.deepEqual(board.json.data, { tasks: [], total: 0 });
      const sessions = await s.gw('/api/sessions?limit=100&order=recent&archived=exclude');
      assert.deepEqual(sessions.json, { sessions: [], total: 0 });
    } finally {
      await s.stop();
    }
  });
});
