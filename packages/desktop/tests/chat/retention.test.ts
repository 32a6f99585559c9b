// A long day of replies: after many conversations the chat holds no more
// than after the first one. Every conversation here has the same replies, so
// each count must come back to what the first conversation left: timers,
// animation frames and page listeners still open, the client's pending
// requests and handlers, the messages and the view's elements.

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ChatView from '@/chat/components/ChatView.vue';
import { settle } from './fakeSocket';
import { chatHarness } from './harness';

const REPLIES_PER_CONVERSATION = 3;
const CONVERSATIONS = 4;
// A reply as the stand-in streams it: short deltas with paragraph breaks.
const DELTAS = Array.from({ length: 40 }, (_, i) => `第${i}段文字` + (i % 10 === 9 ? '\n\n' : ''));

/** What the page has open: live timers, intervals and frames, and listeners on the window and the document. */
function openHandles() {
  const timeouts = new Set<unknown>();
  const intervals = new Set<unknown>();
  const frames = new Map<number, FrameRequestCallback>();
  const listeners = new Map<string, Set<unknown>>();
  let nextFrame = 1;
  const realSetTimeout = window.setTimeout.bind(window);
  const realClearTimeout = window.clearTimeout.bind(window);
  const realSetInterval = window.setInterval.bind(window);
  const realClearInterval = window.clearInterval.bind(window);
  vi.spyOn(window, 'setTimeout').mockImplementation(((run: () => void, ms?: number) => {
    const id = realSetTimeout(() => {
      timeouts.delete(id);
      run();
    }, ms);
    timeouts.add(id);
    return id;
  }) as typeof window.setTimeout);
  vi.spyOn(window, 'clearTimeout').mockImplementation((id) => {
    timeouts.delete(id);
    realClearTimeout(id);
  });
  vi.spyOn(window, 'setInterval').mockImplementation(((run: () => void, ms?: number) => {
    const id = realSetInterval(run, ms);
    intervals.add(id);
    return id;
  }) as typeof window.setInterval);
  vi.spyOn(window, 'clearInterval').mockImplementation((id) => {
    intervals.delete(id);
    realClearInterval(id);
  });
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
    const id = nextFrame++;
    frames.set(id, cb);
    return id;
  });
  vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((id) => void frames.delete(id));
  // Listeners as the target holds them: one per type, function and capture phase.
  for (const target of [window, document] as EventTarget[]) {
    const name = target === window ? 'window' : 'document';
    const add = target.addEventListener.bind(target);
    const remove = target.removeEventListener.bind(target);
    const key = (type: string, options?: boolean | EventListenerOptions) =>
      `${name}:${type}${(typeof options === 'boolean' ? options : options?.capture) ? ':capture' : ''}`;
    vi.spyOn(target, 'addEventListener').mockImplementation((type, listener, options?: boolean | AddEventListenerOptions) => {
      const set = listeners.get(key(type, options)) ?? new Set();
      set.add(listener);
      listeners.set(key(type, options), set);
      add(type, listener, options);
    });
    vi.spyOn(target, 'removeEventListener').mockImplementation((type, listener, options?: boolean | EventListenerOptions) => {
      listeners.get(key(type, options))?.delete(listener);
      remove(type, listener, options);
    });
  }
  return {
    /** Runs the page's frames until none is asked for (a loop that never ends fails here). */
    drainFrames() {
      for (let i = 0; i < 1000 && frames.size > 0; i += 1) {
        const batch = [...frames.values()];
        frames.clear();
        for (const cb of batch) cb(performance.now());
      }
      if (frames.size > 0) throw new Error('animation frames are asked for without end');
    },
    counts: () => ({
      timeouts: timeouts.size,
      intervals: intervals.size,
      frames: frames.size,
      listeners: Object.fromEntries([...listeners].filter(([, set]) => set.size > 0).map(([k, set]) => [k, set.size])),
    }),
  };
}

beforeAll(async () => {
  await import('@/chat/components/MarkdownContent.vue');
});

let view: VueWrapper | null = null;

beforeEach(() => {
  for (const level of ['warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  view?.unmount();
  view = null;
});

describe('a long day of replies', () => {
  it('keeps nothing of earlier conversations and nothing per reply', async () => {
    const handles = openHandles();
    const { gw, client, store, frames, focus, connect } = chatHarness();
    // Unfocused, so every finished reply also takes the notification path.
    focus.focused = false;
    await connect();
    view = mount(ChatView, { props: { session: store }, attachTo: document.body });
    await flushPromises();

    // The client's own registries, which no public member shows.
    const inner = client as unknown as {
      pending: Map<string, unknown>;
      eventHandlers: Map<string, Set<unknown>>;
      stateHandlers: Set<unknown>;
    };
    const held = async () => {
      for (let i = 0; i < 5; i += 1) {
        await flushPromises();
        handles.drainFrames();
      }
      return {
        ...handles.counts(),
        messages: store.messages.value.length,
        elements: document.body.getElementsByTagName('*').length,
        pending: inner.pending.size,
        eventHandlers: [...inner.eventHandlers.values()].reduce((n, set) => n + set.size, 0),
        stateHandlers: inner.stateHandlers.size,
      };
    };

    async function conversation(): Promise<void> {
      for (let r = 0; r < REPLIES_PER_CONVERSATION; r += 1) {
        store.send(`第 ${r} 问`);
        await settle();
        for (const text of DELTAS) {
          gw.event('message.delta', { text });
          if (text.endsWith('\n\n')) frames.run();
        }
        gw.event('message.complete', { text: DELTAS.join('') });
        await flushPromises();
        handles.drainFrames();
      }
    }

    await conversation();
    const first = await held();
    expect(first.messages).toBe(2 * REPLIES_PER_CONVERSATION);
    for (let c = 1; c < CONVERSATIONS; c += 1) {
      await store.newSession();
      await conversation();
    }
    // A timer of the first connect may still be running then; later counts may only be lower.
    const { timeouts, intervals, frames: openFrames, ...rest } = await held();
    const { timeouts: firstTimeouts, intervals: firstIntervals, frames: firstFrames, ...firstRest } = first;
    expect(rest).toEqual(firstRest);
    expect(timeouts).toBeLessThanOrEqual(firstTimeouts);
    expect(intervals).toBeLessThanOrEqual(firstIntervals);
    expect(openFrames).toBeLessThanOrEqual(firstFrames);
  }, 20_000);
});
