// Every call of the WebDriver client ends by its deadline, even when fetch
// itself never settles, and the driver's answers and errors read as before.
import { afterEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';

import { Driver, step } from '../e2e/driver.mjs';

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

// A fetch that never answers and does not listen to its signal: what a call
// looked like when a benchmark waited for good.
const deafFetch = () => new Promise(() => {});

function clientOf(base = 'http://127.0.0.1:9') {
  const driver = new Driver({});
  driver.base = base;
  return driver;
}

async function settlesWithin(ms, promise) {
  const started = Date.now();
  const outcome = await promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );
  assert.ok(Date.now() - started < ms, `settled after ${Date.now() - started} ms`);
  return outcome;
}

describe('driver calls', () => {
  it('fail at their deadline when fetch never settles', async () => {
    globalThis.fetch = deafFetch;
    const { error } = await settlesWithin(2000, clientOf().request('GET', '/status', undefined, 200));
    assert.match(error.message, /^GET \/status: no answer within 200 ms$/);
  });

  it('fail when the caller gives up, whether before or during the call', async () => {
    globalThis.fetch = deafFetch;
    const early = new AbortController();
    early.abort(new Error('given up before'));
    const before = await settlesWithin(500, clientOf().request('POST', '/session', {}, 10_000, early.signal));
    assert.equal(before.error.message, 'given up before');

    const later = new AbortController();
    setTimeout(() => later.abort(new Error('the application ended')), 100);
    const during = await settlesWithin(2000, clientOf().request('POST', '/session', {}, 10_000, later.signal));
    assert.equal(during.error.message, 'the application ended');
  });

  it('return the value of an answer and raise the error of a refusal', async (t) => {
    const server = createServer((req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        if (req.url === '/ok') {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ value: { echoed: JSON.parse(body), type: req.headers['content-type'] } }));
        } else if (req.url === '/stalls') {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.write('{"value":');
        } else {
          res.writeHead(404, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ value: { error: 'no such element', message: 'nothing matched' } }));
        }
      });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => server.closeAllConnections() || server.close());
    const driver = clientOf(`http://127.0.0.1:${server.address().port}`);

    assert.deepEqual(await driver.request('POST', '/ok', { a: 1 }), { echoed: { a: 1 }, type: 'application/json' });
    await assert.rejects(driver.request('POST', '/missing', {}), { message: 'POST /missing: no such element: nothing matched' });
    // Headers came, the body never ends: the deadline covers reading it too.
    const { error } = await settlesWithin(2000, driver.request('GET', '/stalls', undefined, 300));
    assert.ok(error, 'a body that never ends fails the call');
  });
});

describe('driver calls within a step', () => {
  // An element click answers once the page has handled it, which on a loaded
  // machine took longer than a fixed per-call time-out.
  it('wait as long as the step has left, however deep the call', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
    let answer;
    globalThis.fetch = () => new Promise((resolve) => (answer = resolve));
    const outcome = { settled: false };
    const call = step(60_000, async () => {
      await Promise.resolve();
      return clientOf().request('POST', '/session/s/element/e/click', {});
    }).finally(() => (outcome.settled = true));
    await new Promise((resolve) => setImmediate(resolve));
    t.mock.timers.tick(20_000);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(outcome.settled, false, 'still waiting 20 s on');
    answer({ ok: true, json: async () => ({ value: 'clicked' }) });
    assert.equal(await call, 'clicked');
  });

  it('end with the step, and a nested step never outlives the outer one', async () => {
    globalThis.fetch = deafFetch;
    const { error } = await settlesWithin(2000, step(300, () => step(60_000, () => clientOf().request('GET', '/status'))));
    assert.match(error.message, /^GET \/status: no answer within (2\d\d|300) ms, the rest of its step$/);
  });

  it('give a wait for a state its own budget, not one per poll', async () => {
    globalThis.fetch = deafFetch;
    const driver = clientOf();
    driver.session = 's';
    const { error } = await settlesWithin(2000, driver.waitFor('return 1', { timeoutMs: 300, what: 'the thing' }));
    assert.match(error.message, /^timed out waiting for the thing within 300 ms/);
  });
});
