// The framework plugins that reach the desktop, called by the page in the
// real window: grants and refusals, the opener and its link switch, the
// shell, notifications over a private session bus, the log, the GTK
// dialogs, and the process plugin's restart and exit.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { Driver, ELEMENT } from './driver.mjs';
import { APP, MOUNTED, inPage, makeHome } from './fixtures.mjs';
import { installRecordingHandler, pressInWindow, startSessionBus } from './plugins-support.mjs';

const call = (driver, plugin, op, args = {}) =>
  inPage(driver, async (T, p, o, a) => T.plugin(p, o, a), plugin, op, args);

describe('framework plugins in the main window', { timeout: 200_000 }, () => {
  let driver;
  let home;
  let bus;
  let handler;

  before(async () => {
    home = makeHome();
    handler = installRecordingHandler(home);
    bus = await startSessionBus(home.dir);
    driver = await Driver.start({ env: { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus.address, TIRN_PERF_TRACE: '1' } });
    await driver.newSession(APP);
    await driver.waitFor(MOUNTED, { what: 'the page to mount' });
  });

  after(async () => {
    await driver?.stop();
    bus?.stop();
    home?.remove();
  });

  it('grants what the main window may call and refuses the rest before any plugin sees it', async () => {
    const cases = [
      ['notification', 'is_permission_granted', {}, { ok: true, value: true }],
      ['notification', 'request_permission', {}, { ok: true, value: 'granted' }],
      ['vault', 'destroy', {}, { ok: false, error: 'vault.destroy not allowed on window "main"' }],
      ['shell', 'execute', { program: 'sh' }, { ok: false, error: 'shell.execute not allowed on window "main"' }],
      ['opener', 'open_path', { path: '/etc' }, { ok: false, error: 'opener.open_path not allowed on window "main"' }],
      // Granted, but nothing on this platform handles them.
      ['tray', 'new', {}, { ok: false, error: 'tray.new is not available on this platform' }],
      ['window', 'is_fullscreen', {}, { ok: false, error: 'window.is_fullscreen is not available on this platform' }],
      ['window', 'title', {}, { ok: true, value: 'Tirn Desktop' }],
      [
        'opener',
        'open_url',
        { url: 'file:///etc/passwd' },
        { ok: false, error: 'opener.open_url: `file:///etc/passwd` is outside the allowed scope' },
      ],
      [
        'opener',
        'open_url',
        { url: 'javascript:alert(1)' },
        { ok: false, error: 'opener.open_url: `javascript:alert(1)` is outside the allowed scope' },
      ],
      ['shell', 'open', { path: 'file:///etc/passwd' }, { ok: false, error: 'only mailto:, tel:, http:// and https:// addresses are opened: file:///etc/passwd' }],
    ];
    for (const [plugin, op, args, expected] of cases) {
      assert.deepEqual(await call(driver, plugin, op, args), expected, `${plugin}.${op} ${JSON.stringify(args)}`);
    }
    await sleep(300);
    assert.deepEqual(handler.launches(), [], 'nothing was launched for a refused call');
  });

  it('opens web, mail and telephone addresses with the default handler, each as one argument', async () => {
    const urls = ['https://example.com/report?id=1&x=a;b', 'mailto:sales@example.com', 'tel:+8613800000000'];
    for (const url of urls) assert.deepEqual(await call(driver, 'opener', 'open_url', { url }), { ok: true, value: null });
    assert.deepEqual(await call(driver, 'shell', 'open', { path: 'http://example.com/shell' }), { ok: true, value: null });
    const launched = await handler.waitFor(4);
    assert.deepEqual(
      launched.map((args) => args.length),
      [1, 1, 1, 1],
    );
    assert.deepEqual(launched.map((args) => args[0]).sort(), [...urls, 'http://example.com/shell'].sort());
  });

  it('sends clicks on links that would open a new window to the default handler', async () => {
    const before = handler.launches().length;
    await driver.execute(`
      for (const [id, href, target] of [['tirn-blank', 'https://example.com/blank', '_blank'],
                                        ['tirn-file', 'file:///etc/hosts', '_blank']]) {
        const a = document.createElement('a');
        a.id = id; a.href = href; a.target = target; a.textContent = id;
        a.style.cssText = 'position:fixed;left:10px;top:' + (id === 'tirn-blank' ? 10 : 60) + 'px;z-index:99999;font-size:24px';
        document.body.appendChild(a);
      }`);
    for (const id of ['tirn-file', 'tirn-blank']) {
      const el = await driver.request('POST', driver.s('/element'), { using: 'css selector', value: `#${id}` });
      await driver.request('POST', driver.s(`/element/${el[ELEMENT]}/click`), {});
    }
    const launched = await handler.waitFor(before + 1);
    await sleep(300);
    assert.deepEqual(handler.launches().slice(before), [['https://example.com/blank']]);
    assert.equal(launched.length, before + 1);
    assert.equal(await driver.url(), 'tirn://localhost/index.html', 'the page stayed where it was');
    await driver.execute('document.getElementById("tirn-blank").remove(); document.getElementById("tirn-file").remove();');
  });

  it('reveals a file by opening its folder when no file manager is on the bus', async () => {
    const dir = join(home.dir, 'reveal');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'report.txt'), 'x');
    const before = handler.launches().length;
    assert.deepEqual(await call(driver, 'opener', 'reveal_item_in_dir', { path: join(dir, 'report.txt') }), { ok: true, value: null });
    const launched = await handler.waitFor(before + 1);
    // GIO hands a local folder to the handler as its path.
    assert.deepEqual(launched[before], [dir]);
    const missing = await call(driver, 'opener', 'reveal_item_in_dir', { path: join(dir, 'missing.txt') });
    assert.equal(missing.ok, false);
    assert.match(missing.error, /no such file or folder/);
  });

  it('shows notifications through the session bus', async () => {
    assert.deepEqual(await call(driver, 'notification', 'notify', { title: '任务完成', body: '拓客任务已完成' }), { ok: true, value: null });
    assert.deepEqual(
      await call(driver, 'notification', 'notify', { options: { title: 'Second', body: 'wrapped' } }),
      { ok: true, value: null },
    );
    assert.deepEqual(bus.notifications(), [
      ['Tirn Desktop', '任务完成', '拓客任务已完成'],
      ['Tirn Desktop', 'Second', 'wrapped'],
    ]);
    const untitled = await call(driver, 'notification', 'notify', { body: 'no title' });
    assert.equal(untitled.ok, false);
  });

  it('writes page log lines to standard error, one line per call', async () => {
    assert.deepEqual(await call(driver, 'log', 'log', { level: 4, message: 'first\nsecond', location: 'e2e' }), {
      ok: true,
      value: null,
    });
    const deadline = Date.now() + 5000;
    while (!driver.output.includes('[page] WARN e2e: first\\nsecond') && Date.now() < deadline) await sleep(50);
    assert.ok(driver.output.includes('[page] WARN e2e: first\\nsecond\n'), driver.output.slice(-2000));
  });

  it('asks with a GTK message dialog and answers with the button chosen', async () => {
    const answer = inPage(driver, async (T) =>
      T.plugin('dialog', 'message', { message: '确定要退出登录吗？', title: 'tirn-e2e-ask', kind: 'warning', buttons: 'OkCancel' }),
    );
    await pressInWindow('tirn-e2e-ask', ['Return']);
    assert.deepEqual(await answer, { ok: true, value: 'Ok' });

    const cancelled = inPage(driver, async (T) =>
      T.plugin('dialog', 'message', { message: 'Second', title: 'tirn-e2e-ask2', buttons: { ok: '保存', cancel: '放弃' } }),
    );
    await pressInWindow('tirn-e2e-ask2', ['Escape']);
    assert.deepEqual(await cancelled, { ok: true, value: '放弃' });
  });

  it('chooses files to open and to save in GTK file choosers', async () => {
    const dir = join(home.dir, 'files');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'leads.csv'), 'a,b\n');
    const opened = inPage(
      driver,
      async (T, p) => T.plugin('dialog', 'open', { title: 'tirn-e2e-open', defaultPath: p, filters: [{ name: 'CSV', extensions: ['csv'] }] }),
      join(dir, 'leads.csv'),
    );
    await pressInWindow('tirn-e2e-open', ['Return']);
    assert.deepEqual(await opened, { ok: true, value: join(dir, 'leads.csv') });

    const saved = inPage(driver, async (T, p) => T.plugin('dialog', 'save', { title: 'tirn-e2e-save', defaultPath: p }), join(dir, 'export.csv'));
    await pressInWindow('tirn-e2e-save', ['Return']);
    assert.deepEqual(await saved, { ok: true, value: join(dir, 'export.csv') });

    const none = inPage(driver, async (T) => T.plugin('dialog', 'open', { title: 'tirn-e2e-cancel' }));
    await pressInWindow('tirn-e2e-cancel', ['Escape']);
    assert.deepEqual(await none, { ok: true, value: null });
  });

  it('restarts by running the executable anew', async () => {
    const starts = () => driver.output.split('\n').filter((l) => l.startsWith('[TIRN_PERF] phase=setup_end')).length;
    const first = starts();
    assert.ok(first >= 1, 'the trace shows the first start');
    // The reply never comes: the process image is replaced.
    inPage(driver, async (T) => T.plugin('process', 'restart', {})).catch(() => {});
    const deadline = Date.now() + 20_000;
    while (starts() === first && Date.now() < deadline) await sleep(100);
    assert.equal(starts(), first + 1, 'a second start-up ran after the restart');
  });
});
