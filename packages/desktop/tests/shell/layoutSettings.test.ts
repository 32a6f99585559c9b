import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { provideShellChat, type ShellChat } from '@/shell/chatPort';
import AppLayout from '@/shell/components/AppLayout.vue';
import { installFake } from '../fakeFramework';

beforeEach(() => {
  installFake();
  provideShellChat({} as ShellChat);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('the workspace opens the settings where a view asks', () => {
  it.each([
    ['business', 'business'],
    ['credentials', 'credentials'],
    [undefined, undefined],
    ['no-such-panel', undefined],
  ])('open-settings %s opens the dialog at %s; the next opening starts afresh', async (asked, initial) => {
    const w = mount(AppLayout, {
      global: { stubs: { LazyComponent: true, Sidebar: true, VersionGateNotice: true, LoginExpiredNotice: true, ChatView: true } },
    });
    await flushPromises();
    const views = () => w.findAllComponents({ name: 'LazyComponent' });
    // The open dialog is the one lazy component that can ask to close.
    const dialog = () => views().find((c) => c.vm.$attrs.onClose !== undefined)!;
    // The leads view is the one view shown at the start.
    views()[0]!.vm.$emit('open-settings', asked);
    await flushPromises();
    expect(dialog().vm.$attrs.initialPanel).toBe(initial);
    dialog().vm.$emit('close');
    await flushPromises();
    w.findComponent({ name: 'Sidebar' }).vm.$emit('open-settings');
    await flushPromises();
    expect(dialog().vm.$attrs.initialPanel).toBeUndefined();
    w.unmount();
  });
});
