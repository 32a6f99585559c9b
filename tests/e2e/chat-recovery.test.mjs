// First use when things go wrong, in the real window against the stand-ins'
// fault switches: login errors in plain words and fast, a reply whose channel
// drops mid-way shown whole, a stop while streaming, a new conversation in the
// history at its first reply, prompts typed offline delivered in order, a
// half-typed prompt kept with its own conversation, two history rows clicked
// quickly, and an expired login (the gateway's or the data service's) with its
// way back to the login screen.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { agentReplies, chatOpen, clickText, gatewayBearer, sendPrompt, storedReply, waitReply } from './chat-support.mjs';
import { DEMO_PASSWORD, DEMO_USER, click, loginRemote, shot, startRemoteRoad, type, until, waitScreen } from './shell-support.mjs';

const GATEWAY_FIELD = 'input[placeholder="http://192.168.1.20:9119"]';
const AT_BOTTOM = '(() => { const el = document.querySelector(".chat__scroll"); return el.scrollHeight - el.scrollTop - el.clientHeight < 2; })()';

describe('chat and login when things go wrong', { timeout: 180_000 }, () => {
  let road;
  let driver;
  let controller;
  let auth;

  const agentSettings = (body) => controller.control('gateway', '/agent', { method: 'POST', body });
  const fault = (body) => controller.control('gateway', '/faults', { method: 'POST', body });
  const clearFaults = () => controller.control('gateway', '/faults', { method: 'DELETE' });
  const statusText = () => driver.execute('return document.querySelector(".chat .status-bar")?.innerText.trim() ?? ""');
  const focusedPlaceholder = () => driver.execute('return document.activeElement?.placeholder ?? null');
  const prompted = async () => {
    const log = await controller.control('gateway', '/ws/messages');
    return log.map((e) => e.frame).filter((f) => f?.method === 'prompt.submit').map((f) => f.params.text);
  };

  /** Fills the remote form with `url` and `password`, submits it, and resolves with the time to the shown error. */
  async function failedLogin(url, password) {
    await type(driver, GATEWAY_FIELD, url);
    const inputs = await driver.execute('return [...document.querySelectorAll(".login-field__input")].map((i) => i.placeholder)');
    await type(driver, `input[placeholder="${inputs[1]}"]`, '');
    await type(driver, 'input[placeholder="tirn-agent"]', 'tirn-agent');
    await type(driver, 'input[placeholder="username"]', DEMO_USER);
    await type(driver, 'input[placeholder="password"]', password);
    await driver.execute('document.querySelectorAll("[role=alert]").forEach((e) => e.setAttribute("data-old", ""))');
    const started = Date.now();
    await click(driver, '.login-card__submit');
    const shown = await driver.waitFor(
      'const a = [...document.querySelectorAll("[role=alert]")].find((e) => !e.hasAttribute("data-old")); return a ? a.innerText.trim() : null',
      { what: 'the login error' },
    );
    return { shown, ms: Date.now() - started };
  }

  before(async () => {
    road = await startRemoteRoad();
    ({ driver, controller } = road);
    auth = { authorization: `Bearer ${await gatewayBearer(controller)}` };
  });

  after(async () => {
    await road?.stop();
  });

  it('says what is wrong with a login in plain words, marks the field and answers fast', async () => {
    await waitScreen(driver, 'login');
    const address = await failedLogin('ftp://x', DEMO_PASSWORD);
    assert.equal(address.shown, 'Gateway 地址格式不对：请填写以 http:// 或 https:// 开头的地址，例如 http://192.168.1.20:9119');
    assert.ok(address.ms < 1000, `${address.ms} ms`);
    assert.equal(await focusedPlaceholder(), 'http://192.168.1.20:9119');

    const refused = await failedLogin('http://127.0.0.1:9', DEMO_PASSWORD);
    assert.equal(refused.shown, '连不上这个 Gateway 地址：请确认地址和端口无误，且部署机上的 tirn serve 正在运行。');
    assert.ok(refused.ms < 1000, `${refused.ms} ms`);
    assert.equal(await focusedPlaceholder(), 'http://192.168.1.20:9119');
    assert.equal(await driver.execute('return document.querySelector(".tirn-app__notice")'), null, 'no data-service warning');
    assert.equal(await driver.execute(`return document.querySelector(${JSON.stringify(GATEWAY_FIELD)}).getAttribute("aria-invalid")`), 'true');
    await shot(driver, 'login-refused-port');

    const wrong = await failedLogin(controller.gatewayUrl, 'not-the-password');
    assert.equal(wrong.shown, '用户名或密码不对：请核对后重新输入密码。');
    assert.ok(wrong.ms < 1000, `${wrong.ms} ms`);
    assert.equal(await focusedPlaceholder(), 'password');
  });

  it('keeps the stop until the reply completes and leaves a marker', async () => {
    await loginRemote(driver, controller);
    await chatOpen(driver);
    await agentSettings({ deltaCount: 60, deltaDelayMs: 60 });
    const before = await sendPrompt(driver, '随便聊聊，停下也行');
    await driver.waitFor(`return document.querySelectorAll(".bubble--agent .bubble__body").length > ${before}`, { what: 'the first text' });
    assert.equal(await driver.execute('return !!document.querySelector("button[aria-label=停止生成]")'), true);
    await click(driver, 'button[aria-label="停止生成"]');
    await driver.waitFor('return [...document.querySelectorAll(".bubble__note")].some((n) => n.innerText.trim() === "已停止生成")', {
      what: 'the stopped marker',
    });
    await driver.waitFor('return !document.querySelector("button[aria-label=停止生成]")', { what: 'the stop gone' });
  });

  it('shows a reply whose channel dropped mid-way whole, as the gateway stored it', async () => {
    for (const completeText of [1, 0]) {
      await agentSettings({ deltaCount: 30, deltaDelayMs: 60, completeText });
      await chatOpen(driver);
      // Wait for the earlier turn's completion, so the prompt is not refused as busy.
      await sleep(500);
      const prompt = `请给我一份带表格和代码的说明 ${completeText}`;
      const before = await sendPrompt(driver, prompt);
      await driver.waitFor(`return document.querySelectorAll(".bubble--agent .bubble__body").length > ${before}`, { what: 'the first text' });
      await sleep(400);
      await controller.control('gateway', '/ws', { method: 'POST', body: { kind: 'drop' } });
      const shown = await waitReply(driver, before, { timeoutMs: 20_000 });
      const stored = await storedReply(controller, auth, prompt);
      const rendered = await driver.execute(
        'const b = [...document.querySelectorAll(".bubble--agent .bubble__body")]; return b[b.length - 1].querySelector(".md")?.innerHTML ?? ""',
      );
      assert.ok(!/\|---|```/.test(shown), `no raw markers: ${shown}`);
      assert.ok(rendered.includes('<table') && rendered.includes('<pre'), 'the table and the code block render');
      // Every line of the stored reply, without its Markdown marks, is in what is shown.
      const flat = (t) => t.replace(/\s+/g, '');
      for (const line of stored.split('\n')) {
        if (line.startsWith('```')) continue;
        const words = flat(line.replace(/^#+|^\s*[-*]\s(\[[ x]\])?|^\d+\.|[|`*]|^-+$/g, ''));
        if (words && !/^:?-+:?$/.test(words.replace(/[|:-]/g, '-'))) assert.ok(flat(shown).includes(words), `shown lacks "${line}"`);
      }
      assert.equal(await agentReplies(driver), before + 1, 'the reply shown once');
      const count = await driver.execute(
        `return [...document.querySelectorAll(".bubble--user .bubble__plain")].filter((p) => p.innerText === ${JSON.stringify(prompt)}).length`,
      );
      assert.equal(count, 1, 'the prompt shown once');
    }
    await shot(driver, 'chat-drop-mid-reply');
    await agentSettings({ completeText: 1, deltaCount: 6, deltaDelayMs: 10 });
  });

  it('lists a new conversation in the history at its first reply', async () => {
    await click(driver, '.session-history__new');
    await driver.waitFor('return document.querySelectorAll(".bubble").length === 0', { what: 'the empty conversation' });
    const prompt = '新会话里的第一个问题';
    const before = await sendPrompt(driver, prompt);
    await waitReply(driver, before);
    await driver.waitFor(
      `return [...document.querySelectorAll(".session-row__title")].some((t) => t.innerText.includes(${JSON.stringify(prompt)}))`,
      { what: 'the new session in the history' },
    );
  });

  it('takes prompts typed while reconnecting and delivers them in order', async () => {
    await controller.control('gateway', '/ws/messages', { method: 'DELETE' });
    await fault({ server: 'gateway', path: '/api/ws', times: 2, action: { status: 503 } });
    await controller.control('gateway', '/ws', { method: 'POST', body: { kind: 'drop' } });
    await driver.waitFor('return /秒后重新连接/.test(document.querySelector(".chat .status-bar")?.innerText ?? "")', {
      what: 'the ladder in the status',
    });
    const before = await agentReplies(driver);
    for (const p of ['离线时的第一句', '离线时的第二句']) {
      await type(driver, 'textarea[aria-label="发消息给 Agent"]', p);
      await click(driver, 'button[aria-label="发送"]');
    }
    const waiting = await driver.execute('return [...document.querySelectorAll(".bubble--user .bubble__note")].map((n) => n.innerText.trim())');
    assert.deepEqual(waiting, ['等待连接，恢复后自动发送', '等待连接，恢复后自动发送']);
    await shot(driver, 'chat-offline-queued');
    await driver.waitFor(`return document.querySelectorAll(".bubble--agent .bubble__tools").length >= ${before + 2}`, {
      timeoutMs: 30_000,
      what: 'both replies',
    });
    assert.deepEqual(await prompted(), ['离线时的第一句', '离线时的第二句']);
    assert.equal(await driver.execute('return document.querySelectorAll(".bubble--user .bubble__note").length'), 0);
    await shot(driver, 'chat-offline-delivered');
    // The resumed conversation stayed at its bottom by itself; a smaller window keeps it there.
    await driver.waitFor(`return ${AT_BOTTOM}`, { what: 'the conversation at its bottom' });
    const rect = await driver.windowRect();
    try {
      await driver.setWindowRect({ width: 1000, height: 560 });
      await driver.waitFor(`return ${AT_BOTTOM}`, { what: 'the bottom after the resize' });
    } finally {
      await driver.setWindowRect({ width: rect.width, height: rect.height });
    }
  });

  it('keeps a half-typed prompt across a view switch, and not in another conversation', async () => {
    const box = 'textarea[aria-label="发消息给 Agent"]';
    const draft = '写了一半的问题';
    const boxIs = (value) => `return document.querySelector(${JSON.stringify(box)})?.value === ${JSON.stringify(value)}`;
    const current = () => driver.execute('return document.querySelector(".session-row.is-current")?.getAttribute("aria-label") ?? null');
    await chatOpen(driver);
    const mine = await current();
    assert.ok(mine, 'the conversation shown is listed');
    await type(driver, box, draft);
    await clickText(driver, '.sidebar__seg', '工作台');
    await driver.waitFor(`return !document.querySelector(${JSON.stringify(box)})`, { what: 'the chat left' });
    await clickText(driver, '.sidebar__seg', '对话');
    await driver.waitFor(boxIs(draft), { what: 'the draft back after the view switch' });
    const other = await driver.execute('return document.querySelector(".session-row:not(.is-current)").getAttribute("aria-label")');
    await click(driver, `.session-row[aria-label=${JSON.stringify(other)}]`);
    await driver.waitFor(`return document.querySelector(".session-row.is-current")?.getAttribute("aria-label") === ${JSON.stringify(other)}`, {
      what: 'the other conversation',
    });
    await driver.waitFor(boxIs(''), { what: 'an empty box in the other conversation' });
    await shot(driver, 'chat-draft-other-conversation');
    await click(driver, `.session-row[aria-label=${JSON.stringify(mine)}]`);
    await driver.waitFor(boxIs(draft), { what: 'the draft back in its own conversation' });
    await type(driver, box, '');
  });

  it('takes the last of two history rows clicked quickly, and closes what the earlier one opened', async () => {
    const inbox = async () => (await controller.control('gateway', '/ws/messages')).map((e) => e.frame).filter(Boolean);
    await controller.control('gateway', '/ws/messages', { method: 'DELETE' });
    const rows = await driver.execute('return [...document.querySelectorAll(".session-row:not(.is-current)")].slice(0, 2).map((r) => r.getAttribute("aria-label"))');
    assert.equal(rows.length, 2);
    // The first row's resume is answered late, after the second row's.
    await controller.control('gateway', '/ws', { method: 'POST', body: { kind: 'slow', method: 'session.resume', times: 1, delayMs: 1500 } });
    await click(driver, `.session-row[aria-label=${JSON.stringify(rows[0])}]`);
    await click(driver, `.session-row[aria-label=${JSON.stringify(rows[1])}]`);
    const closed = await until(async () => (await inbox()).find((f) => f.method === 'session.close')?.params?.session_id, {
      timeoutMs: 15_000,
      what: 'the session of the overtaken resume closed',
    });
    const resumed = (await inbox()).filter((f) => f.method === 'session.resume').map((f) => f.params.session_id);
    assert.equal(resumed.length, 2);
    assert.equal(await driver.execute('return document.querySelector(".session-row.is-current")?.getAttribute("aria-label")'), rows[1]);
    const prompt = '快速切换后的问题';
    const before = await sendPrompt(driver, prompt);
    await waitReply(driver, before);
    const submitted = (await inbox()).filter((f) => f.method === 'prompt.submit').at(-1);
    assert.notEqual(submitted.params.session_id, closed, 'the prompt went to the live session of the last choice');
    const r = await fetch(`${controller.gatewayUrl}/api/sessions/${encodeURIComponent(resumed[1])}/messages?limit=500`, {
      headers: auth,
      signal: AbortSignal.timeout(5000),
    });
    const { messages } = await r.json();
    assert.ok(messages.some((m) => m.role === 'user' && m.content === prompt), 'the prompt is stored in the second conversation');
    await shot(driver, 'chat-two-rows-last-wins');
  });

  it('says an expired login plainly, stops retrying and leads back to the login with the address kept', async () => {
    await fault({ server: 'gateway', method: 'POST', path: '/api/auth/ws-ticket', times: 0, action: { status: 401 } });
    await controller.control('gateway', '/ws', { method: 'POST', body: { kind: 'drop' } });
    await driver.waitFor('return /登录已过期/.test(document.querySelector(".chat .status-bar")?.innerText ?? "")', {
      what: 'the expired login',
    });
    assert.match(await statusText(), /登录已过期，需要重新登录后才能继续对话/);
    const mints = (await controller.control('gateway', '/requests?path=/api/auth/ws-ticket')).length;
    await sleep(3500);
    assert.equal((await controller.control('gateway', '/requests?path=/api/auth/ws-ticket')).length, mints, 'no more ticket mints');
    await shot(driver, 'chat-login-expired');
    await clickText(driver, '.status-bar__action', '重新登录');
    await waitScreen(driver, 'login');
    assert.equal(await driver.execute(`return document.querySelector(${JSON.stringify(GATEWAY_FIELD)}).value`), controller.gatewayUrl);
    assert.equal(await driver.execute('return document.querySelector("input[placeholder=username]").value'), DEMO_USER);
    await clearFaults();
  });

  it('says a refused data-service login until a later request logs in again', async () => {
    await loginRemote(driver, controller);
    const dataCalls = async () => (await controller.control('gateway', '/requests?server=data&path=/api/')).map((r) => `${r.method} ${r.path}`);
    await controller.control('gateway', '/requests', { method: 'DELETE' });
    await fault({ server: 'data', method: 'POST', path: '/api/auth/login', times: 0, action: { status: 401 } });
    await controller.control('data', '/expire-tokens', { method: 'POST', body: { server: 'data' } });
    await driver.waitFor('return /登录状态已失效，请重新登录后重试/.test(document.querySelector(".expired-notice")?.innerText ?? "")', {
      timeoutMs: 20_000,
      what: 'the expired login on the workbench',
    });
    await shot(driver, 'data-login-expired');
    await clearFaults();
    // A later request logs in anew, and the notice goes once one succeeds.
    if (!(await driver.execute('return !!document.querySelector(".sidebar__nav-item")'))) await clickText(driver, '.sidebar__seg', '工作台');
    await clickText(driver, '.sidebar__nav-item', '任务');
    await driver.waitFor('return !document.querySelector(".expired-notice")', { timeoutMs: 20_000, what: 'the notice gone once a request succeeded' });
    const logins = (await dataCalls()).filter((c) => c === 'POST /api/auth/login').length;
    assert.ok(logins >= 2, `${logins} logins: the refused one and a later one`);
  });
});
