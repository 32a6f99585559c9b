import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, it, vi } from 'vitest';
import type { Component } from 'vue';

// The renderer's script is held back until the test lets it arrive.
const held = vi.hoisted(() => {
  let resolve!: (c: unknown) => void;
  const promise = new Promise((res) => (resolve = res));
  return { promise, resolve };
});
vi.mock('@/chat/markdownPreload', () => ({ loadMarkdownContent: () => held.promise }));

const { default: MessageBubble } = await import('@/chat/components/MessageBubble.vue');

const reply = (content: string) => ({ id: 'a1', role: 'assistant' as const, content, ts: 0 });

describe('a reply that streams in before the Markdown renderer has loaded', () => {
  it('is rendered whole, formatted, once the renderer arrives', async () => {
    const w = mount(MessageBubble, { props: { message: reply('**第一'), isDone: false } });
    await flushPromises();
    await w.setProps({ message: reply('**第一段**\n\n- 甲\n- 乙\n'), isDone: true });
    const { default: MarkdownContent } = await import('@/chat/components/MarkdownContent.vue');
    held.resolve(MarkdownContent as Component);
    await flushPromises();
    expect(w.get('.bubble__body strong').text()).toBe('第一段');
    expect(w.findAll('.bubble__body li').map((li) => li.text())).toEqual(['甲', '乙']);
  });
});
