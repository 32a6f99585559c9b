// Shared by the chat's end-to-end test and the streaming benchmark: logging
// in as a user does, sending a prompt and waiting for its whole reply,
// clicking by visible text, and reading back what the stand-in agent sent.

import { setTimeout as sleep } from 'node:timers/promises';

import { ELEMENT, WAIT_BUDGET_MS, step, stepLeft } from './driver.mjs';
import { DEMO_PASSWORD, DEMO_USER, click, hover, shot, showChat, type } from './shell-support.mjs';

/** The chat's connection line reads "已连接". */
export async function chatOpen(driver, timeoutMs = WAIT_BUDGET_MS) {
  await showChat(driver);
  await driver.waitFor('return document.querySelector(".chat .status-bar")?.innerText.trim() === "已连接"', {
    timeoutMs,
    what: 'the open channel',
  });
}

/** Clicks the first element matching `css` whose visible text is `label`; finding and clicking share `timeoutMs`. */
export function clickText(driver, css, label, { timeoutMs = WAIT_BUDGET_MS } = {}) {
  return step(timeoutMs, async () => {
    while (stepLeft() > 0) {
      const el = await driver.execute(
        'return [...document.querySelectorAll(arguments[0])].find((e) => e.innerText.trim() === arguments[1]) ?? null',
        [css, label],
      );
      if (el && el[ELEMENT]) {
        await driver.request('POST', driver.s(`/element/${el[ELEMENT]}/click`), {});
        return;
      }
      await sleep(100);
    }
    throw new Error(`no ${css} reading "${label}"`);
  });
}

const AGENT_TEXTS = 'return [...document.querySelectorAll(".bubble--agent .bubble__body")].length';

/** The number of agent text bubbles now shown. */
export function agentReplies(driver) {
  return driver.execute(AGENT_TEXTS);
}

/** Types `prompt` into the composer and sends it; resolves with the agent bubble count before. */
export async function sendPrompt(driver, prompt) {
  const before = await agentReplies(driver);
  await type(driver, 'textarea[aria-label="发消息给 Agent"]', prompt);
  await click(driver, 'button[aria-label="发送"]');
  return before;
}

/**
 * Waits until a new agent text bubble after the `before` earlier ones is
 * finished (its copy tools shown, nothing streaming), and returns its text.
 */
export async function waitReply(driver, before, { timeoutMs = 20_000, what = 'the agent reply' } = {}) {
  return driver.waitFor(
    `const all = [...document.querySelectorAll(".bubble--agent")].filter((b) => b.querySelector(".bubble__body"));
     const last = all[all.length - 1];
     if (all.length <= ${Number(before)} || !last.querySelector(".bubble__tools") || document.querySelector(".typing")) return null;
     return last.querySelector(".bubble__body").innerText.trim();`,
    { timeoutMs, what },
  );
}

/** Sends `prompt` and waits for its whole reply text. */
export async function ask(driver, prompt, options) {
  const before = await sendPrompt(driver, prompt);
  return waitReply(driver, before, options);
}

/** Screenshots in the light and then the dark theme, switched through the sidebar; light again after. */
export async function shotThemes(driver, name) {
  await hover(driver, '.chat .status-bar');
  await shot(driver, `${name}-light`);
  await click(driver, '.theme-toggle__btn[aria-label="深色"]');
  await hover(driver, '.chat .status-bar');
  await driver.transitionsOver();
  await shot(driver, `${name}-dark`);
  await click(driver, '.theme-toggle__btn[aria-label="浅色"]');
  await hover(driver, '.chat .status-bar');
  await driver.transitionsOver();
}

/** A bearer token of the stand-in gateway from its password login (gated mode). */
export async function gatewayBearer(controller) {
  const r = await fetch(`${controller.gatewayUrl}/auth/password-login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: DEMO_USER, password: DEMO_PASSWORD, provider: 'local', next: '' }),
    signal: AbortSignal.timeout(5000),
  });
  if (!r.ok) throw new Error(`password login: ${r.status}`);
  const cookie = r.headers.getSetCookie().find((c) => c.startsWith('__Host-ostrel_session_at='));
  return cookie.slice(cookie.indexOf('=') + 1, cookie.indexOf(';'));
}

/** The stored reply that followed `prompt`, as the stand-in agent recorded what it streamed. */
export async function storedReply(controller, auth, prompt) {
  const get = async (path) => {
    const r = await fetch(`${controller.gatewayUrl}${path}`, { headers: auth, signal: AbortSignal.timeout(5000) });
    if (!r.ok) throw new Error(`${path}: ${r.status}`);
    return r.json();
  };
  const { sessions } = await get('/api/sessions?limit=500');
  for (const s of sessions) {
    const { messages } = await get(`/api/sessions/${encodeURIComponent(s.id)}/messages?limit=500`);
    const at = messages.findIndex((m) => m.role === 'user' && m.content === prompt);
    if (at < 0) continue;
    const reply = messages.slice(at + 1).find((m) => m.role === 'assistant');
    if (reply) return reply.content;
  }
  throw new Error(`no stored reply to ${prompt}`);
}
