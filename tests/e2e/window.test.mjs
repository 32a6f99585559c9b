// The real application window, driven over WebDriver under Xvfb.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { Driver, descendants, processName } from './driver.mjs';
import { APP, BUILD, IDENTIFIER, MOUNTED, frames, inPage, makeHome, scriptHashes, startRemote } from './fixtures.mjs';

const ORIGIN_URL = 'tirn://localhost/index.html';

describe('main window', { timeout: 180_000 }, () => {
  let driver;
  let home;
  let remote;

  const state = async () => {
    const r = await inPage(driver, async (T) => T.plugin('automation', 'window_state', {}));
    assert.equal(r.ok, true, JSON.stringify(r));
    return r.value;
  };
  const reloadAndMount = async () => {
    await driver.refresh();
    await driver.waitFor(MOUNTED, { what: 'the page to mount after the reload' });
  };

  before(async () => {
    home = makeHome();
    // A machine whose role was chosen: the first-run guide, with the reads it
    // makes, stays out of these window tests.
    mkdirSync(home.env.TIRN_HOME, { recursive: true });
    writeFileSync(join(home.env.TIRN_HOME, 'install_role.json'), JSON.stringify({ role: 'desktop', chosenAt: new Date().toISOString() }));
    remote = await startRemote();
    driver = await Driver.start({ env: home.env });
    await driver.newSession(APP);
    await driver.waitFor(MOUNTED, { what: 'the page to mount' });
  });

  after(async () => {
    await driver?.stop();
    await remote?.close();
    home?.remove();
  });

  it('is created hidden, shown by the page after mount, at 1280 × 800', async () => {
    assert.equal(await driver.url(), ORIGIN_URL);
    const s = await driver.waitFor(
      'return document.visibilityState === "visible" && window.innerWidth > 0 && [window.innerWidth, window.innerHeight]',
      { what: 'a visible page' },
    );
    assert.deepEqual(s, [1280, 800]);
    const w = await state();
    assert.equal(w.visibleAtCreation, false);
    assert.equal(w.visible, true);
    // The page asks after mounting; the backend's 3 s fallback may come first on a slow machine.
    assert.ok(w.shownBy.includes('page'), JSON.stringify(w.shownBy));
    assert.equal(w.title, 'Tirn Desktop');
    assert.deepEqual([w.width, w.height], [1280, 800]);
    // The splash fades out after mount; it must be gone shortly after.
    assert.equal(await driver.waitFor('return document.getElementById("startup-splash") === null', { what: 'the splash removed' }), true);
  });

  it('keeps its minimum size of 960 × 640', async () => {
    const shrink = await inPage(driver, async (T) => T.plugin('automation', 'resize', { width: 500, height: 400 }));
    assert.equal(shrink.ok, true, JSON.stringify(shrink));
    await sleep(300);
    await frames(driver);
    const w = await state();
    assert.deepEqual([w.width, w.height], [960, 640]);
    await inPage(driver, async (T) => T.plugin('automation', 'resize', { width: 1280, height: 800 }));
    await sleep(300);
    const back = await state();
    assert.deepEqual([back.width, back.height], [1280, 800]);
  });

  it('carries the application icon, 32 × 32', async () => {
    const id = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Tirn Desktop$']).toString().trim().split('\n')[0];
    // Raw numbers rather than xprop's drawing of the icon.
    const prop = execFileSync('xprop', ['-id', id, '-f', '_NET_WM_ICON', '32c', ' = $0+', '_NET_WM_ICON']).toString();
    const values = prop.slice(prop.indexOf('=') + 1).split(',').map((v) => Number(v.trim()));
    assert.deepEqual(values.slice(0, 2), [32, 32], prop.slice(0, 80));
    const pixels = values.slice(2, 2 + 32 * 32);
    assert.equal(pixels.length, 32 * 32);
    // ARGB: the centre is opaque, the corners of the rounded square are not.
    assert.equal(pixels[16 * 32 + 16] >>> 24, 0xff);
    assert.ok(pixels[0] >>> 24 < 0x80);
  });

  it('starts its web engine with the collector that marks the whole heap and an allocator that returns large blocks', async () => {
    // With the young-and-old collector, dropped conversations and views stayed
    // in memory until a full collection that came hundreds of replies later;
    // with the allocator's rising threshold, closed views' large blocks stayed
    // resident in its arenas.
    const web = [];
    for (const pid of await descendants(driver.proc.pid)) if ((await processName(pid)).startsWith('WebKitWeb')) web.push(pid);
    assert.equal(web.length, 1, 'one web process');
    const environ = readFileSync(`/proc/${web[0]}/environ`, 'utf8').split('\0');
    for (const option of ['JSC_useGenerationalGC=0', 'MALLOC_MMAP_THRESHOLD_=131072']) {
      const name = option.split('=')[0];
      assert.ok(environ.includes(option), environ.filter((v) => v.startsWith(name)).join(' ') || `no ${name}`);
    }
  });

  it('saves a screenshot of the shown window', async () => {
    await frames(driver);
    const png = await driver.screenshot();
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 800]);
    mkdirSync(join(BUILD, 'screenshots'), { recursive: true });
    writeFileSync(join(BUILD, 'screenshots', 'main-window.png'), png);
  });

  it('answers a command with its reply and its error value', async () => {
    const record = {
      gatewayUrl: 'http://10.1.2.3:8080',
      hasAuthToken: true,
      deviceName: '前台电脑',
      dataServiceUrl: 'http://127.0.0.1:9719',
      displayName: 'Mei',
      theme: 'dark',
      lastConnectedAt: '2025-01-02T03:04:05Z',
    };
    mkdirSync(join(home.env.XDG_CONFIG_HOME, IDENTIFIER), { recursive: true });
    writeFileSync(home.configFile, JSON.stringify(record));
    const ok = await inPage(driver, async (T) => JSON.stringify(await T.invoke('load_config', {})));
    assert.equal(ok.ok, true, JSON.stringify(ok));
    const parsed = JSON.parse(ok.value);
    assert.equal(parsed.deviceName, '前台电脑');
    assert.equal(parsed.theme, 'dark');
    assert.equal(parsed.gatewayUrl, record.gatewayUrl);

    // A broken file is reported with the same text the command runner gives.
    writeFileSync(home.configFile, '{"gatewayUrl": ');
    const err = await inPage(driver, async (T) => T.invoke('load_config', {}));
    assert.equal(err.ok, false);
    assert.equal(typeof err.error, 'string');
    let runner = '';
    try {
      execFileSync(join(BUILD, 'tirn-invoke'), ['load_config'], { env: { ...process.env, ...home.env } });
    } catch (e) {
      runner = e.stdout.toString().trim();
    }
    assert.equal(`err ${JSON.stringify(err.error)}`, runner);
  });

  it('passes argument errors of the dispatcher through', async () => {
    const r = await inPage(driver, async (T) => T.invoke('save_config', { config: 'text' }));
    assert.equal(r.ok, false);
    assert.match(r.error, /^invalid args `config` for command `save_config`: /);
  });

  it('rejects names outside the command table', async () => {
    for (const name of ['load_confi', 'LOAD_CONFIG', 'load_config ', 'nope']) {
      const r = await inPage(driver, async (T, n) => T.invoke(n, {}), name);
      assert.deepEqual(r, { ok: false, error: `Command ${name} not found` }, name);
    }
  });

  it('delivers events to every listener until it is stopped', async () => {
    const r = await inPage(driver, async (T) => {
      const got = { a: [], b: [] };
      const emit = async (payload) => {
        await T.plugin('automation', 'emit', { event: 'revision-signal', payload });
        await new Promise((res) => setTimeout(res, 300));
      };
      const stopA = await T.listen('revision-signal', (e) => got.a.push(e.payload));
      const stopB = await T.listen('revision-signal', (e) => got.b.push(e.payload));
      const other = [];
      const stopOther = await T.listen('revision-signal-state', (e) => other.push(e.payload));
      await emit({ rev: 1 });
      stopA();
      await emit({ rev: 2 });
      stopB();
      await emit({ rev: 3 });
      stopOther();
      return { got, other };
    });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(r.value.got, { a: [{ rev: 1 }], b: [{ rev: 1 }, { rev: 2 }] });
    // The stream's own state changes may reach that listener; the emitted payloads may not.
    assert.deepEqual(r.value.other.filter((v) => v && 'rev' in v), []);
  });

  it('reads page messages in the order they came, whatever their size', async () => {
    // A listen too large to be read where it arrives, and right behind it the
    // unlisten of the same handler: read first, the unlisten would find
    // nothing to stop and the listener would stay.
    const r = await inPage(driver, async (T) => {
      const probe = 'message-order-probe';
      const handler = 4242;
      const got = [];
      T.handlers.set(probe, new Map([[handler, (e) => got.push(e.payload)]]));
      const answered = [];
      const post = (id, o, a) => {
        answered.push(new Promise((resolve) => T.pending.set(id, { resolve, reject: resolve })));
        window.webkit.messageHandlers.tirn.postMessage(JSON.stringify({ k: T.key, id, p: 'event', o, a }));
      };
      post(2e9, 'listen', { event: probe, handler, pad: 'x'.repeat(256 * 1024) });
      post(2e9 + 1, 'unlisten', { event: probe, eventId: handler });
      await Promise.all(answered);
      // A listener that stayed would get the probe's event before the control's.
      const control = [];
      const stop = await T.listen('message-order-control', (e) => control.push(e.payload));
      await T.plugin('automation', 'emit', { event: probe, payload: 1 });
      await T.plugin('automation', 'emit', { event: 'message-order-control', payload: 2 });
      while (control.length === 0) await new Promise((res) => setTimeout(res, 20));
      stop();
      T.handlers.delete(probe);
      return got;
    });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(r.value, [], 'the unlisten was read before the listen sent ahead of it');
  });

  it('refuses plugin calls that are not granted, before any plugin sees them', async () => {
    const cases = [
      ['window', 'hide', {}, 'window.hide not allowed on window "main"'],
      ['shell', 'execute', { program: 'sh' }, 'shell.execute not allowed on window "main"'],
      ['vault', 'destroy', {}, 'vault.destroy not allowed on window "main"'],
      ['opener', 'open_url', { url: 'file:///etc/passwd' }, 'opener.open_url: `file:///etc/passwd` is outside the allowed scope'],
    ];
    for (const [plugin, op, args, text] of cases) {
      const r = await inPage(driver, async (T, p, o, a) => T.plugin(p, o, a), plugin, op, args);
      assert.deepEqual(r, { ok: false, error: text }, `${plugin}.${op}`);
    }
  });

  it('answers the core plugin operations', async () => {
    const r = await inPage(driver, async (T) => [
      await T.plugin('app', 'version', {}),
      await T.plugin('path', 'resolve_directory', { directory: 'appData' }),
      await T.plugin('path', 'join', { paths: ['/a', 'b', 'tirn-desktop.hold'] }),
      await T.plugin('window', 'is_visible', {}),
    ]);
    assert.deepEqual(r, {
      ok: true,
      value: ['0.5.2', join(home.env.XDG_DATA_HOME, IDENTIFIER), '/a/b/tirn-desktop.hold', true],
    });
  });

  it('refuses messages that do not carry the page key', async () => {
    // A forged save would create the settings file.
    await inPage(driver, async (T) => {
      window.webkit.messageHandlers.tirn.postMessage(
        JSON.stringify({ k: 'forged', id: 1, c: 'clear_onboard_pairing', a: {} }),
      );
      window.webkit.messageHandlers.tirn.postMessage(
        JSON.stringify({ id: 2, c: 'save_onboard_pairing', a: { gatewayUrl: 'x', sessionToken: 'y', profile: 'z' } }),
      );
      await new Promise((res) => setTimeout(res, 500));
    });
    assert.equal(existsSync(join(home.env.TIRN_HOME, 'pairing.json')), false);
    // The page's own call still goes through.
    const own = await inPage(driver, async (T) =>
      T.invoke('save_onboard_pairing', { gatewayUrl: 'x', sessionToken: 'y', profile: 'z' }),
    );
    assert.deepEqual(own, { ok: true, value: null });
    assert.equal(existsSync(join(home.env.TIRN_HOME, 'pairing.json')), true);
  });

  it('answers every call, also one whose message the backend refuses, without holding the window', async () => {
    // Each call races a timer of its own: one that is never answered says so.
    const settle = async (T, calls) => {
      const bounded = (p) =>
        Promise.race([
          p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })),
          new Promise((res) => setTimeout(() => res({ ok: null, e: 'no answer' }), 10_000)),
        ]);
      const out = [];
      for (const [name, args] of calls) out.push(await bounded(T.invoke(name, args)));
      return out;
    };
    let deep = [];
    for (let i = 0; i < 300; i += 1) deep = [deep];
    const pairing = { gatewayUrl: 'x', sessionToken: 'y', profile: 'z' };
    const pairingFile = join(home.env.TIRN_HOME, 'pairing.json');
    const pairingBefore = existsSync(pairingFile) ? readFileSync(pairingFile, 'utf8') : null;
    const r = await inPage(driver, settle, [
      // Half an emoji: the page writes it as a lone surrogate escape.
      ['save_onboard_pairing', { ...pairing, profile: '\ud83d' }],
      ['save_onboard_pairing', { ...pairing, profile: deep }],
      ['spawn_tirn_mail_template_delete', { name: 'a\u0000--force' }],
    ]);
    assert.equal(r.ok, true, JSON.stringify(r));
    const [surrogate, tooDeep, nul] = r.value;
    assert.equal(surrogate.ok, false);
    assert.match(surrogate.e, /^页面消息无法读取，未处理: /);
    assert.equal(tooDeep.ok, false);
    assert.match(tooDeep.e, /^页面消息无法读取，未处理: recursion limit exceeded/);
    assert.equal(nul.ok, false);
    assert.equal(
      nul.e,
      'invalid args `name` for command `spawn_tirn_mail_template_delete`: invalid value: string containing NUL (\\u0000), expected a string without NUL',
    );
    // Nothing was saved.
    assert.equal(existsSync(pairingFile) ? readFileSync(pairingFile, 'utf8') : null, pairingBefore);

    // 64 MiB in one message, past what any command takes: the window hands it
    // on, a call right behind it is answered at once, and the big one is
    // refused with an answer of its own.
    const big = await inPage(driver, async (T) => {
      const id = 1e9;
      const answered = new Promise((resolve) => T.pending.set(id, { resolve, reject: resolve }));
      const text = JSON.stringify({ k: T.key, id, c: 'post_data_service', a: { payload: 'x'.repeat(64 * 1024 * 1024) } });
      window.webkit.messageHandlers.tirn.postMessage(text);
      const sent = performance.now();
      // Answered either way: an earlier case left a broken settings file.
      await T.invoke('load_config', {}).catch(() => null);
      const behind = performance.now() - sent;
      const refusal = await Promise.race([answered, new Promise((res) => setTimeout(() => res('no answer'), 10_000))]);
      return { behind, refusal };
    });
    assert.equal(big.ok, true, JSON.stringify(big).slice(0, 300));
    assert.match(big.value.refusal, /^页面消息过大（67108\d{3} 字节，上限 48 MiB），未处理$/);
    assert.ok(big.value.behind < 4000, `load_config answered ${big.value.behind} ms after the large message`);
  });

  it('blocks remote scripts, plain-http images and remote fonts, but lets the page reach gateways', async () => {
    const r = await inPage(
      driver,
      async (T, origin, wsUrl) => {
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
        const script = document.createElement('script');
        script.src = `${origin}/remote.js`;
        document.head.appendChild(script);
        const img = document.createElement('img');
        img.src = `${origin}/pixel.png`;
        document.body.appendChild(img);
        let font = 'loaded';
        try {
          await new FontFace('Remote', `url(${origin}/font.woff2)`).load();
        } catch {
          font = 'refused';
        }
        const ws = new WebSocket(wsUrl);
        await new Promise((res) => setTimeout(res, 800));
        ws.close();
        return { violations: [...new Set(violations)].sort(), remoteRan: window.__remoteRan === true, font };
      },
      remote.origin,
      `ws://127.0.0.1:${remote.port}/api/ws`,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.value.remoteRan, false);
    assert.equal(r.value.font, 'refused');
    assert.deepEqual(r.value.violations, ['font-src', 'img-src', 'script-src-elem']);
    // Nothing was fetched; only the WebSocket reached the server.
    assert.deepEqual(remote.seen, ['upgrade /api/ws']);
  });

  it("applies the page's own script and styles, style attributes and the host document's inline style", async () => {
    const r = await inPage(driver, async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const probe = document.createElement('div');
      probe.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.appendChild(probe);
      const bound = document.createElement('div');
      bound.style.color = 'rgb(4, 5, 6)';
      document.body.appendChild(bound);
      const stray = document.createElement('style');
      stray.textContent = 'body { outline-color: rgb(7, 8, 9) }';
      document.head.appendChild(stray);
      await new Promise((res) => setTimeout(res, 200));
      const hostStyle = document.querySelector('head style');
      return {
        attribute: getComputedStyle(probe).color,
        binding: getComputedStyle(bound).color,
        stray: getComputedStyle(document.body).outlineColor,
        sheetBackground: getComputedStyle(document.body).backgroundColor,
        hostStyleRules: hostStyle && hostStyle.sheet ? hostStyle.sheet.cssRules.length : 0,
        violations,
      };
    });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.value.attribute, 'rgb(1, 2, 3)');
    assert.equal(r.value.binding, 'rgb(4, 5, 6)');
    assert.equal(r.value.sheetBackground, 'rgb(247, 249, 252)'); // --bg from the page's style sheet
    assert.ok(r.value.hostStyleRules > 0);
    // A style element without the response's nonce is refused.
    assert.notEqual(r.value.stray, 'rgb(7, 8, 9)');
    assert.deepEqual(r.value.violations, ['style-src-elem']);
  });

  it('sends a policy with every script hash and a fresh nonce per response', async () => {
    const r = await inPage(driver, async () => {
      const one = await fetch('/index.html');
      const two = await fetch('/index.html');
      const body = await one.text();
      return [one.headers.get('content-security-policy'), two.headers.get('content-security-policy'), body];
    });
    assert.equal(r.ok, true, JSON.stringify(r));
    const [first, second, body] = r.value;
    const nonceOf = (p) => /'nonce-([^']+)'/.exec(p)?.[1];
    const script = first.split('; ').find((d) => d.startsWith('script-src '));
    for (const h of scriptHashes()) assert.ok(script.includes(h), `missing ${h}`);
    assert.ok(script.split(' ').includes("'self'"));
    assert.ok(first.startsWith("default-src 'self'; connect-src 'self' ws://*:* wss://*:* http://*:* https://*:*; "));
    assert.ok(nonceOf(first) && nonceOf(second));
    assert.notEqual(nonceOf(first), nonceOf(second));
    assert.ok(body.includes(`nonce="${nonceOf(first)}"`));
    assert.ok(!body.includes('__TIRN_STYLE_NONCE__'));

    // The shown document itself gets a new nonce on a reload.
    const before = await driver.execute('return document.querySelector("head style").nonce');
    await reloadAndMount();
    const afterReload = await driver.execute('return document.querySelector("head style").nonce');
    assert.ok(before && afterReload);
    assert.notEqual(before, afterReload);
  });

  it('would lose the page with a hash-only script directive, and style attributes with a nonce beside unsafe-inline', async () => {
    // Hashes alone refuse the bundle's own module scripts: nothing mounts.
    // The application's policy with hashes alone in the script directive.
    const hashOnly =
      "default-src 'self'; connect-src 'self' ws://*:* wss://*:* http://*:* https://*:*; style-src 'self' 'unsafe-inline'; " +
      "img-src 'self' data: asset: https://*; font-src 'self' data:; script-src {hashes}; " +
      "style-src-elem 'self' 'nonce-{nonce}'; style-src-attr 'unsafe-inline'";
    await inPage(driver, async (T, policy) => T.plugin('automation', 'policy_override', { policy }), hashOnly);
    await driver.refresh();
    await sleep(1500);
    assert.equal(await driver.execute(MOUNTED), false);
    assert.equal(await driver.execute('return !!document.getElementById("startup-splash")'), true);
    // With no script running, the splash is what the window shows.
    await frames(driver);
    writeFileSync(join(BUILD, 'screenshots', 'splash.png'), await driver.screenshot());
    await reloadAndMount();

    // A nonce beside 'unsafe-inline' switches it off for style attributes.
    await inPage(driver, async (T) =>
      T.plugin('automation', 'policy_override', { policy: "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-{nonce}'" }),
    );
    await reloadAndMount();
    const blocked = await driver.execute(`
      const d = document.createElement('div'); d.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.appendChild(d); return getComputedStyle(d).color;`);
    assert.notEqual(blocked, 'rgb(1, 2, 3)');
    await reloadAndMount();
    const allowed = await driver.execute(`
      const d = document.createElement('div'); d.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.appendChild(d); return getComputedStyle(d).color;`);
    assert.equal(allowed, 'rgb(1, 2, 3)');
  });

  it('stays on its own origin', async () => {
    const before = remote.seen.length;
    await driver.execute(`location.href = '${remote.origin}/elsewhere.html';`);
    const opened = await driver.execute(`return window.open('${remote.origin}/popup.html') === null;`);
    await sleep(800);
    assert.equal(await driver.url(), ORIGIN_URL);
    assert.equal(opened, true);
    assert.equal(remote.seen.length, before);
    assert.equal(await driver.execute(MOUNTED), true);
  });
});

// Started as a user starts it, without a driver: the launcher watches the
// window's middle from its map on.
describe('main window before the page paints', { timeout: 60_000 }, () => {
  it('shows its own colour from its map until the page paints', () => {
    const home = makeHome();
    try {
      const out = execFileSync(join(BUILD, 'bench', 'bench-launch'), ['30000', '0', 'Tirn Desktop', APP], {
        env: { ...process.env, ...home.env },
        encoding: 'utf8',
      });
      const launch = JSON.parse(out);
      // -1: the window's first look was not its colour (black or garbage), or the page never painted.
      assert.ok(launch.paint_ms > launch.shown_ms, out);
    } finally {
      home.remove();
    }
  });
});
