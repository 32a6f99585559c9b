// The local road in the real window: a tool home whose serve state points at
// the stand-in controller, so the login screen offers the local connection
// at once; the pairing it stores restores the next start. And the demo
// runner, which sets such a home up by itself and removes it afterwards.

import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { Driver } from './driver.mjs';
import { APP, MOUNTED, ROOT, makeHome } from './fixtures.mjs';
import { click, localModeShown, shot, showChat, startLocalRoad, text, waitScreen } from './shell-support.mjs';

const DEMO = join(ROOT, 'tools', 'demo', 'run-demo');

describe('local login road', { timeout: 150_000 }, () => {
  let road;
  let driver;
  let home;
  let controller;

  before(async () => {
    road = await startLocalRoad();
    ({ driver, home, controller } = road);
  });

  after(async () => {
    await road?.stop();
  });

  it('offers the local connection with the addresses of the serve state', async () => {
    await localModeShown(driver);
    const rows = await driver.execute('return [...document.querySelectorAll(".login-local__row dd")].map((e) => e.textContent)');
    assert.deepEqual(rows, [controller.gatewayUrl, controller.dataServiceUrl, 'tirn-agent']);
    await shot(driver, 'shell-login-local');
  });

  it('connects at once and stores the pairing and the settings', async () => {
    await click(driver, '.login-card__submit');
    await waitScreen(driver, 'workspace');
    await showChat(driver);
    await driver.waitFor('return document.querySelectorAll(".session-group").length > 0', { what: 'the session history' });
    // The cross-fade into the workspace is over and leaves nothing in effect on it.
    await driver.waitFor('return document.getAnimations().length === 0', {
      what: 'no animation left on the shown workspace',
    });
    const pairing = JSON.parse(readFileSync(join(home.env.TIRN_HOME, 'pairing.json'), 'utf8'));
    assert.equal(pairing.gateway_url ?? pairing.gatewayUrl, controller.gatewayUrl);
    assert.equal(pairing.profile, 'tirn-agent');
    const config = JSON.parse(readFileSync(home.configFile, 'utf8'));
    assert.equal(config.hasAuthToken, false);
    assert.equal(config.dataServiceUrl, controller.dataServiceUrl);
    assert.equal('profile' in config, false);
    await shot(driver, 'shell-workspace-local');
  });

  it('opens the scheduled jobs of the gateway', async () => {
    // The scheduled jobs sit under the workbench's navigation.
    await driver.execute('[...document.querySelectorAll(".sidebar__seg")].find((b) => b.textContent.trim() === "工作台")?.click()');
    await click(driver, '.cron-list__toggle');
    await driver.waitFor('return document.querySelectorAll(".cron-row").length > 0', { what: 'the job rows' });
    const paused = await text(driver, '.cron-list__rows');
    assert.match(paused, /已暂停|已禁用|尚未运行|前|\d{2}-\d{2}/);
    await shot(driver, 'shell-cron-list');
  });

  it('deletes a stored session after asking', async () => {
    await showChat(driver);
    const before = await driver.execute('return document.querySelectorAll(".session-item").length');
    const title = await driver.execute('return [...document.querySelectorAll(".session-item .session-row__title")].pop().textContent');
    await click(driver, `.session-item__delete[aria-label="删除会话：${title}"]`);
    await driver.waitFor('return !!document.querySelector("[aria-label=确认删除会话]")', { what: 'the confirmation' });
    await shot(driver, 'shell-delete-session');
    await click(driver, '.delete-dialog__btn.is-danger');
    await driver.waitFor(`return !document.querySelector("[aria-label=确认删除会话]") && document.querySelectorAll(".session-item").length === ${before - 1}`, {
      what: 'the shorter list',
    });
    const titles = await driver.execute('return [...document.querySelectorAll(".session-item .session-row__title")].map((e) => e.textContent)');
    assert.equal(titles.includes(title), false);
  });

  it('switches to the dark theme and stores the choice', async () => {
    await click(driver, '.theme-toggle__btn[aria-label="深色"]');
    assert.equal(await driver.execute('return document.documentElement.dataset.theme'), 'dark');
    await driver.transitionsOver();
    await shot(driver, 'shell-workspace-dark');
    assert.equal(JSON.parse(readFileSync(home.configFile, 'utf8')).theme, 'dark');
    await click(driver, '.theme-toggle__btn[aria-label="跟随系统"]');
    assert.equal(await driver.execute('return document.documentElement.dataset.theme'), 'light');
  });

  it('restores the pairing after a reload, showing the skeleton while the gateway is slow', async () => {
    await controller.control('gateway', '/faults', { method: 'POST', body: { server: 'gateway', path: '/api/ws', action: { delayMs: 2500 } } });
    await driver.refresh();
    await driver.waitFor(MOUNTED, { what: 'the page to mount after the reload' });
    await driver.waitFor('return document.querySelector(".tirn-app").dataset.screen === "boot" && !document.getElementById("startup-splash")', {
      what: 'the skeleton after the splash',
    });
    await shot(driver, 'shell-startup-skeleton');
    await waitScreen(driver, 'workspace');
  });

  it('explains a gateway that has gone away, at the login form, after signing out and in again', async () => {
    await click(driver, 'button[aria-label="菜单"]');
    await click(driver, '.sidebar-menu__item.is-danger');
    await localModeShown(driver);
    assert.equal(existsSync(join(home.env.TIRN_HOME, 'pairing.json')), false);
    // The gateway refuses every channel now: a local login reports why.
    await controller.control('gateway', '/faults', {
      method: 'POST',
      body: { server: 'gateway', path: '/api/ws', times: 0, action: { status: 401 } },
    });
    await click(driver, '.login-card__submit');
    await driver.waitFor('return !!document.querySelector(".login-card__alert")', { what: 'the error at the form' });
    assert.match(await text(driver, '.login-card__alert'), /^受管 token 连接失败/);
    await shot(driver, 'shell-login-local-error');
    await controller.control('gateway', '/faults', { method: 'DELETE' });
  });
});

describe('demo runner', { timeout: 120_000 }, () => {
  let driver;
  let home;
  let gatewayPort;

  before(async () => {
    home = makeHome();
    // The runner makes its temporary home under TMPDIR.
    driver = await Driver.start({ env: { ...home.env, TMPDIR: home.dir } });
  });

  after(async () => {
    await driver?.stop();
    home?.remove();
  });

  it('starts the stand-ins and the application, which connects locally at once', async () => {
    await driver.newSession(DEMO, [APP, '--automation']);
    await driver.waitFor(MOUNTED, { what: 'the page to mount' });
    await localModeShown(driver);
    await click(driver, '.login-card__submit');
    await waitScreen(driver, 'workspace');
    const made = readdirSync(home.dir).filter((f) => f.startsWith('tirn-demo.'));
    assert.equal(made.length, 1);
    // The user's own folders stay untouched.
    assert.equal(existsSync(home.configFile), false);
    assert.equal(existsSync(join(home.env.TIRN_HOME, 'pairing.json')), false);
    assert.equal(existsSync(join(home.dir, made[0], 'tirn', 'pairing.json')), true);
    gatewayPort = JSON.parse(readFileSync(join(home.dir, made[0], 'tirn', 'serve.json'), 'utf8')).ostrelPort;
  });

  it('removes its temporary home and stops the stand-ins when the application ends', async () => {
    await driver.stop();
    driver = null;
    const deadline = Date.now() + 10_000;
    while (Date.now() < deadline && readdirSync(home.dir).some((f) => f.startsWith('tirn-demo.'))) await sleep(100);
    assert.deepEqual(readdirSync(home.dir).filter((f) => f.startsWith('tirn-demo.')), []);
    await assert.rejects(fetch(`http://127.0.0.1:${gatewayPort}/api/status`, { signal: AbortSignal.timeout(2000) }));
  });
});
