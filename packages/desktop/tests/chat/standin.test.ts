// The chat store against the stand-in controller's real gateway channel:
// a real WebSocket, the stand-in's scripted agent and its stored sessions.
// Runs when the stand-in is in the tree (or TIRN_STANDIN_CONTROLLER names its folder).

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { useAgentRequests } from '@/chat/agentRequests';
import { createChatSession, type ChatSession } from '@/chat/chatSession';
import { installFake } from '../fakeFramework';

// Vitest runs in packages/desktop.
const folder = process.env.TIRN_STANDIN_CONTROLLER ?? join(process.cwd(), '..', '..', 'tools', 'standins', 'controller');
const main = join(folder, 'main.mjs');
const available = existsSync(main) && existsSync(join(folder, 'node_modules', 'ws'));

interface Ready {
  gatewayUrl: string;
  dataServiceUrl: string;
  token: string;
}

let child: ChildProcess | null = null;
let ready: Ready;

async function control(method: string, path: string, body?: unknown): Promise<unknown> {
  const r = await fetch(`${ready.dataServiceUrl}/__control${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return r.json();
}

async function until(check: () => boolean, what: string, ms = 5000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

/** The agent's reply is complete and contains the word. */
function replied(store: ChatSession, word: string): boolean {
  const last = store.messages.value.at(-1);
  return last?.role === 'assistant' && store.draftingId.value === null && last.content.includes(word);
}

function newStore(): ChatSession {
  const fake = installFake();
  // What the backend's gateway command does: the stored page, passed through.
  fake.onCommand('fetch_session_messages', async (args) => {
    const q = new URLSearchParams({ limit: String(args.limit ?? 500), offset: String(args.offset ?? 0) });
    const r = await fetch(`${String(args.gatewayUrl)}/api/sessions/${String(args.sessionId)}/messages?${q}`, {
      headers: { 'x-ostrel-session-token': String(args.sessionToken) },
    });
    return r.text();
  });
  return createChatSession({
    frames: { request: (cb) => window.setTimeout(cb, 16), cancel: (h) => window.clearTimeout(h) },
    focus: { focused: true },
    notify: async () => undefined,
  });
}

describe.skipIf(!available)('against the stand-in controller', () => {
  beforeAll(async () => {
    child = spawn(process.execPath, [main, '--seed', 'demo', '--gateway-port', '0', '--data-port', '0', '--token', 'chat-test-token'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    ready = await new Promise<Ready>((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('stand-in did not start')), 10_000);
      child?.stdout?.on('data', (d: Buffer) => {
        out += d.toString();
        const nl = out.indexOf('\n');
        if (nl >= 0) {
          clearTimeout(timer);
          resolve(JSON.parse(out.slice(0, nl)) as Ready);
        }
      });
    });
    await control('POST', '/agent', { deltaDelayMs: 0, toolStepMs: 5 });
  }, 15_000);
  afterAll(() => {
    child?.kill('SIGTERM');
  });

  it('streams a reply, answers approvals, clarifications, sudo and secrets, and resumes with history', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const store = newStore();
    const scope = effectScope();
    const requests = scope.run(() => useAgentRequests(store));
    if (!requests) throw new Error('no scope');
    await store.connect(ready.gatewayUrl, ready.token);
    expect(store.state.value).toBe('open');
    await until(() => store.skills.value.length > 0, 'skills');

    const turn = async (text: string) => {
      const before = store.messages.value.length;
      store.send(text);
      await until(
        () => store.messages.value.length > before + 1 && replied(store, '') && !store.isWaiting.value,
        `reply to ${text}`,
      );
    };

    await turn('你好，看看越南市场');
    expect(store.messages.value.at(-1)?.content).toContain('### 线索概况');

    store.send('请帮我导出 A 级线索（审批）');
    await until(() => requests.currentApproval.value !== null, 'approval card');
    expect(requests.currentApproval.value?.command).toContain('tirn leads export');
    await requests.respond('once');
    await until(() => replied(store, '导出完成'), 'export reply');

    store.send('发起前先澄清');
    await until(() => requests.pendingClarify.value !== null, 'clarify card');
    await requests.respondClarify({ questionId: 'market', answer: ['越南'] });
    await requests.respondClarify({ questionId: 'depth', answer: '标准 (Recommended)' });
    await requests.respondClarify({ questionId: 'note', answer: '排除贸易商' });
    expect(requests.pendingClarify.value).toBeNull();
    await until(() => replied(store, '排除贸易商'), 'clarify reply');

    store.send('需要 sudo 重启');
    await until(() => requests.pendingSudo.value !== null, 'sudo card');
    await requests.respondSudo('pw');
    await until(() => replied(store, '重启'), 'sudo reply');

    store.send('配置 api key 密钥');
    await until(() => requests.pendingSecret.value !== null, 'secret card');
    expect(requests.pendingSecret.value?.env_var).toBe('HUNTER_API_KEY');
    await requests.respondSecret('k'.repeat(12));
    await until(() => replied(store, '12 个字符'), 'secret reply');

    await turn('给我今日概览');
    expect(store.messages.value.some((m) => m.embed?.type === 'weekly_overview')).toBe(true);

    const stored = store.currentStoredId.value;
    expect(stored).not.toBeNull();
    await store.newSession();
    expect(store.messages.value).toEqual([]);
    await store.resumeSession(stored as string);
    const contents = store.messages.value.map((m) => m.content);
    expect(contents).toContain('你好，看看越南市场');
    expect(store.messages.value.every((m) => m.role === 'user' || m.role === 'assistant')).toBe(true);

    // a dropped channel comes back on the first rung and resumes the same stored session
    await control('POST', '/ws', { kind: 'drop' });
    await until(() => store.state.value !== 'open', 'drop');
    await until(() => store.state.value === 'open' && store.currentStoredId.value === stored, 'reconnect', 5000);
    await turn('再看看墨西哥');
    expect(store.messages.value.at(-1)?.content).toContain('墨西哥');

    store.disconnect();
    scope.stop();
  }, 30_000);
});
