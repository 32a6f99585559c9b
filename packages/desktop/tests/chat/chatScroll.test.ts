import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ChatView from '@/chat/components/ChatView.vue';
import { settle } from './fakeSocket';
import { chatHarness, storedPage, type ChatHarness } from './harness';

let h: ChatHarness;
let view: VueWrapper | null = null;

beforeAll(async () => {
  await import('@/chat/components/MarkdownContent.vue');
});
beforeEach(() => {
  for (const level of ['warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  h = chatHarness();
});
afterEach(() => {
  view?.unmount();
  view = null;
});

const VIEWPORT = 500;

/** Gives the message region a layout: each message is 100 px high, plus `extra`. */
function layout(el: HTMLElement, extra: () => number) {
  let top = 0;
  const height = () => h.store.messages.value.length * 100 + extra();
  Object.defineProperty(el, 'clientHeight', { get: () => VIEWPORT });
  Object.defineProperty(el, 'scrollHeight', { get: height });
  Object.defineProperty(el, 'scrollTop', {
    get: () => top,
    // Like a browser, a programmatic scroll is announced a moment later.
    set: (v: number) => {
      const next = Math.max(0, Math.min(v, height() - VIEWPORT));
      if (next === top) return;
      top = next;
      setTimeout(() => el.dispatchEvent(new Event('scroll')), 0);
    },
  });
  return {
    get top() {
      return top;
    },
    bottom: () => height() - VIEWPORT,
    scrollTo(v: number) {
      top = v;
      el.dispatchEvent(new Event('scroll'));
    },
  };
}

async function frames(n = 4) {
  for (let i = 0; i < n; i += 1) {
    await flushPromises();
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('ChatView scrolling', () => {
  it('stops following when the user scrolls up during a reply and follows again near the bottom', async () => {
    await h.connect();
    for (let i = 0; i < 10; i += 1) h.store.send(`q${i}`);
    await settle();
    view = mount(ChatView, { props: { session: h.store }, attachTo: document.body });
    let streamed = 0;
    const box = layout(view.find('.chat__scroll').element as HTMLElement, () => streamed);
    h.gw.event('message.delta', { text: 'a' });
    await frames();
    expect(box.top).toBe(box.bottom());

    box.scrollTo(box.bottom() - 300);
    const held = box.top;
    streamed += 400;
    h.gw.event('message.delta', { text: 'b' });
    h.frames.run();
    await frames();
    expect(box.top).toBe(held);

    box.scrollTo(box.bottom() - 50);
    await frames(1);
    streamed += 20;
    h.gw.event('message.delta', { text: 'c' });
    h.frames.run();
    await frames();
    expect(box.top).toBe(box.bottom());
  });

  it('keeps the messages under the eyes in place when earlier history loads at the top', async () => {
    const all = storedPage(1, 40);
    h.fake.onCommand('fetch_session_messages', (args) => {
      const end = all.length - Number(args.offset);
      return JSON.stringify({ session_id: 's', messages: all.slice(Math.max(0, end - 20), end) });
    });
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'idle' }));
    await h.connect();
    await h.store.resumeSession('s');
    view = mount(ChatView, { props: { session: h.store }, attachTo: document.body });
    const box = layout(view.find('.chat__scroll').element as HTMLElement, () => 0);
    await frames();
    // the user wheels up to the top: following stops and earlier history loads
    view.find('.chat__scroll').element.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 }));
    box.scrollTo(150);
    await frames(6);
    expect(h.store.messages.value).toHaveLength(40);
    expect(box.top).toBe(150 + 20 * 100);
  });
});
