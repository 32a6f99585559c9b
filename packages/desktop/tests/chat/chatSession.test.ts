import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RECONNECT_DELAYS_MS, type ToolProgress } from '@/chat/chatSession';
import { CommandFailure } from '../fakeFramework';
import { settle } from './fakeSocket';
import { chatHarness, GATEWAY, type ChatHarness } from './harness';

let h: ChatHarness;

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ['warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  h = chatHarness();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('connect', () => {
  it('opens the channel with the session token, creates a session and loads the skills', async () => {
    h.gw.handle('commands.catalog', () => ({
      pairs: [['/b', 'B skill'], ['a', 'A skill'], ['/n', 5], 'junk', ['/orphan-desc', 'x']],
      skills: { '/b': {}, a: {}, '/n': {}, missing: {} },
    }));
    await h.connect('tok en', { profile: 'p1' });
    expect(h.gw.socket.url).toBe('ws://127.0.0.1:9720/api/ws?token=tok+en');
    expect(h.gw.socket.requests('session.create')[0]?.params).toEqual({ profile: 'p1' });
    expect(h.store.state.value).toBe('open');
    expect(h.store.currentStoredId.value).toBe('stored-1');
    expect(h.store.getApiAuth()).toEqual({ gatewayUrl: GATEWAY, token: 'tok en', mode: 'loopback', profile: 'p1' });
    expect(h.store.skills.value).toEqual([
      { key: 'a', slug: 'a', description: 'A skill' },
      { key: '/b', slug: 'b', description: 'B skill' },
      { key: '/n', slug: 'n', description: '' },
    ]);
  });

  it('mints a fresh ticket in gated mode and never puts the access token in the URL', async () => {
    let minted = 0;
    h.fake.onCommand('mint_ws_ticket', () => ({ ticket: `tk${++minted}` }));
    await h.connect('access-secret', { mode: 'gated' });
    expect(h.fake.callsOf('mint_ws_ticket')).toEqual([{ gatewayUrl: GATEWAY, accessToken: 'access-secret' }]);
    expect(h.gw.socket.url).toBe('ws://127.0.0.1:9720/api/ws?ticket=tk1');
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.gw.socket.url).toBe('ws://127.0.0.1:9720/api/ws?ticket=tk2');
  });

  it.each([
    ['a refused ticket', 'gated', () => h.fake.onCommand('mint_ws_ticket', () => { throw new CommandFailure('invalid token'); }), 'ws-ticket mint 失败（gated 登录态失效？）: invalid token'],
    ['a session without id', 'loopback', () => h.gw.handle('session.create', () => ({})), 'session.create 未返回 session_id'],
  ] as const)('fails on %s and keeps no connection record', async (_name, mode, arrange, message) => {
    arrange();
    await expect(h.store.connect(GATEWAY, 't', { mode })).rejects.toThrow(message);
    expect(h.store.getApiAuth()).toBeNull();
  });

  it('does not reuse a channel that opened without a session for a connect to another address', async () => {
    h.gw.handle('session.create', () => {
      throw new Error('no profile');
    });
    await expect(h.store.connect(GATEWAY, 't')).rejects.toThrow('no profile');
    expect(h.store.state.value).toBe('closed');
    h.gw.handle('session.create', () => ({ session_id: 'live-x', stored_session_id: null }));
    await h.store.connect('http://10.0.0.9:9720', 't2');
    expect(h.gw.socket.url).toBe('ws://10.0.0.9:9720/api/ws?token=t2');
    expect(h.store.state.value).toBe('open');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.gw.factory.sockets).toHaveLength(2);
  });

  it('rejects an address that is not a URL', async () => {
    await expect(h.store.connect('not a url', 't')).rejects.toThrow();
  });
});

describe('reconnect ladder', () => {
  it('climbs 1, 2, 5, 10 and then 30 s per failed attempt and resumes the stored session once back', async () => {
    h.gw.handle('session.resume', (p) => ({ session_id: 'live-resumed', status: 'idle', echo: p }));
    h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 'stored-1', messages: [] }));
    await h.connect();
    h.gw.refuseConnect = true;
    h.gw.socket.drop();
    const created = () => h.gw.factory.sockets.length;
    const delays = [...RECONNECT_DELAYS_MS, 30_000];
    for (const delay of delays) {
      const before = created();
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(created()).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(created()).toBe(before + 1);
    }
    h.gw.refuseConnect = false;
    await vi.advanceTimersByTimeAsync(30_000);
    await settle();
    expect(h.store.state.value).toBe('open');
    expect(h.gw.socket.requests('session.resume')[0]?.params).toEqual({ session_id: 'stored-1', omit_messages: true });
    expect(h.store.currentStoredId.value).toBe('stored-1');
    // the counter is back at the first rung
    h.gw.socket.drop();
    const before = created();
    await vi.advanceTimersByTimeAsync(1000);
    expect(created()).toBe(before + 1);
  });

  it('keeps climbing when the channel opens but the session cannot be created', async () => {
    await h.connect();
    h.gw.handle('session.create', () => {
      throw new Error('gateway busy');
    });
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.gw.factory.sockets).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.gw.factory.sockets).toHaveLength(3);
  });

  it('does not reconnect after disconnect', async () => {
    await h.connect();
    h.store.disconnect();
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.gw.factory.sockets).toHaveLength(1);
    expect(h.store.state.value).toBe('closed');
  });
});

describe('sign-out and switching connection', () => {
  it.each([
    ['disconnect', async () => h.store.disconnect()],
    ['connect to another gateway', async () => h.store.connect('http://10.0.0.2:9720', 'other')],
    ['connect with another token', async () => h.store.connect(GATEWAY, 'other')],
  ])('%s forgets the old messages, requests and queue', async (_name, act) => {
    await h.connect();
    h.store.send('hello');
    h.gw.serverRequest(5, 'sudo', {});
    let cleared = 0;
    h.store.onRequestsCleared(() => (cleared += 1));
    h.gw.socket.drop();
    h.store.send('queued while down');
    expect(h.store.queuedPrompts.value).toHaveLength(1);
    await act();
    await settle();
    expect(cleared).toBe(1);
    expect(h.store.messages.value).toEqual([]);
    expect(h.store.queuedPrompts.value).toEqual([]);
    expect(h.gw.allRequests('prompt.submit').map((f) => f.params?.text)).toEqual(['hello']);
  });

  it('closes the old channel before opening the new one and schedules no reconnect for it', async () => {
    await h.connect();
    const old = h.gw.socket;
    await h.store.connect('http://10.0.0.2:9720', 'other');
    expect(old.closeCalls).toBe(1);
    expect(h.gw.socket.url).toBe('ws://10.0.0.2:9720/api/ws?token=other');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.gw.factory.sockets).toHaveLength(2);
  });
});

describe('offline queue', () => {
  it('shows a prompt typed while closed at once and sends it on the new session, without a typing indicator', async () => {
    h.store.send('早上好');
    expect(h.store.messages.value.map((m) => m.content)).toEqual(['早上好']);
    expect(h.store.isWaiting.value).toBe(false);
    await h.connect();
    const [submit] = h.gw.socket.requests('prompt.submit');
    expect(submit?.params).toEqual({ session_id: 'live-1', text: '早上好' });
    const order = h.gw.socket.sent.map((f) => f.method);
    expect(order.indexOf('prompt.submit')).toBeGreaterThan(order.indexOf('session.create'));
    expect(h.store.isWaiting.value).toBe(false);
  });

  it('keeps a prompt typed before the first session exists and sends it once the session is created', async () => {
    h.gw.handlers.delete('session.create');
    const p = h.store.connect(GATEWAY, 'tok');
    await settle();
    const socket = h.gw.socket;
    expect(h.store.state.value).toBe('open');
    h.store.send('too early');
    expect(socket.requests('prompt.submit')).toEqual([]);
    const create = socket.requests('session.create')[0];
    socket.receive({ id: create?.id, result: { session_id: 'live-late', stored_session_id: null } });
    await p;
    await settle();
    expect(socket.requests('prompt.submit').map((f) => f.params)).toEqual([{ session_id: 'live-late', text: 'too early' }]);
  });

  it('sends queued prompts after a reconnect to the resumed session, not the throw-away one', async () => {
    h.gw.handle('session.resume', () => ({ session_id: 'live-resumed', status: 'idle' }));
    h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 'stored-1', messages: [] }));
    await h.connect();
    h.gw.socket.drop();
    h.store.send('while away');
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(h.gw.socket.requests('prompt.submit').map((f) => f.params)).toEqual([{ session_id: 'live-resumed', text: 'while away' }]);
    // the prompt's message stays shown below the restored history
    expect(h.store.messages.value.map((m) => m.content)).toEqual(['while away']);
  });

  it('queues a prompt typed after the channel reopened but before the new session exists', async () => {
    h.gw.handle('session.resume', () => ({ session_id: 'live-resumed', status: 'idle' }));
    h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 'stored-1', messages: [] }));
    await h.connect();
    h.gw.socket.drop();
    h.gw.handlers.delete('session.create');
    await vi.advanceTimersByTimeAsync(1000);
    const socket = h.gw.socket;
    expect(h.store.state.value).toBe('open');
    h.store.send('in the gap');
    expect(socket.requests('prompt.submit')).toEqual([]);
    socket.receive({ id: socket.requests('session.create')[0]?.id, result: { session_id: 'live-2', stored_session_id: 'stored-2' } });
    await settle(30);
    expect(socket.requests('prompt.submit').map((f) => f.params)).toEqual([{ session_id: 'live-resumed', text: 'in the gap' }]);
  });

  it('puts the failed text and those after it back in front, in order', async () => {
    h.store.send('one');
    h.store.send('two');
    h.store.send('three');
    let calls = 0;
    h.gw.handle('prompt.submit', () => {
      calls += 1;
      if (calls === 2) throw new Error('busy');
      return {};
    });
    await h.connect();
    await settle(30);
    // The second waits for the first one's reply.
    expect(calls).toBe(1);
    h.gw.event('message.complete', { text: 'a' });
    await settle(30);
    expect(h.store.queuedPrompts.value.map((q) => q.text)).toEqual(['two', 'three']);
    expect(console.error).toHaveBeenCalledWith('offline queue flush failed:', expect.any(Error));
    // The sent one is no longer marked waiting; the kept ones still are, none failed.
    expect(h.store.messages.value.filter((m) => m.role === 'user').map((m) => [m.content, m.status])).toEqual([
      ['one', undefined],
      ['two', 'queued'],
      ['three', 'queued'],
    ]);
  });
});

describe('prompts and streaming', () => {
  it('marks a failed prompt and ends the wait', async () => {
    h.gw.handle('prompt.submit', () => {
      throw new Error('session is busy');
    });
    await h.connect();
    h.store.send('hi');
    expect(h.store.isWaiting.value).toBe(true);
    await settle();
    expect(h.store.isWaiting.value).toBe(false);
    expect(h.store.messages.value[0]?.status).toBe('error');
  });

  it('applies streamed text once per frame and flushes the rest on completion', async () => {
    await h.connect();
    h.store.send('tell me');
    h.gw.event('message.delta', { text: 'Hel' });
    expect(h.store.isWaiting.value).toBe(false);
    const draft = h.store.draftingId.value;
    expect(draft).not.toBeNull();
    for (const piece of ['lo', ', ', 'wor']) h.gw.event('message.delta', { text: piece });
    expect(h.store.messages.value.at(-1)?.content).toBe('Hel');
    h.frames.run();
    expect(h.store.messages.value.at(-1)?.content).toBe('Hello, wor');
    h.gw.event('message.delta', { text: 'ld' });
    h.gw.event('message.complete', {});
    expect(h.store.messages.value.at(-1)).toMatchObject({ id: draft, role: 'assistant', content: 'Hello, world' });
    expect(h.store.draftingId.value).toBeNull();
    expect(h.frames.queued.size).toBe(0);
  });

  it.each([
    ['focused', true, 'answer', null],
    ['unfocused', false, 'x'.repeat(150), 'x'.repeat(100)],
  ])('notifies a completed reply only when %s is false', async (_n, focused, reply, body) => {
    await h.connect();
    h.focus.focused = focused;
    h.gw.event('message.delta', { text: reply });
    h.gw.event('message.complete', {});
    if (body === null) expect(h.notify).not.toHaveBeenCalled();
    else expect(h.notify).toHaveBeenCalledWith('Agent 回复完成', body);
  });

  it('drops the text of an interrupted turn and still notifies its completion', async () => {
    await h.connect();
    h.gw.handle('session.interrupt', () => ({}));
    h.store.send('long task');
    h.gw.event('message.delta', { text: 'partial' });
    h.gw.event('message.delta', { text: ' more' });
    h.store.interruptTurn();
    expect(h.store.messages.value.at(-1)?.content).toBe('partial more');
    expect(h.store.draftingId.value).toBeNull();
    h.gw.event('message.delta', { text: 'late' });
    h.frames.run();
    expect(h.store.messages.value.map((m) => m.content)).toEqual(['long task', 'partial more']);
    await settle();
    expect(h.gw.socket.requests('session.interrupt')[0]?.params).toEqual({ session_id: 'live-1' });
    h.focus.focused = false;
    h.gw.event('message.complete', {});
    expect(h.notify).toHaveBeenCalledWith('Agent 回复完成', '回复完成');
  });

  it('keeps the part of a reply whose channel dropped, and shows the agent at work', async () => {
    await h.connect();
    h.store.send('q');
    h.gw.event('message.delta', { text: 'a' });
    h.gw.event('message.delta', { text: 'b' });
    h.gw.socket.drop();
    expect(h.store.messages.value.map((m) => m.content)).toEqual(['q', 'ab']);
    expect(h.store.draftingId.value).toBeNull();
    expect(h.store.isWaiting.value).toBe(true);
    // A stop ends the wait for it.
    h.store.interruptTurn();
    expect(h.store.isWaiting.value).toBe(false);
  });
});

describe('tool progress and result cards', () => {
  it('turns stalled after 15 s without activity and running again on progress', async () => {
    await h.connect();
    const seen: (ToolProgress | null)[] = [];
    h.store.onToolProgress((p) => seen.push(p));
    h.gw.event('tool.start', { name: 'terminal', args: { command: 'tirn leads crawl' } });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(seen.at(-1)?.phase).toBe('running');
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen.at(-1)).toEqual({ name: 'terminal', command: 'tirn leads crawl', phase: 'stalled' });
    expect(h.store.stallElapsedSec.value).toBe(16);
    h.gw.event('tool.progress', {});
    expect(seen.at(-1)?.phase).toBe('running');
    h.gw.event('tool.complete', { args: { command: 'tirn leads crawl' }, result: {} });
    expect(seen.at(-1)).toBeNull();
    expect(h.store.stallElapsedSec.value).toBe(0);
  });

  it('withdraws a progress raised by an approval alone on the next reset', async () => {
    await h.connect();
    const seen: (ToolProgress | null)[] = [];
    h.store.onToolProgress((p) => seen.push(p));
    h.gw.event('approval.request', { request_id: 'a1', command: 'rm -rf /tmp/x' });
    expect(seen.at(-1)).toEqual({ name: 'terminal', command: 'rm -rf /tmp/x', phase: 'awaiting-approval' });
    h.gw.event('tool.complete', { args: { command: 'rm -rf /tmp/x' }, result: {} });
    expect(seen.at(-1)).toBeNull();
  });

  const envelope = { type: 'weekly_overview', generated_at: '2026-03-07T09:00:00Z', data: { leads: {} } };
  it.each([
    ['envelope inside stdout text', 'tirn embed weekly_overview --json', JSON.stringify({ stdout: JSON.stringify(envelope), exit_code: 0 }), true],
    ['envelope inside output', 'tirn embed weekly_overview', { output: envelope }, true],
    ['other command', 'tirn leads stats --json', { stdout: JSON.stringify(envelope) }, false],
    ['unparsable stdout', 'tirn embed x', { stdout: '{oops' }, false],
    ['data null', 'tirn embed x', { ...envelope, data: null }, false],
  ])('%s: card added = %s', async (_n, command, result, added) => {
    await h.connect();
    h.gw.event('tool.complete', { args: { command }, result });
    const cards = h.store.messages.value.filter((m) => m.embed);
    expect(cards).toHaveLength(added ? 1 : 0);
    if (added) expect(cards[0]).toMatchObject({ role: 'assistant', content: '', embed: envelope, id: expect.stringMatching(/^embed-/) });
  });
});

describe('skill chain', () => {
  it('sends the expanded text and shows the short form', async () => {
    h.gw.handle('command.dispatch', (p) => ({ type: 'skill', message: `EXPANDED ${String(p.name)}`, display: '/weekly-report 本周', name: '/weekly-report' }));
    await h.connect();
    await h.store.sendSkillMessage('weekly-report', '本周');
    expect(h.store.messages.value.at(-1)).toMatchObject({
      role: 'user',
      content: '/weekly-report 本周',
      skill: { name: '/weekly-report', prompt: '本周', expanded: 'EXPANDED weekly-report' },
    });
    expect(h.gw.socket.requests('prompt.submit').at(-1)?.params).toEqual({ session_id: 'live-1', text: 'EXPANDED weekly-report' });
  });

  it('fails a wrong dispatch reply, shows nothing and reloads the catalogue', async () => {
    h.gw.handle('command.dispatch', () => ({ type: 'unknown', message: '' }));
    await h.connect();
    const before = h.gw.socket.requests('commands.catalog').length;
    await expect(h.store.sendSkillMessage('nope', '')).rejects.toThrow('command.dispatch 返回异常（type=unknown），消息未发送');
    expect(h.store.messages.value).toEqual([]);
    expect(h.store.isWaiting.value).toBe(false);
    expect(h.gw.socket.requests('commands.catalog').length).toBe(before + 1);
  });

  it('refuses while not connected', async () => {
    await expect(h.store.sendSkillMessage('a', '')).rejects.toThrow('尚未连接到 ostrel serve');
  });
});

describe('sessions', () => {
  it('replaces the live session and closes the old one', async () => {
    await h.connect();
    h.store.send('old');
    await settle();
    h.gw.event('message.complete', {});
    await h.store.newSession();
    await settle();
    expect(h.store.messages.value).toEqual([]);
    expect(h.store.currentStoredId.value).toBe('stored-2');
    expect(h.gw.socket.requests('session.close')[0]?.params).toEqual({ session_id: 'live-1' });
  });

  it.each([
    ['not connected', false, '尚未连接到 ostrel serve'],
    ['a reply under way', true, '会话正忙，请等待当前回复完成后再新建对话'],
  ])('refuses a new session with %s', async (_n, connected, message) => {
    if (connected) {
      await h.connect();
      h.store.send('x');
    }
    await expect(h.store.newSession()).rejects.toThrow(message);
  });
});
