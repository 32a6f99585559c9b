// A new user's main road in the real window against the stand-in services:
// an empty home, the login screen, a remote login with the stand-in's
// password, a chat with the agent, the history, a reload that restores the
// session, and a sign-out that leaves no record in the vault.

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { MOUNTED, inPage } from './fixtures.mjs';
import {
  DEMO_PASSWORD,
  DEMO_USER,
  click,
  find,
  shot,
  showChat,
  startRemoteRoad,
  submitRemoteLogin,
  text,
  type,
  waitScreen,
} from './shell-support.mjs';

const VAULT_KEYS = ['auth_token', 'data_service_token', 'data_service_credentials'];

describe('remote login road', { timeout: 200_000 }, () => {
  let road;
  let driver;
  let home;
  let controller;

  const vaultRecords = async () => {
    const r = await inPage(
      driver,
      async (T, keys) => {
        const dir = await T.plugin('path', 'resolve_directory', { directory: 'appData' });
        const path = await T.plugin('path', 'join', { paths: [dir, 'tirn-desktop.hold'] });
        const out = {};
        for (const key of keys) out[key] = await T.plugin('vault', 'get_store_record', { path, client: 'tirn-desktop', key });
        return out;
      },
      VAULT_KEYS,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    return r.value;
  };
  const config = () => JSON.parse(readFileSync(home.configFile, 'utf8'));

  before(async () => {
    road = await startRemoteRoad();
    ({ driver, home, controller } = road);
  });

  after(async () => {
    await road?.stop();
  });

  it('starts at the login screen in remote mode with an empty home', async () => {
    await waitScreen(driver, 'login');
    assert.equal(await driver.execute('return document.getElementById("startup-splash")'), null);
    assert.equal(
      await driver.execute('return document.querySelector("input[name=login-mode][value=remote]").checked'),
      true,
    );
    await shot(driver, 'shell-login-remote');
  });

  it('refuses an incomplete form', async () => {
    await type(driver, 'input[placeholder="http://192.168.1.20:9119"]', controller.gatewayUrl);
    await click(driver, '.login-card__submit');
    assert.equal(await text(driver, '.login-card__alert'), '请填完所有必填字段（数据服务地址可选）');
  });

  it('logs in to the gateway and the data service with the stand-in password', async () => {
    await submitRemoteLogin(driver, controller);
    await waitScreen(driver, 'workspace');
    const saved = config();
    assert.equal(saved.hasAuthToken, true);
    assert.equal(saved.gatewayUrl, controller.gatewayUrl);
    assert.equal(saved.dataServiceUrl, controller.dataServiceUrl);
    assert.equal(saved.displayName, DEMO_USER);
    assert.equal(saved.profile, 'tirn-agent');
    const records = await vaultRecords();
    for (const key of VAULT_KEYS) assert.ok(Array.isArray(records[key]) && records[key].length > 0, key);
    // Nothing stored in the clear: the snapshot does not hold the password.
    const snapshot = readFileSync(join(home.env.XDG_DATA_HOME, 'dev.tirn.desktop', 'tirn-desktop.hold'));
    assert.equal(snapshot.includes(Buffer.from(DEMO_PASSWORD)), false);
    assert.equal(existsSync(join(home.env.TIRN_HOME, 'pairing.json')), false);
  });

  it('lists the stored sessions by day', async () => {
    await showChat(driver);
    await driver.waitFor('return document.querySelectorAll(".session-group").length > 0', { what: 'the session groups' });
    const labels = await driver.execute('return [...document.querySelectorAll(".session-group__label")].map((e) => e.textContent)');
    assert.equal(labels[0], '今天');
    assert.ok(labels.includes('昨天'), JSON.stringify(labels));
    await shot(driver, 'shell-workspace-history');
  });

  it('chats with the agent', async () => {
    await type(driver, 'textarea[aria-label="发消息给 Agent"]', '你好，介绍一下你能做什么');
    await click(driver, 'button[aria-label="发送"]');
    await driver.waitFor('return document.querySelectorAll(".bubble--agent .bubble__body").length > 0 && !document.querySelector(".typing")', {
      timeoutMs: 20_000,
      what: 'the agent reply',
    });
    await driver.waitFor(
      'const a = [...document.querySelectorAll(".bubble--agent")].pop(); return a && a.innerText.length > 40',
      { timeoutMs: 20_000, what: 'the streamed reply' },
    );
    await shot(driver, 'shell-chat');
  });

  it('finds an older session by search and resumes it', async () => {
    await type(driver, 'input[aria-label="搜索会话"]', '一季度');
    await driver.waitFor('return document.querySelectorAll(".session-row--hit").length > 0', { what: 'search results' });
    const hit = await text(driver, '.session-row--hit .session-row__title');
    assert.equal(hit, '一季度拓客总结');
    await shot(driver, 'shell-history-search');
    await click(driver, '.session-row--hit');
    await driver.waitFor('return document.querySelectorAll(".bubble").length > 1 && !document.querySelector(".bubble__plain")?.textContent.includes("你好")', {
      what: 'the resumed history',
    });
    await type(driver, 'input[aria-label="搜索会话"]', '');
    await driver.waitFor('return document.querySelectorAll(".session-group").length > 0', { what: 'the grouped list again' });
    await shot(driver, 'shell-resumed');
  });

  it('is restored after a reload', async () => {
    await driver.refresh();
    await driver.waitFor(MOUNTED, { what: 'the page to mount after the reload' });
    await waitScreen(driver, 'workspace');
    const gated = await controller.control('gateway', '/requests?path=/api/auth/ws-ticket');
    // The first connect and the restore each minted a ticket.
    assert.ok(gated.length >= 2, JSON.stringify(gated.length));
  });

  it('signs out to the login screen and leaves no record in the vault', async () => {
    await click(driver, 'button[aria-label="菜单"]');
    await shot(driver, 'shell-menu');
    await click(driver, '.sidebar-menu__item.is-danger');
    await waitScreen(driver, 'login');
    const records = await vaultRecords();
    assert.deepEqual(records, { auth_token: null, data_service_token: null, data_service_credentials: null });
    const saved = config();
    assert.equal(saved.hasAuthToken, false);
    assert.equal('profile' in saved, false);
    assert.equal(saved.gatewayUrl, controller.gatewayUrl);
    await shot(driver, 'shell-signed-out');
    // A reload now stays at the login screen.
    await driver.refresh();
    await driver.waitFor(MOUNTED, { what: 'the page to mount after the reload' });
    await waitScreen(driver, 'login');
  });

  it('offers every login field but the password after the sign-out, and the next login finds the data service', async () => {
    const value = (css) => driver.execute(`return document.querySelector(${JSON.stringify(css)})?.value ?? null`);
    await driver.waitFor(`return document.querySelectorAll(".login-field__input")[1]?.value === ${JSON.stringify(controller.dataServiceUrl)}`, {
      what: 'the data-service address typed before',
    });
    assert.equal(await value('input[placeholder="http://192.168.1.20:9119"]'), controller.gatewayUrl);
    assert.equal(await value('input[placeholder="username"]'), DEMO_USER);
    assert.equal(await value('input[placeholder="password"]'), '');
    // The profile is offered while the page lives; the reload above forgot it.
    if (!(await value('input[placeholder="tirn-agent"]'))) await type(driver, 'input[placeholder="tirn-agent"]', 'tirn-agent');
    await type(driver, 'input[placeholder="password"]', DEMO_PASSWORD);
    await click(driver, '.login-card__submit');
    await waitScreen(driver, 'workspace');
    await driver.waitFor('return document.querySelectorAll(".leads-view .data-table__row").length > 0', { timeoutMs: 15_000, what: 'leads from the data service' });
    assert.equal(config().dataServiceUrl, controller.dataServiceUrl);
  });
});
