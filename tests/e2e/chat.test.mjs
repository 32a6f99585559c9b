// The chat in the real window against the stand-in agent: a gated gateway
// reached with a one-time ticket, a streamed Markdown reply, tool progress
// and a result card, the agent's requests answered in place (approval by
// either road, clarifications, sudo, a secret that never shows), a 2,000-
// delta reply that arrives whole, and the session resumed after a reload.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { MOUNTED, frames } from './fixtures.mjs';
import {
  agentReplies,
  ask,
  chatOpen,
  clickText,
  gatewayBearer,
  sendPrompt,
  shotThemes,
  storedReply,
  waitReply,
} from './chat-support.mjs';
import { click, find, loginRemote, shot, startRemoteRoad, text, type, waitScreen } from './shell-support.mjs';

const GREETING = '你好，介绍一下你能做什么';
const BENCH_PROMPT = '[deltas=2000 size=8 delay=0]';
const SUDO_PASSWORD = 'relay-pass-7Q';
const SECRET_VALUE = 'hk-live-5f1e9c0b7a2d4e68';
const redacted = (v) => `[redacted sha256:${createHash('sha256').update(v).digest('hex').slice(0, 16)}]`;

describe('chat with the agent', { timeout: 150_000 }, () => {
  let road;
  let driver;
  let controller;
  const prompts = [];

  // Frames the page sent since the last call.
  const framesSent = async () => {
    const log = await controller.control('gateway', '/ws/messages');
    await controller.control('gateway', '/ws/messages', { method: 'DELETE' });
    return log.map((e) => e.frame).filter(Boolean);
  };
  const agentSettings = (body) => controller.control('gateway', '/agent', { method: 'POST', body });
  const asked = async (prompt, options) => {
    prompts.push(prompt);
    return ask(driver, prompt, options);
  };
  const sent = async (prompt) => {
    prompts.push(prompt);
    return sendPrompt(driver, prompt);
  };
  const pageText = () => driver.execute('return document.body.innerText');

  before(async () => {
    road = await startRemoteRoad();
    ({ driver, controller } = road);
    // Short pauses keep the file quick; the tool steps stay long enough to be seen.
    await agentSettings({ deltaDelayMs: 5, toolStepMs: 300 });
  });

  after(async () => {
    await road?.stop();
  });

  it('connects through a one-time ticket, never the access token', async () => {
    await loginRemote(driver, controller);
    await chatOpen(driver);
    const minted = await controller.control('gateway', '/requests?path=/api/auth/ws-ticket');
    assert.ok(minted.length >= 1, 'a ticket was minted');
    assert.ok(minted.every((r) => r.method === 'POST' && /^Bearer \S+$/.test(r.headers.authorization ?? '')), JSON.stringify(minted));
    const bearer = minted[0].headers.authorization.slice('Bearer '.length);
    const upgrades = await controller.control('gateway', '/requests?path=/api/ws');
    assert.equal(upgrades.length, minted.length, 'one channel per ticket');
    for (const u of upgrades) {
      const query = new URLSearchParams(u.query);
      assert.ok(query.get('ticket'), u.query);
      assert.equal(query.has('token'), false, u.query);
      assert.equal(u.query.includes(bearer), false);
    }
    // The chips of the empty chat are offered once the channel is open.
    await driver.waitFor('return [...document.querySelectorAll("[aria-label=快捷提问建议] button")].every((b) => !b.disabled)', {
      what: 'enabled suggestion chips',
    });
    await framesSent();
  });

  it('streams a Markdown reply rendered as elements, with no raw markup', async () => {
    const reply = await asked(GREETING);
    assert.match(reply, /线索概况/);
    const shape = await driver.execute(`
      const b = [...document.querySelectorAll(".bubble--agent .md")].pop();
      return {
        headings: [...b.querySelectorAll("h3")].map((h) => h.textContent),
        items: b.querySelectorAll("ul > li").length,
        ordered: b.querySelectorAll("ol > li").length,
        head: [...b.querySelectorAll("table th")].map((c) => c.textContent),
        rows: b.querySelectorAll("table tbody tr").length,
        code: b.querySelector("pre > code")?.textContent ?? null,
        boxes: [...b.querySelectorAll("input[type=checkbox]")].map((i) => [i.checked, i.disabled]),
        strong: b.querySelectorAll("strong").length,
        text: b.innerText,
        look: {
          ol: getComputedStyle(b.querySelector("ol")).listStyleType,
          ul: getComputedStyle(b.querySelector("ul")).listStyleType,
          heading: parseFloat(getComputedStyle(b.querySelector("h3")).fontSize) - parseFloat(getComputedStyle(b.querySelector("p")).fontSize),
          weight: Number(getComputedStyle(b.querySelector("h3")).fontWeight),
        },
      };`);
    assert.deepEqual(shape.headings, ['线索概况', '建议的下一步']);
    assert.ok(shape.items >= 5, JSON.stringify(shape));
    assert.equal(shape.ordered, 3);
    assert.deepEqual(shape.head, ['市场', '线索数']);
    assert.ok(shape.rows >= 1);
    assert.equal(shape.code, 'tirn leads list --tier A --json\n');
    assert.deepEqual(shape.boxes, [[true, true], [false, true]]);
    assert.ok(shape.strong >= 3);
    for (const raw of ['###', '|---', '**', '```', '[x]', '<']) assert.equal(shape.text.includes(raw), false, raw);
    // Numbered steps keep their numbers and headings stand out, whatever the page-wide reset says.
    assert.equal(shape.look.ol, 'decimal');
    assert.equal(shape.look.ul, 'disc');
    assert.ok(shape.look.heading > 0 && shape.look.weight >= 600, JSON.stringify(shape.look));
    await shotThemes(driver, 'chat-markdown');
  });

  // Placed against an element outside the scrolled conversation, the hidden
  // live text of each message would be a layer of its own in the engine.
  it('keeps each message’s hidden live text inside the message', async () => {
    await asked('你好');
    const seen = await driver.execute(`
      const lives = [...document.querySelectorAll(".bubble__live")];
      return {
        lives: lives.length,
        outside: lives.filter((l) => l.offsetParent?.closest(".bubble") !== l.closest(".bubble")).length,
      };`);
    assert.ok(seen.lives >= 2, JSON.stringify(seen));
    assert.equal(seen.outside, 0, JSON.stringify(seen));
  });

  it('shows the running tool, then its reply once it completes', async () => {
    await agentSettings({ toolStepMs: 900 });
    const before = await sent('运行工具统计线索');
    await driver.waitFor('return document.querySelector(".chat__rail .progress")?.innerText.includes("执行中: terminal")', {
      what: 'the progress card',
    });
    assert.equal(await driver.execute('return document.querySelector(".chat__rail .progress").getAttribute("role")'), 'status');
    await shotThemes(driver, 'chat-progress');
    const reply = await waitReply(driver, before);
    assert.match(reply, /^统计完成：当前共有 \d+ 条线索。$/);
    assert.equal(await driver.execute('return document.querySelector(".chat__rail .progress")'), null);
    await agentSettings({ toolStepMs: 300 });
  });

  it('shows the weekly result card in the conversation', async () => {
    const reply = await asked('给我今日概览');
    assert.match(reply, /本周概览/);
    const card = await driver.execute(`
      const c = [...document.querySelectorAll(".bubble__embed section[aria-label='本周概览']")].pop();
      return c ? c.innerText : null;`);
    assert.ok(card, 'the weekly card');
    assert.match(card, /新增 Leads · \d+/);
    assert.match(card, /邮件 · 发送 \d+/);
    assert.match(card, /域名健康/);
    await shotThemes(driver, 'chat-weekly-card');
  });

  it('answers an approval sent as a request in place; the tool runs and its result follows', async () => {
    const before = await sent('审批：导出 A 级线索');
    await find(driver, 'section[aria-label="命令审批"]');
    assert.equal(await text(driver, '.hitl__summary'), '导出本周 A 级线索到下载目录');
    assert.equal(await text(driver, '.hitl__command'), 'tirn leads export --tier A --format csv --out ~/Downloads/leads-A.csv');
    await driver.waitFor('return document.querySelector(".chat__rail .progress")?.innerText.includes("等待确认: terminal")', {
      what: 'the progress waiting for the approval',
    });
    await shotThemes(driver, 'chat-approval');
    await clickText(driver, '.hitl__actions button', '允许一次');
    await driver.waitFor('return !document.querySelector("section[aria-label=\\"命令审批\\"]")', { what: 'the answered card to go' });
    const reply = await waitReply(driver, before);
    assert.match(reply, /^导出完成：共 \d+ 条 A 级线索，文件位于 ~\/Downloads\/leads-A\.csv。$/);
    const answers = (await framesSent()).filter((f) => f.method === undefined && f.result && 'choice' in f.result);
    assert.equal(answers.length, 1, JSON.stringify(answers));
    assert.match(String(answers[0].id), /^\d+$/);
    assert.deepEqual(answers[0].result, { choice: 'once' });
  });

  it('answers an approval sent as an event through approval.respond with its id', async () => {
    const before = await sent('审批导出 [事件]');
    await find(driver, 'section[aria-label="命令审批"]');
    await clickText(driver, '.hitl__actions button', '拒绝');
    const reply = await waitReply(driver, before);
    assert.equal(reply, '好的，已取消导出，没有执行任何命令。');
    const responds = (await framesSent()).filter((f) => f.method === 'approval.respond');
    assert.equal(responds.length, 1, JSON.stringify(responds));
    assert.equal(responds[0].params.choice, 'deny');
    assert.equal(responds[0].params.all, false);
    assert.match(responds[0].params.request_id, /^apr-\d+$/);
    assert.match(responds[0].params.session_id, /^live-\d+$/);
  });

  it('locks clarification answers one question at a time, then the turn goes on', async () => {
    const before = await sent('澄清一下拓客设置');
    await find(driver, 'section[aria-label="澄清问题"]');
    assert.match(await text(driver, '.clarify__progress'), /^已答 0\/3/);
    // In a small window the tall card scrolls in the rail; the composer stays in sight.
    const rect = await driver.windowRect();
    await driver.setWindowRect({ width: 1100, height: 600 });
    try {
      await driver.waitFor('return innerHeight < 700', { what: 'the smaller window' });
      await frames(driver);
      const fit = await driver.execute(`
        const input = document.querySelector('textarea[aria-label="发消息给 Agent"]').getBoundingClientRect();
        const cards = document.querySelector(".chat__requests");
        return { inside: input.bottom <= innerHeight, scrolls: cards.scrollHeight > cards.clientHeight,
                 messages: document.querySelector(".chat__scroll").clientHeight };`);
      assert.deepEqual({ inside: fit.inside, scrolls: fit.scrolls }, { inside: true, scrolls: true }, JSON.stringify(fit));
      assert.ok(fit.messages >= 100, JSON.stringify(fit));
      await shot(driver, 'chat-clarify-small-window');
    } finally {
      await driver.setWindowRect({ width: rect.width, height: rect.height });
    }
    await driver.waitFor(`return innerWidth >= ${rect.width}`, { what: 'the window size back' });
    await clickText(driver, '.clarify__choice > span:first-of-type', '越南');
    await clickText(driver, '.clarify__choice > span:first-of-type', '墨西哥');
    await clickText(driver, '.clarify__submit', '确定');
    await driver.waitFor('return document.querySelector(".clarify__answered")?.innerText.includes("越南、墨西哥")', {
      what: 'the locked first answer',
    });
    assert.match(await text(driver, '.clarify__progress'), /^已答 1\/3/);
    // The locked question offers no inputs any more.
    assert.equal(await driver.execute('return document.querySelectorAll(".clarify input[type=checkbox]").length'), 0);
    await shotThemes(driver, 'chat-clarify');
    await clickText(driver, '.clarify__choice > span:first-of-type', '标准');
    await clickText(driver, '.clarify__submit', '确定');
    await driver.waitFor('return document.querySelectorAll(".clarify__answered").length === 2', { what: 'the second answer' });
    await type(driver, 'textarea[aria-label="自由回答"]', '排除贸易商');
    await clickText(driver, '.clarify__submit', '确定');
    const reply = await waitReply(driver, before);
    assert.match(reply, /market：越南、墨西哥 \(Recommended\)/);
    assert.match(reply, /depth：标准 \(Recommended\)/);
    assert.match(reply, /note：排除贸易商/);
    assert.equal(await driver.execute('return document.querySelector("section[aria-label=\\"澄清问题\\"]")'), null);
    const locks = (await framesSent()).filter((f) => f.method === 'clarify.lock').map((f) => [f.params.question_id, f.params.answer]);
    assert.deepEqual(locks, [
      ['market', ['越南', '墨西哥 (Recommended)']],
      ['depth', '标准 (Recommended)'],
      ['note', '排除贸易商'],
    ]);
  });

  it('answers a single-question clarification with the recommended choice', async () => {
    const before = await sent('单问澄清：导出格式');
    await find(driver, 'section[aria-label="澄清问题"]');
    assert.equal(await text(driver, '.clarify__title'), '要导出哪种格式？');
    assert.match(await text(driver, '.clarify__choices'), /CSV\s*推荐/);
    await clickText(driver, '.clarify__choice > span:first-of-type', 'CSV');
    await shotThemes(driver, 'chat-clarify-single');
    await clickText(driver, '.clarify__submit', '继续');
    const reply = await waitReply(driver, before);
    assert.match(reply, /CSV \(Recommended\)/);
    const answers = (await framesSent()).filter((f) => f.method === undefined && f.result?.answers);
    assert.deepEqual(answers.map((f) => f.result.answers), [{ answer: 'CSV (Recommended)' }]);
  });

  it('hands the sudo password on without showing or logging it', async () => {
    const before = await sent('sudo 重启发信中继');
    await find(driver, 'form[aria-label="sudo 密码"]');
    await type(driver, 'input[aria-label="sudo 密码"]', SUDO_PASSWORD);
    await shotThemes(driver, 'chat-sudo');
    await click(driver, '.sudo__submit');
    const reply = await waitReply(driver, before);
    assert.equal(reply, '已完成提权并重启发信中继服务。');
    assert.equal((await pageText()).includes(SUDO_PASSWORD), false);
    const values = (await framesSent()).filter((f) => f.method === undefined && f.result && 'value' in f.result);
    assert.deepEqual(values.map((f) => f.result.value), [redacted(SUDO_PASSWORD)]);
  });

  it('hands a secret on; the value never appears in the page', async () => {
    const before = await sent('设置 Hunter 密钥');
    await find(driver, 'form[aria-label="密钥输入"]');
    assert.equal(await text(driver, '.secret__env'), 'HUNTER_API_KEY');
    await type(driver, 'input[aria-label="值（存为 HUNTER_API_KEY）"]', SECRET_VALUE);
    assert.equal(await driver.execute('return document.querySelector(".secret__field").type'), 'password');
    await clickText(driver, '.secret__toggle', '显示');
    assert.equal(await driver.execute('return document.querySelector(".secret__field").type'), 'text');
    await clickText(driver, '.secret__toggle', '隐藏');
    await shotThemes(driver, 'chat-secret');
    await clickText(driver, '.secret__submit', '提交');
    const reply = await waitReply(driver, before);
    assert.equal(reply, `已将密钥保存为 HUNTER_API_KEY（${SECRET_VALUE.length} 个字符，不会在对话中显示）。`);
    const inPage = await driver.execute(
      'return document.documentElement.outerHTML.includes(arguments[0]) || [...document.querySelectorAll("input, textarea")].some((i) => i.value.includes(arguments[0]))',
      [SECRET_VALUE],
    );
    assert.equal(inPage, false);
    assert.equal((await pageText()).includes(SECRET_VALUE), false);
    const values = (await framesSent()).filter((f) => f.method === undefined && f.result && 'value' in f.result);
    assert.deepEqual(values.map((f) => f.result.value), [redacted(SECRET_VALUE)]);
    const log = JSON.stringify(await controller.control('gateway', '/requests'));
    assert.equal(log.includes(SECRET_VALUE) || log.includes(SUDO_PASSWORD), false);
  });

  it('shows a 2,000-delta reply whole and in order', async () => {
    const shown = await asked(BENCH_PROMPT, { timeoutMs: 30_000, what: 'the 2,000-delta reply' });
    const auth = { authorization: `Bearer ${await gatewayBearer(controller)}` };
    const streamed = await storedReply(controller, auth, BENCH_PROMPT);
    assert.equal(Array.from(streamed.replace(/\n/g, '')).length, 2000 * 8);
    // The text holds no Markdown syntax: only the paragraph breaks differ.
    assert.equal(shown.replace(/\s/g, ''), streamed.replace(/\s/g, ''));
    const paragraphs = await driver.execute('return [...document.querySelectorAll(".bubble--agent .md")].pop().querySelectorAll("p").length');
    assert.equal(paragraphs, 50);
  });

  it('resumes the session after a reload with its history', async () => {
    const replies = await agentReplies(driver);
    await driver.refresh();
    await driver.waitFor(MOUNTED, { what: 'the page to mount after the reload' });
    await waitScreen(driver, 'workspace');
    await chatOpen(driver);
    assert.equal(await agentReplies(driver), 0, 'a fresh chat after the reload');
    await click(driver, `button[aria-label="续聊会话：${GREETING}"]`);
    await driver.waitFor('return document.querySelectorAll(".bubble--agent .bubble__body").length > 0', { what: 'the resumed history' });
    // The newest page comes first; scrolling to the top loads the earlier ones.
    await driver.waitFor(
      `const el = document.querySelector(".chat__scroll");
       el.scrollTop = 0;
       return document.querySelector(".chat__notice")?.textContent.trim() === "已加载全部历史";`,
      { what: 'all of the history' },
    );
    assert.equal(await agentReplies(driver), replies);
    const users = await driver.execute('return [...document.querySelectorAll(".bubble--user .bubble__plain")].map((p) => p.textContent)');
    assert.deepEqual(users, prompts);
    const first = await driver.execute('return [...document.querySelector(".bubble--agent .md").querySelectorAll("h3")].map((h) => h.textContent)');
    assert.deepEqual(first, ['线索概况', '建议的下一步']);
    assert.equal((await pageText()).includes(SECRET_VALUE), false);
    // The resumed session carries on.
    const reply = await asked('继续');
    assert.match(reply, /线索概况/);
    await sleep(100);
    await shotThemes(driver, 'chat-resumed');
  });
});
