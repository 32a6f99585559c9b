import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { useAgentRequests } from '@/chat/agentRequests';
import { historyToMessages, parseSkillInvocation, parseStoredHistory, type StoredMessage } from '@/chat/history';
import { CommandFailure } from '../fakeFramework';
import { settle } from './fakeSocket';
import { chatHarness, storedPage, type ChatHarness } from './harness';

let h: ChatHarness;
let scope: ReturnType<typeof effectScope>;

/** A stored session of `count` messages with ids 1..count; pages count back from the newest. */
function serveHistory(count: number, storedId = 's-old') {
  const all = storedPage(1, count);
  h.fake.onCommand('fetch_session_messages', (args) => {
    const limit = Number(args.limit);
    const offset = Number(args.offset);
    const end = Math.max(0, all.length - offset);
    return JSON.stringify({ session_id: storedId, messages: all.slice(Math.max(0, end - limit), end) });
  });
  return all;
}

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ['warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  h = chatHarness();
  h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'idle' }));
  scope = effectScope();
});
afterEach(() => {
  scope.stop();
  vi.useRealTimers();
});

describe('resume', () => {
  it.each([
    [20, true],
    [7, false],
  ])('with %i stored messages shows them; earlier history offered = %s', async (count, older) => {
    serveHistory(count);
    await h.connect('tok', { profile: 'p' });
    await h.store.resumeSession('s-old');
    expect(h.gw.socket.requests('session.resume')[0]?.params).toEqual({ session_id: 's-old', omit_messages: true, profile: 'p' });
    expect(h.fake.callsOf('fetch_session_messages')[0]).toMatchObject({ sessionId: 's-old', limit: 20, offset: 0, profile: 'p', mode: 'loopback', sessionToken: 'tok' });
    expect(h.store.messages.value).toHaveLength(count);
    expect(h.store.messages.value[0]).toMatchObject({ id: '1', content: 'm1', ts: 1_700_000_001_000 });
    expect(h.store.hasOlderHistory.value).toBe(older);
    expect(h.store.currentStoredId.value).toBe('s-old');
  });

  it.each([
    ['no connection', null, '尚未连接到 ostrel serve'],
    ['no session id in the reply', () => h.gw.handle('session.resume', () => ({ status: 'idle' })), 'session.resume 未返回 session_id'],
    ['a failing history command', () => h.fake.onCommand('fetch_session_messages', () => { throw new CommandFailure('GET /api/sessions/s-old/messages failed: 500'); }), 'GET /api/sessions/s-old/messages failed: 500'],
    ['a history of the wrong shape', () => h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 's', messages: [{ id: true, role: 'user' }] })), '会话消息数据结构不匹配: '],
  ])('fails with %s and leaves the store as it was', async (_n, arrange, message) => {
    if (arrange) {
      await h.connect();
      h.store.send('keep me');
      await settle();
      h.gw.event('message.complete', {});
      arrange();
    }
    const before = h.store.messages.value;
    await expect(h.store.resumeSession('s-old')).rejects.toThrow(message);
    expect(h.store.messages.value).toBe(before);
  });

  it('refuses while a reply is under way', async () => {
    serveHistory(3);
    await h.connect();
    h.store.send('x');
    await expect(h.store.resumeSession('s-old')).rejects.toThrow('会话正忙，请等待当前回复完成后再切换会话');
  });

  it('rebuilds the open requests, answers unknown methods and fetches pending approvals redacted', async () => {
    serveHistory(2);
    const secret = `sk-live${'9'.repeat(20)}`;
    h.gw.handle('session.resume', () => ({
      session_id: 'live-r',
      status: 'waiting',
      pending_approval: { request_id: 'apr-1', command: `echo ${secret}` },
      pending_clarify: null,
      open_requests: [
        { id: '31', method: 'sudo', params: {} },
        { id: '32', method: 'teleport', params: {} },
        { id: '', method: 'sudo' },
      ],
    }));
    h.gw.handle('approval.pending', () => ({ approvals: [{ request_id: 'apr-1', command: `echo ${secret}` }, { request_id: 'bad' }, { request_id: 'apr-2', command: 'ls' }] }));
    await h.connect();
    const r = scope.run(() => useAgentRequests(h.store));
    await h.store.resumeSession('s-old');
    expect(r?.pendingApprovals.value.map((a) => [a.request_id, a.command])).toEqual([
      ['apr-1', 'echo [REDACTED]'],
      ['apr-2', 'ls'],
    ]);
    expect(r?.pendingSudo.value?.request_id).toBe('31');
    expect(h.gw.socket.replies()).toEqual([{ jsonrpc: '2.0', id: '32', error: { code: -32601, message: 'method not supported by tirn desktop: teleport' } }]);
    expect(h.store.sessionWaitingInput.value).toBe(false);
    expect(console.warn).toHaveBeenCalledWith('approval.pending 条目缺 command 字段，跳过扇出:', { request_id: 'bad' });
    // the rebuilt sudo request is answered as the server request it was
    await r?.respondSudo('pw');
    expect(h.gw.socket.replies().at(-1)).toEqual({ jsonrpc: '2.0', id: '31', result: { value: 'pw' } });
  });

  it.each([
    ['waiting with nothing to show', 'waiting', undefined, true],
    ['waiting with an open secret request', 'waiting', [{ id: '5', method: 'secret', params: { prompt: 'p', env_var: 'E' } }], false],
    ['running', 'running', undefined, false],
  ])('sessionWaitingInput when %s', async (_n, status, open, waiting) => {
    serveHistory(1);
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status, open_requests: open }));
    await h.connect();
    await h.store.resumeSession('s-old');
    expect(h.store.sessionWaitingInput.value).toBe(waiting);
  });

  it('still succeeds when approval.pending fails', async () => {
    serveHistory(1);
    h.gw.handle('approval.pending', () => {
      throw new Error('no');
    });
    await h.connect();
    await expect(h.store.resumeSession('s-old')).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith('approval.pending 补全失败（快照卡已重建，best-effort 忽略）:', expect.any(Error));
  });
});

describe('older history', () => {
  it('extends the list at the top, keeps live messages below and stops at a short page', async () => {
    serveHistory(45);
    await h.connect();
    await h.store.resumeSession('s-old');
    h.store.send('live prompt');
    await settle();
    h.gw.event('message.delta', { text: 'live reply' });
    h.gw.event('message.complete', {});
    await h.store.loadOlderMessages();
    expect(h.fake.callsOf('fetch_session_messages')[1]).toMatchObject({ limit: 20, offset: 20 });
    expect(h.store.messages.value.map((m) => m.content).slice(0, 2)).toEqual(['m6', 'm7']);
    expect(h.store.messages.value.slice(-2).map((m) => m.content)).toEqual(['live prompt', 'live reply']);
    expect(h.store.hasOlderHistory.value).toBe(true);
    await h.store.loadOlderMessages();
    const contents = h.store.messages.value.map((m) => m.content);
    expect(contents).toHaveLength(47);
    expect(new Set(h.store.messages.value.map((m) => m.id)).size).toBe(47);
    expect(contents[0]).toBe('m1');
    expect(h.store.hasOlderHistory.value).toBe(false);
  });

  it('adds only new messages from an overlapping page and ends paging on a page of known ids', async () => {
    const all = storedPage(1, 60);
    const pages: StoredMessage[][] = [all.slice(40, 60), all.slice(30, 50), all.slice(30, 50)];
    h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 's', messages: pages.shift() }));
    await h.connect();
    await h.store.resumeSession('s-old');
    await h.store.loadOlderMessages();
    expect(h.store.messages.value.map((m) => m.id)).toEqual(all.slice(30, 60).map((m) => String(m.id)));
    expect(h.store.hasOlderHistory.value).toBe(true);
    await h.store.loadOlderMessages();
    expect(h.store.messages.value).toHaveLength(30);
    expect(h.store.hasOlderHistory.value).toBe(false);
  });

  it('stops at 500 stored messages and says the history is truncated', async () => {
    serveHistory(600);
    await h.connect();
    await h.store.resumeSession('s-old');
    let pages = 0;
    while (h.store.hasOlderHistory.value && pages < 40) {
      await h.store.loadOlderMessages();
      pages += 1;
    }
    expect(pages).toBe(24);
    expect(h.store.messages.value).toHaveLength(500);
    expect(h.store.historyTruncated.value).toBe(true);
  });

  it('drops a page that arrives after the user switched sessions', async () => {
    serveHistory(40);
    await h.connect();
    await h.store.resumeSession('s-old');
    let release!: () => void;
    h.fake.onCommand('fetch_session_messages', (args) => {
      if (args.sessionId === 's-old') return new Promise<string>((r) => (release = () => r(JSON.stringify({ session_id: 's-old', messages: storedPage(100, 119) }))));
      return JSON.stringify({ session_id: 's-new', messages: storedPage(200, 202) });
    });
    const older = h.store.loadOlderMessages();
    await settle();
    await h.store.resumeSession('s-new');
    release();
    await older;
    expect(h.store.messages.value.map((m) => m.id)).toEqual(['200', '201', '202']);
    expect(h.store.loadingOlder.value).toBe(false);
  });

  it('marks a failed page and retries on the next call', async () => {
    serveHistory(40);
    await h.connect();
    await h.store.resumeSession('s-old');
    h.fake.onCommand('fetch_session_messages', () => {
      throw new CommandFailure('boom');
    });
    await h.store.loadOlderMessages();
    expect(h.store.historyLoadFailed.value).toBe(true);
    expect(h.store.hasOlderHistory.value).toBe(true);
    serveHistory(40);
    await h.store.loadOlderMessages();
    expect(h.store.historyLoadFailed.value).toBe(false);
    expect(h.store.messages.value).toHaveLength(40);
  });
});

describe('stored messages', () => {
  const skillText = (name: string, instruction: string) =>
    `[IMPORTANT: The user has invoked the "${name}" skill, indicating they want you to follow its instructions. The full skill content is loaded below.]\n\n# ${name}\n...${instruction ? `\n\nThe user has provided the following instruction alongside the skill invocation: ${instruction}` : ''}\n\n[Runtime note: skill loaded]`;

  it.each([
    [skillText('/weekly-report', '  本周重点  '), { label: '/weekly-report', slug: 'weekly-report', instruction: '本周重点' }],
    [skillText('lead-scan', ''), { label: '/lead-scan', slug: 'lead-scan', instruction: '' }],
    ['[IMPORTANT: The user has invoked the "x" skill bundle, with more', { label: '/x', slug: 'x', instruction: '' }],
    ['[IMPORTANT: The user has invoked the "" skill', null],
    ['[IMPORTANT: The user has invoked the "open', null],
    ['[IMPORTANT: The user has invoked the "x" skill without the marker', null],
    ['hello', null],
  ])('parseSkillInvocation %#', (text, expected) => {
    expect(parseSkillInvocation(text)).toEqual(expected);
  });

  it('hides embed prompts and their replies, skips other roles and restores skills', () => {
    const stored: StoredMessage[] = [
      { id: 1, role: 'user', content: '请运行 shell 命令 tirn embed weekly_overview --json 并展示' },
      { id: 2, role: 'assistant', content: 'hidden reply' },
      { id: 3, role: 'tool', content: '{}' },
      { id: 4, role: 'user', content: '请运行 shell 命令 tirn embed task_leads --task-id t1 --json' },
      { id: 5, role: 'assistant', content: 'also hidden' },
      { id: 'u6', role: 'user', content: skillText('/weekly-report', '本周') },
      { id: 7, role: 'assistant', content: null, timestamp: 1.5 },
    ];
    expect(historyToMessages(stored, 9_000)).toEqual([
      { id: 'u6', role: 'user', content: '/weekly-report 本周', ts: 9_000, skill: { name: 'weekly-report', prompt: '本周', expanded: '' } },
      { id: '7', role: 'assistant', content: '', ts: 1500 },
    ]);
  });

  it.each([
    ['{', false],
    [JSON.stringify({ session_id: 's', messages: [{ id: 1, role: 'user', extra: 1 }] }), true],
    [JSON.stringify({ session_id: 's', messages: [{ id: 1, role: 'user', timestamp: 'yesterday' }] }), false],
    [JSON.stringify({ messages: [] }), false],
  ])('parseStoredHistory %s ok = %s', (body, ok) => {
    expect(parseStoredHistory(body).ok).toBe(ok);
  });
});
