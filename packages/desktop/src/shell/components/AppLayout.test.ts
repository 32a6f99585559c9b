import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h } from 'vue';
import { installFake } from '../../../tests/fakeFramework';
import { provideShellChat } from '../chatPort';
import { FakeChat } from '../testSupport';
import { workspaceDialogs } from '../workspace';
import AppLayout from './AppLayout.vue';

// The workbench views register with the real signal; only its start is left out.
vi.mock('@/data/revisionSignal', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/data/revisionSignal')>()),
  startRevisionSignal: () => undefined,
}));

const SidebarStub = defineComponent({
  emits: ['new-session', 'resume', 'open-about'],
  setup(_props, { emit }) {
    return () =>
      h('div', [
        h('button', { class: 'new', onClick: () => emit('new-session') }),
        h('button', { class: 'resume', onClick: () => emit('resume', 's-7') }),
        h('button', { class: 'about', onClick: () => emit('open-about') }),
      ]);
  },
});

const DialogStub = defineComponent({
  emits: ['close'],
  setup(_props, { emit }) {
    return () => h('div', { role: 'dialog' }, [h('button', { class: 'close', onClick: () => emit('close') })]);
  },
});

let chat: FakeChat;

beforeEach(() => {
  installFake();
  chat = new FakeChat();
  provideShellChat(chat);
});

// The workbench views have their own tests; here only the shell around them counts.
function mountLayout() {
  return mount(AppLayout, { global: { stubs: { Sidebar: SidebarStub, ChatView: true, VersionGateNotice: true, LeadsView: true, TasksView: true, MailView: true } } });
}

describe('AppLayout session actions', () => {
  it.each([
    ['new', 'newSession', '新建对话失败：会话正忙'],
    ['resume', 'resumeSession', '打开会话失败：会话正忙'],
  ] as const)('shows the failure of %s until the next action succeeds', async (button, method, shown) => {
    const spy = vi.spyOn(chat, method).mockRejectedValueOnce(new Error('会话正忙'));
    const w = mountLayout();
    await w.find(`.${button}`).trigger('click');
    await flushPromises();
    expect(w.find('.app-layout__error').text()).toBe(shown);
    await w.find(`.${button}`).trigger('click');
    await flushPromises();
    expect(spy).toHaveBeenCalledTimes(2);
    expect(w.find('.app-layout__error').exists()).toBe(false);
  });

  it('closes the notice on dismissal', async () => {
    vi.spyOn(chat, 'newSession').mockRejectedValueOnce(new Error('x'));
    const w = mountLayout();
    await w.find('.new').trigger('click');
    await flushPromises();
    await w.find('[aria-label=关闭提示]').trigger('click');
    expect(w.find('.app-layout__error').exists()).toBe(false);
  });
});

describe('AppLayout dialogs', () => {
  it('gives the focus back to the control that opened a dialog', async () => {
    workspaceDialogs.about = DialogStub;
    try {
      const w = mount(AppLayout, {
        attachTo: document.body,
        global: { stubs: { Sidebar: SidebarStub, ChatView: true, VersionGateNotice: true, LeadsView: true, TasksView: true, MailView: true } },
      });
      const about = w.find('.about').element as HTMLButtonElement;
      about.focus();
      await w.find('.about').trigger('click');
      await flushPromises();
      (w.find('.close').element as HTMLButtonElement).focus();
      await w.find('.close').trigger('click');
      await flushPromises();
      expect(w.find('[role=dialog]').exists()).toBe(false);
      expect(document.activeElement).toBe(about);
      w.unmount();
    } finally {
      delete workspaceDialogs.about;
    }
  });
});
