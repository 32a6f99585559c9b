import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openStream, sleep, startStandin } from './helpers.mjs';

let s;
let token;
const PATH = '/api/v1/workspace/revision/stream';
before(async () => {
  s = await startStandin(['--heartbeat-ms', '15000']);
});
after(() => s.stop());
beforeEach(async () => {
  await s.control('POST', '/reset');
  token = await s.login();
  // Streams closed by the previous case may take a moment to be noticed.
  for (let i = 0; i < 100 && (await s.control('GET', '/state')).json.openStreams > 0; i += 1) await sleep(10);
});

const open = (headers = { authorization: `Bearer ${token}` }) => openStream(`${s.dataServiceUrl}${PATH}`, headers);
const revisions = (st) => st.frames().frames.filter((f) => f.event === 'revision');

describe('revision stream', () => {
  it('opens as text/event-stream and carries revision frames in the line format', async () => {
    const st = await open();
    try {
      assert.equal(st.status, 200);
      assert.match(st.headers['content-type'], /^text\/event-stream/);
      await st.waitFor((x) => x.raw.includes(': stream open\n\n'));
      const r = await s.control('POST', '/revision', { domain: 'leads' });
      assert.equal(r.json.streams, 1);
      await st.waitFor(() => revisions(st).length === 1);
      const text = st.raw.slice(st.raw.indexOf('event:'));
      assert.equal(text, `event: revision\ndata: {"domain":"leads","revision":${r.json.revision}}\n\n`);
      await s.control('POST', '/revision', { domain: 'tasks', revision: 99 });
      await s.control('POST', '/revision', { data: 'a\nb', event: 'message' });
      await s.control('POST', '/revision', { raw: 'data: no event line\n\n' });
      await st.waitFor(() => st.frames().frames.length === 4);
      const frames = st.frames().frames;
      assert.deepEqual(JSON.parse(frames[1].data), { domain: 'tasks', revision: 99 });
      assert.deepEqual(frames[2], { event: 'message', data: 'a\nb' });
      assert.deepEqual(frames[3], { event: '', data: 'no event line' });
      assert.equal((await s.control('POST', '/revision', {})).status, 422);
    } finally {
      st.close();
    }
  });

  it('sends ": ping" comments at the configured interval, and none when switched off', async () => {
    const st = await open();
    try {
      await st.waitFor((x) => x.raw.includes(': stream open'));
      await s.control('POST', '/heartbeat', { intervalMs: 40 });
      await sleep(230);
      const pings = (st.raw.match(/^: ping$/gm) ?? []).length;
      assert.ok(pings >= 3 && pings <= 7, `pings: ${pings}`);
      await s.control('POST', '/heartbeat', { intervalMs: 0 });
      const before = st.raw.length;
      await sleep(150);
      assert.equal(st.raw.length, before);
      assert.equal((await s.control('POST', '/heartbeat', { intervalMs: -1 })).status, 422);
    } finally {
      st.close();
    }
  });

  it('checks the bearer token before opening', async () => {
    const cases = [
      [{}, 401],
      [{ authorization: 'Bearer wrong' }, 401],
    ];
    for (const [headers, status] of cases) {
      const st = await open(headers);
      assert.equal(st.status, status);
      st.close();
    }
  });

  it('answers the next handshakes as scripted, then opens normally', async () => {
    const cases = [
      [{ kind: 'unauthorized' }, [401]],
      [{ kind: 'no-stream' }, [404]],
      [{ kind: 'status', status: 500, times: 2 }, [500, 500]],
      [{ kind: 'status', status: 204 }, [204]],
    ];
    for (const [script, statuses] of cases) {
      assert.equal((await s.control('POST', '/stream', script)).json.applied, 'next-handshake');
      for (const status of [...statuses, 200]) {
        const st = await open();
        assert.equal(st.status, status, JSON.stringify(script));
        st.close();
      }
    }
    await s.control('POST', '/stream', { kind: 'unauthorized', times: 0 });
    for (let i = 0; i < 3; i += 1) {
      const st = await open();
      assert.equal(st.status, 401);
      st.close();
    }
    await s.control('POST', '/stream', { kind: 'clear' });
    const st = await open();
    assert.equal(st.status, 200);
    st.close();
  });

  it('drops, ends, stalls and corrupts open streams on request', async () => {
    const drop = await open();
    await drop.waitFor((x) => x.raw.includes(': stream open'));
    assert.equal((await s.control('POST', '/stream', { kind: 'drop' })).json.applied, 'open-streams');
    await drop.waitFor((x) => x.ended);
    assert.ok(drop.error || drop.res.complete === false, 'a dropped stream ends without a clean end of body');

    const end = await open();
    await end.waitFor((x) => x.raw.includes(': stream open'));
    await s.control('POST', '/stream', { kind: 'end' });
    await end.waitFor((x) => x.ended);
    assert.equal(end.res.complete, true);

    const stall = await open();
    await stall.waitFor((x) => x.raw.includes(': stream open'));
    await s.control('POST', '/stream', { kind: 'stall' });
    await s.control('POST', '/heartbeat', { intervalMs: 20 });
    await s.control('POST', '/revision', { domain: 'leads' });
    const before = stall.raw.length;
    await sleep(120);
    assert.equal(stall.raw.length, before, 'a stalled stream sends neither heartbeats nor frames');
    assert.equal(stall.ended, false);
    stall.close();
    await s.control('POST', '/heartbeat', { intervalMs: 15000 });

    const bad = await open();
    await bad.waitFor((x) => x.raw.includes(': stream open'));
    await s.control('POST', '/stream', { kind: 'malformed' });
    await bad.waitFor(() => revisions(bad).length === 1);
    assert.throws(() => JSON.parse(revisions(bad)[0].data));
    await s.control('POST', '/stream', { kind: 'long-line', bytes: 2 * 1024 * 1024 });
    await bad.waitFor(() => bad.raw.endsWith('\n\n') && revisions(bad).length === 2, 5000);
    assert.equal(revisions(bad)[1].data.length, 2 * 1024 * 1024);
    bad.close();
  });

  it('applies an open-stream fault to the next stream when none is open', async () => {
    assert.equal((await s.control('POST', '/stream', { kind: 'malformed' })).json.applied, 'next-stream');
    const st = await open();
    try {
      await st.waitFor(() => revisions(st).length === 1);
      assert.throws(() => JSON.parse(revisions(st)[0].data));
    } finally {
      st.close();
    }
  });

  it('reaches every open stream', async () => {
    const a = await open();
    const b = await open();
    try {
      await a.waitFor((x) => x.raw.includes(': stream open'));
      await b.waitFor((x) => x.raw.includes(': stream open'));
      assert.equal((await s.control('GET', '/state')).json.openStreams, 2);
      await s.control('POST', '/revision', { domain: 'tasks' });
      await a.waitFor(() => revisions(a).length === 1);
      await b.waitFor(() => revisions(b).length === 1);
    } finally {
      a.close();
      b.close();
    }
  });


});
