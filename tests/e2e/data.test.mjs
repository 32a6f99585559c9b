// The page's data plumbing in the real window against the stand-in data
// service: after a remote login the revision bridge runs with the data
// token, a write through the pass-through reaches the page as a revision
// signal, a paged data view (opened through the automation probes, as a
// list view opens it) refreshes itself on that signal, and a lost stream is
// recovered and the view caught up. Last, a live bridge does not hold the
// application back when its window closes. Apart, under a German locale
// (decimal comma), numbers with a fraction pass both ways unchanged and the
// timings the backend writes and the window's colour rule keep their dot.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { descendants, processName } from './driver.mjs';
import { inPage } from './fixtures.mjs';
import { click, clickContaining, germanLocaleEnv, loginRemote, shot, showChat, startRemoteRoad, until as pollUntil, waitContaining } from './shell-support.mjs';

const STREAM_PATH = '/api/v1/workspace/revision/stream';
const REVISION_PATH = '/api/v1/workspace/revision';
const LEADS_PATH = '/api/v1/workspace/leads';
const UNTOUCHED = 'status=untouched';

// This file's cases wait up to 10 s, polling every 50 ms.
const until = (probe, options) => pollUntil(probe, { timeoutMs: 10000, intervalMs: 50, ...options });

describe('data plumbing in the real window', { timeout: 120_000 }, () => {
  let road;
  let driver;
  let home;
  let controller;
  let viewId;

  // The data of the stand-in's views, read with its session token as the bearer.
  const serviceGet = async (path) => {
    const r = await fetch(`${controller.dataServiceUrl}${path}`, {
      headers: { authorization: `Bearer ${controller.token}` },
      signal: AbortSignal.timeout(5000),
    });
    assert.equal(r.status, 200, path);
    return (await r.json()).data;
  };
  const untouchedIds = async () => (await serviceGet(`${LEADS_PATH}?${UNTOUCHED}&limit=200`)).leads.map((l) => l.company_id);
  const revisions = async () => (await controller.control('data', '/state')).revisions;
  const events = () => driver.execute('return window.__tirn_probes.events()');
  const states = async (from = 0) =>
    (await events()).slice(from).filter((e) => e.event === 'revision-signal-state').map((e) => e.payload);
  const view = () => driver.execute('return window.__tirn_probes.view(arguments[0])', [viewId]);
  // The log filters by prefix: keep the path itself only.
  const requests = async (path) =>
    (await controller.control('data', `/requests?path=${encodeURIComponent(path)}`)).filter((q) => q.path === path);
  const waitLive = (from, what) =>
    until(async () => (await states(from)).some((s) => s.state === 'live'), { timeoutMs: 10_000, what });
  const waitOneStream = () =>
    until(async () => (await controller.control('data', '/state')).openStreams === 1, { what: 'one open stream' });

  before(async () => {
    // Gated, and the data service wants a bearer: the page's requests and
    // the bridge have to carry the token of the data login.
    road = await startRemoteRoad();
    ({ driver, home, controller } = road);
    await driver.waitFor('return !!window.__tirn_probes', { what: 'the probes' });
    await loginRemote(driver, controller);
    // The probes' lists are the only ones on screen: the leads view, where
    // the workspace opens, would read and probe on the same signals. Its
    // script loads when the workspace first shows; it is left once it is up.
    await driver.waitFor('return !!document.querySelector(".leads-view")', { what: 'the leads view' });
    await showChat(driver);
  });

  after(async () => {
    await road?.stop();
  });

  it('runs the bridge with the data token once the workspace shows', async () => {
    await waitLive(0, 'the live state');
    await waitOneStream();
    const streams = await requests(STREAM_PATH);
    const last = streams.at(-1);
    assert.match(last.headers.authorization ?? '', /^Bearer \S+$/);
    // The login's own token, not the gateway's session token.
    assert.notEqual(last.headers.authorization, `Bearer ${controller.token}`);
    const logins = await requests('/api/auth/login');
    assert.ok(logins.length >= 1);
  });

  it('turns a write through post_data_service into a revision signal in the page', async () => {
    const [lead] = await untouchedIds();
    const before = (await revisions()).leads;
    const from = (await events()).length;
    const r = await inPage(
      driver,
      async (T, url, companyId, token) =>
        T.invoke('post_data_service', {
          dataServiceUrl: url,
          path: '/api/v1/leads/ignore',
          payload: { company_id: companyId, reason: 'not_relevant' },
          token,
        }),
      controller.dataServiceUrl,
      lead,
      controller.token,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(JSON.parse(r.value), { ok: true });
    const signal = await until(
      async () => (await events()).slice(from).find((e) => e.event === 'revision-signal' && e.payload.domain === 'leads'),
      { what: 'the leads signal' },
    );
    assert.equal(typeof signal.payload.revision, 'number');
    assert.ok(signal.payload.revision > before, `${signal.payload.revision} > ${before}`);
    assert.equal(signal.payload.revision, (await revisions()).leads);
    assert.equal((await untouchedIds()).includes(lead), false);
  });

  it('loads a data view with the rows of the service', async () => {
    viewId = await driver.execute('return window.__tirn_probes.openView("leads", arguments[0])', [UNTOUCHED]);
    const loaded = await until(async () => {
      const v = await view();
      return v && v.loads >= 1 && !v.loading ? v : null;
    }, { what: 'the first page' });
    assert.equal(loaded.error, null);
    const expected = await serviceGet(`${LEADS_PATH}?${UNTOUCHED}&offset=0&limit=20&sort=score&order=desc`);
    assert.equal(loaded.total, expected.total);
    assert.ok(loaded.rows.length > 0);
    assert.deepEqual(
      loaded.rows.map((l) => l.company_id),
      expected.leads.map((l) => l.company_id),
    );
    assert.ok(loaded.rows.every((l) => l.status === 'untouched'));
  });

  // The write before made the leads revision known to the page (a domain's
  // first signal only sets its baseline), so this one refreshes.
  it('refreshes the view on the revision signal of a write, without being asked', async () => {
    const shown = await view();
    const target = shown.rows[0].company_id;
    await controller.control('data', '/requests', { method: 'DELETE' });
    const from = (await events()).length;
    const r = await inPage(
      driver,
      async (_T, companyId) => window.__tirn_probes.post('/api/v1/leads/ignore', { company_id: companyId, reason: 'non_buyer' }),
      target,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    const refreshed = await until(async () => {
      const v = await view();
      return v.loads > shown.loads && !v.rows.some((l) => l.company_id === target) ? v : null;
    }, { what: 'the refreshed view' });
    assert.equal(refreshed.total, shown.total - 1);
    assert.equal(refreshed.signalError, null);
    const signals = (await events()).slice(from).filter((e) => e.event === 'revision-signal');
    assert.deepEqual(signals.map((e) => e.payload.domain), ['leads']);
    // The write went out with the data token; the reload followed the
    // signal.
    const log = await controller.control('data', '/requests');
    const write = log.find((q) => q.path === '/api/v1/leads/ignore');
    assert.match(write.headers.authorization ?? '', /^Bearer \S+$/);
    assert.deepEqual(write.body, { company_id: target, reason: 'non_buyer' });
    // The probe's list only: the hidden leads view keeps its own reads, and a
    // catch-up (a window focus under WebDriver) may read the list once more.
    assert.ok(log.some((q) => q.path === LEADS_PATH && q.query.includes(UNTOUCHED)));
    // At most the one catch-up probe a busy machine's late timer can bring.
    assert.ok(log.filter((q) => q.path === REVISION_PATH).length <= 1, JSON.stringify(log.map((q) => q.path)));
  });

  it('reconnects a dropped stream, goes live again and fetches what changed meanwhile', async () => {
    await waitOneStream();
    const shown = await view();
    const target = shown.rows[0].company_id;
    const from = (await events()).length;
    await controller.control('data', '/stream', { method: 'POST', body: { kind: 'drop' } });
    // The bridge waits a second before it reconnects: this write's frame is
    // sent to no stream.
    const r = await inPage(
      driver,
      async (_T, companyId) => window.__tirn_probes.post('/api/v1/leads/ignore', { company_id: companyId, reason: 'existing_customer' }),
      target,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    const written = (await revisions()).leads;
    await waitLive(from, 'live after the drop');
    const seen = await states(from);
    assert.equal(seen[0].state, 'reconnecting');
    assert.match(seen[0].detail, /^(Eof|ChunkError\(".*"\))$/);
    assert.equal(seen.at(-1).state, 'live');
    const refreshed = await until(async () => {
      const v = await view();
      return !v.rows.some((l) => l.company_id === target) ? v : null;
    }, { what: 'the view caught up after the reconnect' });
    assert.equal(refreshed.total, shown.total - 1);
    const signals = (await events()).slice(from).filter((e) => e.event === 'revision-signal');
    assert.equal(signals.some((e) => e.payload.revision === written), false);
    // Not lagging any more; the hidden leads view may still hold its refresh
    // for its next activation, so the pending flag is not asked here.
    assert.equal((await driver.execute('return window.__tirn_probes.sync()')).lagging, false);
  });

  it('catches the view up through the revision probe when the stream is lost', async () => {
    await waitOneStream();
    const shown = await view();
    const target = shown.rows[0].company_id;
    const from = (await events()).length;
    // The reconnect finds no stream, so the bridge closes and the page
    // falls back to reading the revisions itself; the write in between
    // sends its frame to no stream at all.
    await controller.control('data', '/stream', { method: 'POST', body: { kind: 'no-stream' } });
    await controller.control('data', '/stream', { method: 'POST', body: { kind: 'drop' } });
    const r = await inPage(
      driver,
      async (_T, companyId) => window.__tirn_probes.post('/api/v1/leads/ignore', { company_id: companyId, reason: 'other' }),
      target,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    const written = (await revisions()).leads;
    await until(async () => (await states(from)).some((s) => s.state === 'closed'), { what: 'the closed state' });
    assert.equal((await driver.execute('return window.__tirn_probes.sync()')).lagging, true);
    await shot(driver, 'data-stream-lost');
    const refreshed = await until(async () => {
      const v = await view();
      return !v.rows.some((l) => l.company_id === target) ? v : null;
    }, { what: 'the view caught up' });
    assert.equal(refreshed.total, shown.total - 1);
    await waitLive(from, 'live after the recovery');
    const seen = await states(from);
    assert.deepEqual(seen.find((s) => s.state === 'closed'), { detail: 'stream 404: old daemon without endpoint', state: 'closed' });
    // No frame carried the write: the probe found it.
    const signals = (await events()).slice(from).filter((e) => e.event === 'revision-signal');
    assert.equal(signals.some((e) => e.payload.revision === written), false);
    assert.ok((await requests(REVISION_PATH)).length >= 1);
    await waitOneStream();
  });

  it('polls the revisions while a task board with running tasks is shown, and refreshes it after a cancel', async () => {
    await driver.execute('window.__tirn_probes.closeView(arguments[0])', [viewId]);
    await controller.control('data', '/requests', { method: 'DELETE' });
    viewId = await driver.execute('return window.__tirn_probes.openView("tasks", "task_type=discover")');
    const shown = await until(async () => {
      const v = await view();
      return v && v.loads >= 1 && !v.loading ? v : null;
    }, { what: 'the task board' });
    assert.equal(shown.error, null);
    const queued = shown.rows.find((t) => t.status === 'queued');
    assert.ok(queued, JSON.stringify(shown.rows.map((t) => t.status)));
    assert.ok(shown.rows.every((t) => t.task_type === 'discover'));
    // Running and queued tasks on screen: the page reads the revisions
    // itself, once a second, live stream or not.
    await until(async () => (await requests(REVISION_PATH)).length >= 2, { timeoutMs: 5000, what: 'two revision probes' });
    const r = await inPage(
      driver,
      async (_T, id) => window.__tirn_probes.post(`/api/v1/leads/tasks/${id}/cancel`, {}),
      queued.task_id,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.value.outcome, 'cancelled');
    const refreshed = await until(async () => {
      const v = await view();
      return v.rows.find((t) => t.task_id === queued.task_id)?.status === 'cancelled' ? v : null;
    }, { what: 'the cancelled task on the board' });
    assert.equal(refreshed.total, shown.total);
    assert.equal(refreshed.signalError, null);
    await driver.execute('window.__tirn_probes.closeView(arguments[0])', [viewId]);
    // No list view on screen any more: the polling stops.
    await sleep(300);
    const polled = (await requests(REVISION_PATH)).length;
    await sleep(1500);
    assert.equal((await requests(REVISION_PATH)).length, polled);
  });

  it('on this desktop-only machine the role dialog reads 只装桌面 and offers no switch to it', async () => {
    await click(driver, '.sidebar-menu__gear');
    await clickContaining(driver, '.sidebar-menu__item', '切换角色');
    await waitContaining(driver, '[data-role-current]', '当前角色：只装桌面');
    assert.equal(await driver.execute('return document.querySelector("[data-target-role=desktop]").disabled'), true);
    assert.equal(await driver.execute('return document.querySelector("[data-target-role]:checked")?.dataset.targetRole'), 'controller');
    // A real click on the current role changes nothing.
    await click(driver, '[data-target-role=desktop]');
    assert.equal(await driver.execute('return document.querySelector("[data-target-role]:checked")?.dataset.targetRole'), 'controller');
    await shot(driver, 'data-role-dialog-desktop-only');
    await clickContaining(driver, '.role-switch button', '关闭');
    await driver.waitFor('return !document.querySelector("[data-role-current]")', { what: 'the dialog closed' });
  });

  it('ends the application promptly while the bridge is live', async () => {
    await waitOneStream();
    let app;
    for (const pid of await descendants(driver.proc.pid)) if ((await processName(pid)) === 'tirn-desktop') app ??= pid;
    assert.ok(app, 'the application process');
    const started = Date.now();
    await driver.request('DELETE', driver.s('/window'), undefined, 10_000).catch(() => {});
    await until(
      async () => {
        try {
          process.kill(app, 0);
          return false;
        } catch {
          return true;
        }
      },
      { timeoutMs: 5000, what: 'the application to end' },
    );
    assert.ok(Date.now() - started < 5000);
    await until(async () => (await controller.control('data', '/state')).openStreams === 0, { what: 'the stream to close' });
  });
});

describe('numbers in the real window under a German locale', { timeout: 120_000 }, () => {
  let road;
  let driver;
  let controller;

  before(async () => {
    road = await startRemoteRoad([], { ...germanLocaleEnv(), TIRN_PERF_TRACE: '1' });
    ({ driver, controller } = road);
    await driver.waitFor('return !!window.__tirn_probes', { what: 'the probes' });
    await loginRemote(driver, controller);
  });

  after(async () => {
    await road?.stop();
  });

  it('shows and writes fractions unchanged, and traces its timings with a dot', async () => {
    const r = await fetch(`${controller.dataServiceUrl}${LEADS_PATH}?limit=1000`, {
      headers: { authorization: `Bearer ${controller.token}` },
      signal: AbortSignal.timeout(5000),
    });
    const service = new Map((await r.json()).data.leads.map((l) => [l.company_id, l.composite_score]));
    assert.ok([...service.values()].some((s) => s !== null && !Number.isInteger(s)), 'the service has fractional scores');

    // Read: the rows of a data view carry the service's numbers exactly.
    await controller.control('data', '/requests', { method: 'DELETE' });
    const viewId = await driver.execute('return window.__tirn_probes.openView("leads", arguments[0])', [UNTOUCHED]);
    const loaded = await until(async () => {
      const v = await driver.execute('return window.__tirn_probes.view(arguments[0])', [viewId]);
      return v && v.loads >= 1 && !v.loading ? v : null;
    }, { what: 'the first page' });
    assert.equal(loaded.error, null);
    assert.ok(loaded.rows.length > 0);
    for (const row of loaded.rows) assert.equal(row.composite_score, service.get(row.company_id), row.company_id);
    await driver.execute('window.__tirn_probes.closeView(arguments[0])', [viewId]);

    // Shown: the leads list on screen writes each score as the service has it.
    const shownScores = await until(async () => {
      const texts = await driver.execute(
        'return [...document.querySelectorAll(".leads-view .score")].map((e) => e.textContent.trim())',
      );
      return texts.length > 0 ? texts : null;
    }, { what: 'scores on screen' });
    const known = new Set([...service.values()].filter((s) => s !== null).map(String));
    assert.ok(shownScores.some((t) => /^\d+\.\d$/.test(t)), JSON.stringify(shownScores));
    for (const t of shownScores) if (t !== '—') assert.ok(known.has(t), `${t} is a score of the service`);

    // Written: a payload's fractions reach the service as the page sent them.
    const lead = loaded.rows[0].company_id; // untouched, so it may be ignored
    const payload = { company_id: lead, reason: 'not_relevant', weight: 0.75, score: 96.9, tiny: 1.5e-7 };
    const written = await inPage(
      driver,
      async (T, url, body, token) => T.invoke('post_data_service', { dataServiceUrl: url, path: '/api/v1/leads/ignore', payload: body, token }),
      controller.dataServiceUrl,
      payload,
      controller.token,
    );
    assert.equal(written.ok, true, JSON.stringify(written));
    const log = await controller.control('data', '/requests');
    assert.deepEqual(log.find((q) => q.path === '/api/v1/leads/ignore').body, payload);

    // The window's own colour rule is written with a dot too: GTK reads no decimal comma.
    assert.equal(driver.output.includes('Theme parsing error'), false);

    // Timings: the start-up trace and the data view's beacon, with a dot.
    const spans = [...driver.output.matchAll(/\[TIRN_PERF\][^\n]* span_ms=(\S+)/g)].map((m) => m[1]);
    assert.ok(spans.length > 0, 'start-up trace lines');
    for (const s of spans) assert.match(s, /^\d+\.\d$/);
    const beacon = await until(
      async () => (await controller.control('data', '/requests')).find((q) => q.path === '/api/v1/__perf') ?? null,
      { what: 'the beacon of the data view' },
    );
    assert.match(beacon.query, /pre=\d+\.\d&http=\d+\.\d&post=\d+\.\d/);
  });
});
