// A day with the application open on the local road: a conversation whose
// first reply was stopped stays listed, the local tool restarts its services
// with a new session token underneath (the chat follows it; a token refused
// too ends in the expired-login notice and its way back), and the remote form
// logs in with the Profile left to the default it shows.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { agentReplies, chatOpen, clickText, sendPrompt, waitReply } from './chat-support.mjs';
import { DEMO_PASSWORD, DEMO_USER, click, loginLocal, shot, startLocalRoad, type, until, waitScreen } from './shell-support.mjs';

const STOPPED_PROMPT = '长日测试：停在第一段回复';
const EXPIRED = '登录已过期，需要重新登录后才能继续对话';

describe('a long day on the local road', { timeout: 180_000 }, () => {
  let road;
  let driver;
  let controller;
  let home;

  const sessionTitles = () => driver.execute('return [...document.querySelectorAll(".session-row:not(.session-row--hit) .session-row__title")].map((e) => e.innerText.trim())');
  const sessionRequests = async () => controller.control('gateway', '/requests?server=gateway&path=/api/sessions');

  before(async () => {
    road = await startLocalRoad();
    ({ driver, controller, home } = road);
    await loginLocal(driver);
  });

  after(async () => {
    await road?.stop();
  });

  it('lists a new conversation whose first reply was stopped', async () => {
    await chatOpen(driver);
    await driver.waitFor('return document.querySelectorAll(".session-group").length > 0', { what: 'the session history' });
    const seeded = await sessionTitles();
    await controller.control('gateway', '/agent', { method: 'POST', body: { deltaCount: 80, deltaDelayMs: 80 } });
    await click(driver, '.session-history__new:not([disabled])');
    await driver.waitFor('return document.querySelectorAll(".bubble").length === 0', { what: 'the empty new conversation' });
    const before = await sendPrompt(driver, STOPPED_PROMPT);
    await driver.waitFor(`return document.querySelectorAll(".bubble--agent .bubble__body").length > ${before}`, { what: 'the first text' });
    await click(driver, 'button[aria-label="停止生成"]');
    await driver.waitFor('return !document.querySelector("button[aria-label=停止生成]")', { what: 'the stop gone' });
    // Another conversation is opened: the stopped one is still in the list.
    await click(driver, `.session-row[aria-label="续聊会话：${seeded[0]}"]`);
    await driver.waitFor(`return [...document.querySelectorAll(".session-row__title")].some((e) => e.innerText.trim() === ${JSON.stringify(STOPPED_PROMPT.slice(0, 24))})`, {
      what: 'the stopped conversation in the history list',
    });
    await shot(driver, 'long-day-stopped-first-reply-listed');
    await controller.control('gateway', '/agent', { method: 'POST', body: { deltaCount: 24, deltaDelayMs: 20 } });
  });

  it('follows the new token of a restarted local tool: the chat reconnects and the history loads', async () => {
    await controller.control('gateway', '/requests', { method: 'DELETE' });
    const rotated = await controller.control('gateway', '/rotate-token', { method: 'POST', body: {} });
    assert.equal(rotated.serveState, true);
    // The list loads again once the channel is open again.
    await until(async () => (await sessionRequests()).some((r) => r.headers['x-ostrel-session-token'] === rotated.token), {
      timeoutMs: 30_000,
      what: 'a listing with the new token',
    });
    await chatOpen(driver);
    await driver.waitFor(
      'return document.querySelectorAll(".session-group").length > 0 && !document.querySelector(".session-history .is-error")',
      { what: 'the history loaded with the new token' },
    );
    const seen = await sessionRequests();
    assert.ok(!seen.some((r) => r.headers['x-ostrel-session-token'] === rotated.previous), 'no listing with the old token');
    const before = await agentReplies(driver);
    await sendPrompt(driver, '重启之后还在吗');
    assert.ok((await waitReply(driver, before)).length > 0);
    // The next start restores with the token that works.
    const pairing = JSON.parse(readFileSync(join(home.env.TIRN_HOME, 'pairing.json'), 'utf8'));
    assert.equal(pairing.session_token ?? pairing.sessionToken, rotated.token);
  });

  it('shows the expired-login notice when the token of the serve state is refused too, and leads back to the login', async () => {
    await controller.control('gateway', '/rotate-token', { method: 'POST', body: { serveState: false } });
    await driver.waitFor(`return document.querySelector(".chat .status-bar")?.innerText.includes(${JSON.stringify(EXPIRED)})`, {
      timeoutMs: 30_000,
      what: 'the expired login in the chat',
    });
    await shot(driver, 'long-day-token-refused');
    await clickText(driver, '.sidebar__seg', '工作台');
    await driver.waitFor('return !!document.querySelector(".expired-notice")', { what: 'the notice on the workbench' });
    await click(driver, '.expired-notice__action');
    await waitScreen(driver, 'login');
    assert.equal(await driver.execute('return document.querySelector(".tirn-app__notes")'), null, 'no notes of the old login');
  });

  it('logs in on the remote form with the Profile left to its default', async () => {
    await clickText(driver, '.login-mode__choice', '远程');
    await type(driver, 'input[placeholder="http://192.168.1.20:9119"]', controller.gatewayUrl);
    const placeholders = await driver.execute('return [...document.querySelectorAll(".login-field__input")].map((i) => i.placeholder)');
    await type(driver, `input[placeholder="${placeholders[1]}"]`, controller.dataServiceUrl);
    // The Profile field offers what the signed-out login used; empty, it is the default it shows.
    await type(driver, 'input[placeholder="tirn-agent"]', '');
    await type(driver, 'input[placeholder="username"]', DEMO_USER);
    await type(driver, 'input[placeholder="password"]', DEMO_PASSWORD);
    await click(driver, '.login-card__submit');
    await waitScreen(driver, 'workspace');
    const config = JSON.parse(readFileSync(home.configFile, 'utf8'));
    assert.equal(config.profile, 'tirn-agent');
    await chatOpen(driver);
  });
});
