// What the chat store does when things go wrong: a drop mid-reply, prompts
// typed offline, an expired login, a stopped reply, a new session's first reply.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandFailure } from '../fakeFramework';
import { settle } from './fakeSocket';
import { NotConnectedError } from '@/chat/chatSession';
import { chatHarness, GATEWAY, type ChatHarness } from './harness';

let h: ChatHarness;
const WHOLE = '| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nx()\n```';

/** The stored session `stored-1` holds the prompt and, once complete, the whole reply. */
function storedSession(messages: () => { id: number; role: string; content: string }[]) {
  h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 'stored-1', messages: messages() }));
}

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ['warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  h = chatHarness();
});
afterEach(() => {
  vi.useRealTimers();
});

const shown = () => h.store.messages.value.map((m) => [m.role, m.content]);

describe('a drop mid-reply', () => {
  let completed = false;
  beforeEach(async () => {
    completed = false;
    storedSession(() => [
      { id: 1, role: 'user', content: 'q' },
      ...(completed ? [{ id: 2, role: 'assistant', content: WHOLE }] : []),
    ]);
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: completed ? 'idle' : 'running' }));
    await h.connect();
    h.store.send('q');
    await settle();
    h.gw.event('message.delta', { text: WHOLE.slice(0, 10) });
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(h.store.state.value).toBe('open');
  });

  it('shows the rest of the reply only once complete, as the completion text', async () => {
    expect(shown()).toEqual([['user', 'q']]);
    expect(h.store.isWaiting.value).toBe(true);
    h.gw.event('message.delta', { text: WHOLE.slice(10) });
    h.frames.run();
    expect(shown()).toEqual([['user', 'q']]);
    completed = true;
    h.gw.event('message.complete', { text: WHOLE });
    await settle();
    expect(shown()).toEqual([['user', 'q'], ['assistant', WHOLE]]);
    expect(h.store.isWaiting.value).toBe(false);
  });

  it('takes the stored history when the completion has no text', async () => {
    h.gw.event('message.delta', { text: WHOLE.slice(10) });
    completed = true;
    h.gw.event('message.complete', {});
    await settle();
    expect(shown()).toEqual([['user', 'q'], ['assistant', WHOLE]]);
  });
});

describe('a turn that completes while the reconnect resumes', () => {
  it('is not waited for, and its reply comes from the history fetched again', async () => {
    let stored = false;
    let fetches = 0;
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'running' }));
    h.fake.onCommand('fetch_session_messages', () => {
      fetches += 1;
      // The completion overtakes the first history page, which predates the reply.
      if (fetches === 1) h.gw.event('message.complete', {});
      const messages = [{ id: 1, role: 'user', content: 'q' }, ...(stored ? [{ id: 2, role: 'assistant', content: WHOLE }] : [])];
      stored = true;
      return JSON.stringify({ session_id: 'stored-1', messages });
    });
    await h.connect();
    h.store.send('q');
    await settle();
    h.gw.event('message.delta', { text: 'part' });
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(1000);
    await settle(20);
    expect(h.store.isWaiting.value).toBe(false);
    expect(shown()).toEqual([['user', 'q'], ['assistant', WHOLE]]);
  });
});

describe('the completion text', () => {
  it.each([
    ['replaces a reply that came in part', ['he'], { text: 'hello' }, 'hello'],
    ['is the reply when no delta came', [], { text: 'hello' }, 'hello'],
    ['leaves the streamed reply when absent', ['he', 'llo'], {}, 'hello'],
  ])('%s', async (_name, deltas, complete, content) => {
    await h.connect();
    h.store.send('q');
    for (const text of deltas) h.gw.event('message.delta', { text });
    h.gw.event('message.complete', complete);
    expect(shown()).toEqual([['user', 'q'], ['assistant', content]]);
  });

  it('does not bring back a stopped reply', async () => {
    await h.connect();
    h.store.send('q');
    h.gw.event('message.delta', { text: 'he' });
    h.store.interruptTurn();
    h.gw.event('message.complete', { text: 'hello' });
    expect(h.store.messages.value.at(-1)).toMatchObject({ content: 'he', stopped: true });
  });
});

describe('prompts typed offline', () => {
  it('can be typed once a session exists, are marked waiting and go out in order', async () => {
    expect(h.store.canCompose.value).toBe(false);
    storedSession(() => []);
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'idle' }));
    await h.connect();
    h.gw.refuseConnect = true;
    h.gw.socket.drop();
    expect(h.store.canCompose.value).toBe(true);
    h.store.send('one');
    h.store.send('two');
    expect(h.store.messages.value.map((m) => m.status)).toEqual(['queued', 'queued']);
    h.gw.refuseConnect = false;
    await vi.advanceTimersByTimeAsync(1000);
    await settle(20);
    // One turn at a time: the second goes once the first one's reply is complete.
    expect(h.gw.socket.requests('prompt.submit').map((r) => r.params?.text)).toEqual(['one']);
    h.gw.event('message.complete', { text: 'a' });
    await settle(20);
    expect(h.gw.socket.requests('prompt.submit').map((r) => r.params?.text)).toEqual(['one', 'two']);
    expect(h.store.messages.value.filter((m) => m.role === 'user').map((m) => m.status)).toEqual([undefined, undefined]);
    h.store.disconnect();
    expect(h.store.canCompose.value).toBe(false);
    expect(h.store.queuedPrompts.value).toEqual([]);
  });
});

describe('an expired login', () => {
  it('stops the ladder at a refused ticket and says when it tries next before that', async () => {
    let refuse = false;
    h.fake.onCommand('mint_ws_ticket', () => {
      if (refuse) throw new CommandFailure('ws-ticket failed: HTTP 401 Unauthorized');
      return { ticket: 't' };
    });
    await h.connect('tok', { mode: 'gated' });
    h.gw.refuseConnect = true;
    h.gw.socket.drop();
    expect(h.store.reconnectAt.value).toBe(Date.now() + 1000);
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(h.store.reconnectAt.value).toBe(Date.now() + 2000);
    refuse = true;
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(h.store.loginExpired.value).toBe(true);
    expect(h.store.reconnectAt.value).toBeNull();
    expect(h.store.canCompose.value).toBe(false);
    const mints = h.fake.callsOf('mint_ws_ticket').length;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.fake.callsOf('mint_ws_ticket')).toHaveLength(mints);
  });

  it("says the data side's expired login too, and a reconnected channel does not end it", async () => {
    await h.connect();
    h.loginExpiry.expire('data');
    expect([h.store.loginExpired.value, h.store.canCompose.value]).toEqual([true, false]);
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(h.store.state.value).toBe('open');
    expect([h.store.loginExpired.value, h.store.canCompose.value]).toEqual([true, false]);
  });

  it('keeps climbing on other ticket failures', async () => {
    let fail = false;
    h.fake.onCommand('mint_ws_ticket', () => {
      if (fail) throw new CommandFailure('ws-ticket request failed: Couldn\'t connect to server');
      return { ticket: 't' };
    });
    await h.connect('tok', { mode: 'gated' });
    fail = true;
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(1000 + 2000);
    expect(h.store.loginExpired.value).toBe(false);
    expect(h.fake.callsOf('mint_ws_ticket')).toHaveLength(3);
  });
});

describe("the local tool's new session token", () => {
  const serveState = (token: string) => ({ token, bindHost: '127.0.0.1', ostrelPort: 9720, dataPort: 9721, profile: 'tirn-agent' });
  let serveToken = 'tok';
  beforeEach(() => {
    serveToken = 'tok';
    h.fake.onCommand('load_serve_state', () => serveState(serveToken));
    h.fake.onCommand('save_onboard_pairing', () => null);
    h.fake.onCommand('probe_gateway', () => ({ reachable: true, authRequired: false, status: 'ok' }));
    h.fake.onCommand('fetch_sessions', (a) => {
      if (a.sessionToken !== h.gw.acceptToken) throw new CommandFailure('ostrel /api/sessions failed: HTTP 401 Unauthorized');
      return JSON.stringify({ sessions: [], total: 0 });
    });
    h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 'stored-1', messages: [{ id: 1, role: 'user', content: 'q' }] }));
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'idle' }));
  });

  async function restartTool(newToken: string, written: string) {
    await h.connect('tok', { profile: 'tirn-agent' });
    h.store.send('q');
    h.gw.event('message.complete', { text: 'a' });
    h.gw.acceptToken = newToken;
    serveToken = written;
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(1000);
    await settle(20);
  }

  it('is read from the serve state before the reconnect, which resumes the conversation with it', async () => {
    await restartTool('tok-2', 'tok-2');
    expect(h.store.state.value).toBe('open');
    expect(new URL(h.gw.socket.url).searchParams.get('token')).toBe('tok-2');
    expect(h.store.getApiAuth()).toMatchObject({ token: 'tok-2', mode: 'loopback' });
    expect(h.gw.socket.requests('session.resume').map((r) => r.params?.session_id)).toEqual(['stored-1']);
    expect(shown()).toEqual([['user', 'q']]);
    expect(h.fake.callsOf('fetch_session_messages').at(-1)).toMatchObject({ sessionToken: 'tok-2' });
    // The next start restores with it.
    expect(h.fake.callsOf('save_onboard_pairing')).toEqual([
      { gatewayUrl: GATEWAY, sessionToken: 'tok-2', profile: 'tirn-agent' },
    ]);
    expect(h.store.loginExpired.value).toBe(false);
  });

  it('counts the login as expired when the token the serve state holds is refused too while the gateway answers', async () => {
    await restartTool('tok-2', 'tok');
    expect(h.store.loginExpired.value).toBe(true);
    expect(h.store.reconnectAt.value).toBeNull();
    const sockets = h.gw.factory.sockets.length;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.gw.factory.sockets).toHaveLength(sockets);
  });

  it('keeps climbing the ladder while the gateway does not answer', async () => {
    h.fake.onCommand('probe_gateway', () => ({ reachable: false, authRequired: false, status: 'down' }));
    await restartTool('tok-2', 'tok');
    expect(h.store.loginExpired.value).toBe(false);
    expect(h.store.reconnectAt.value).toBe(Date.now() + 2000);
    serveToken = 'tok-2';
    await vi.advanceTimersByTimeAsync(2000);
    await settle(20);
    expect(h.store.state.value).toBe('open');
  });

  it.each([
    ['another gateway', { ...serveState('other'), ostrelPort: 9999 }],
    ['no serve state', null],
  ])('is not taken from %s', async (_name, state) => {
    h.fake.onCommand('load_serve_state', () => state);
    await h.connect('tok', { profile: 'tirn-agent' });
    expect(await h.store.refreshLocalToken()).toBe(false);
    expect(h.store.getApiAuth()?.token).toBe('tok');
  });

  it('is not read on the gated road', async () => {
    h.fake.onCommand('mint_ws_ticket', () => ({ ticket: 't' }));
    serveToken = 'tok-2';
    await h.connect('tok', { mode: 'gated' });
    expect(await h.store.refreshLocalToken()).toBe(false);
    expect(h.fake.callsOf('load_serve_state')).toEqual([]);
  });
});

describe('a stopped reply', () => {
  it.each([
    ['with text', ['part'], { content: 'part', stopped: true }],
    ['before any text', [], { role: 'assistant', content: '', stopped: true }],
  ])('leaves a marker %s', async (_name, deltas, last) => {
    await h.connect();
    h.store.send('q');
    for (const text of deltas) h.gw.event('message.delta', { text });
    h.store.interruptTurn();
    expect(h.store.messages.value).toHaveLength(2);
    expect(h.store.messages.value.at(-1)).toMatchObject(last);
  });

  it('leaves none when nothing was under way', async () => {
    await h.connect();
    h.store.interruptTurn();
    expect(h.store.messages.value).toEqual([]);
  });
});

describe('the session list', () => {
  it('changes at a new session\'s first completed reply only', async () => {
    await h.connect();
    for (let i = 0; i < 2; i += 1) {
      h.store.send('q');
      h.gw.event('message.complete', { text: 'a' });
    }
    expect(h.store.sessionsChanged.value).toBe(1);
    await h.store.newSession();
    h.store.send('q');
    h.gw.event('message.complete', { text: 'a' });
    expect(h.store.sessionsChanged.value).toBe(2);
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'idle' }));
    h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 's', messages: [] }));
    await h.store.resumeSession('s');
    h.store.send('q');
    h.gw.event('message.complete', { text: 'a' });
    expect(h.store.sessionsChanged.value).toBe(2);
  });

  it.each([
    ['stopped during its first reply', async () => {
      h.gw.handle('session.interrupt', () => ({ ok: true, interrupted: true }));
      h.gw.event('message.delta', { text: 'part' });
      h.store.interruptTurn();
      await settle();
    }],
    ['left for another conversation before any reply', async () => {
      h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'idle' }));
      h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 's', messages: [] }));
      h.store.cancelWait();
      await h.store.resumeSession('s');
    }],
    ['left for a new conversation before any reply', async () => {
      h.store.cancelWait();
      await h.store.newSession();
    }],
  ])('changes when a new session is %s', async (_name, leave) => {
    await h.connect();
    h.store.send('q');
    await settle();
    expect(h.store.sessionsChanged.value).toBe(0);
    await leave();
    expect(h.store.sessionsChanged.value).toBe(1);
  });

  it('does not change for a new session that was left without a prompt', async () => {
    await h.connect();
    await h.store.newSession();
    expect(h.store.sessionsChanged.value).toBe(0);
  });
});

describe('a drop mid-reply whose session cannot be resumed', () => {
  it.each([
    ['with nothing typed meanwhile', [] as string[]],
    ['with prompts typed while offline', ['offline one', 'offline two']],
  ])('ends the turn %s: the part stays, nothing waits, the queue goes out in order', async (_name, offline) => {
    h.fake.onCommand('fetch_session_messages', () => {
      throw new CommandFailure('GET /api/sessions/stored-1/messages failed: 502');
    });
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'running' }));
    await h.connect();
    h.store.send('q');
    await settle();
    h.gw.event('message.delta', { text: 'half a re' });
    h.frames.run();
    h.gw.refuseConnect = true;
    h.gw.socket.drop();
    for (const text of offline) h.store.send(text);
    h.gw.refuseConnect = false;
    await vi.advanceTimersByTimeAsync(1000);
    await settle(30);
    expect(h.store.state.value).toBe('open');
    expect(shown().slice(0, 2)).toEqual([['user', 'q'], ['assistant', 'half a re']]);
    expect(h.store.isWaiting.value).toBe(false);
    // The queued prompts went out on the fresh session, one turn at a time.
    const submitted = () => h.gw.socket.requests('prompt.submit').map((r) => [r.params?.session_id, r.params?.text]);
    expect(submitted()).toEqual(offline.slice(0, 1).map((t) => ['live-2', t]));
    h.gw.event('message.complete', { text: 'a1' });
    await settle(30);
    expect(submitted()).toEqual(offline.map((t) => ['live-2', t]));
    if (offline.length) h.gw.event('message.complete', { text: 'a2' });
    await settle(30);
    // Nothing is busy any more: a new conversation can be started.
    await expect(h.store.newSession()).resolves.toBeUndefined();
    expect(h.store.messages.value).toEqual([]);
  });
});

describe('two choices of conversation overlapping', () => {
  /** Stored histories whose answers wait until released, by stored id. */
  function slowHistories() {
    const waiting = new Map<string, () => void>();
    h.fake.onCommand('fetch_session_messages', (args) => {
      const id = String(args.sessionId);
      return new Promise((resolve) => {
        waiting.set(id, () => resolve(JSON.stringify({ session_id: id, messages: [{ id: 1, role: 'user', content: `in ${id}` }] })));
      });
    });
    return async (id: string) => {
      waiting.get(id)?.();
      await settle(30);
    };
  }
  let lives = 0;
  beforeEach(() => {
    lives = 0;
    h.gw.handle('session.resume', (params) => ({ session_id: `live-of-${String(params.session_id)}-${++lives}`, status: 'idle' }));
  });

  it.each([
    ['a second resume', async () => {
      const b = h.store.resumeSession('B');
      await settle(30);
      return { done: b, storedId: 'B', live: 'live-of-B-2', content: [['user', 'in B']] };
    }, 'B'],
    ['新建对话', async () => {
      await h.store.newSession();
      return { done: Promise.resolve(), storedId: 'stored-2', live: 'live-2', content: [] as string[][] };
    }, null],
  ])('the last choice wins over a slower resume overtaken by %s, which closes what it opened', async (_name, overtake, releaseFirst) => {
    const release = slowHistories();
    await h.connect();
    const a = h.store.resumeSession('A');
    await settle(30);
    const later = await overtake();
    if (releaseFirst) await release(releaseFirst);
    await later.done;
    await release('A');
    await a;
    expect(h.store.currentStoredId.value).toBe(later.storedId);
    expect(shown()).toEqual(later.content);
    expect(h.gw.socket.requests('session.close').map((r) => r.params?.session_id)).toContain('live-of-A-1');
    h.store.send('next');
    await settle();
    expect(h.gw.socket.requests('prompt.submit').at(-1)?.params).toEqual({ session_id: later.live, text: 'next' });
  });
});

describe('a skill prompt while the channel is down', () => {
  it('is refused as not connected before anything is sent or shown', async () => {
    h.gw.handle('command.dispatch', () => ({ type: 'skill', message: 'expanded' }));
    await h.connect();
    h.gw.refuseConnect = true;
    h.gw.socket.drop();
    await expect(h.store.sendSkillMessage('brief', 'do it')).rejects.toBeInstanceOf(NotConnectedError);
    expect(h.gw.socket.requests('command.dispatch')).toEqual([]);
    expect(h.store.messages.value).toEqual([]);
    expect(h.store.isWaiting.value).toBe(false);
  });
});
