import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, ref } from 'vue';
import { installFake } from '../../../tests/fakeFramework';
import { provideShellChat } from '../chatPort';
import { FakeChat } from '../testSupport';
import { workspaceDialogs } from '../workspace';
import AppLayout from './AppLayout.vue';
import SessionHistory from './SessionHistory.vue';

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

describe('AppLayout view faults', () => {
  const SwitchingSidebar = defineComponent({
    emits: ['switch'],
    setup(_props, { emit }) {
      return () =>
        h('nav', [
          h('button', { class: 'to-leads', onClick: () => emit('switch', 'leads') }),
          h('button', { class: 'to-tasks', onClick: () => emit('switch', 'tasks') }),
          h('button', { class: 'to-chat', onClick: () => emit('switch', 'chat') }),
        ]);
    },
  });

  // A value that cannot be written to the element fails the renderer's patch itself, part way through the view's tree.
  const unwritable = {
    toString: () => {
      throw new Error('boom in leads');
    },
  };

  it.each([
    ['on its first render', true, 'render'],
    ['on a later update', false, 'render'],
    ['in the patch of its elements', false, 'patch'],
  ] as const)('contains a view that throws %s, keeps the others working, and reloads it', { timeout: 60_000 }, async (_case, brokenAtStart, where) => {
    const broken = ref(brokenAtStart);
    const renders = ref(0);
    const FaultyLeads = defineComponent({
      name: 'LeadsView',
      setup() {
        return () => {
          if (broken.value && where === 'render') throw new Error('boom in leads');
          const title = broken.value ? unwritable : 'fine';
          return h('div', [h('p', { class: 'leads-ok' }, `leads ${renders.value}`), h('input', { class: 'leads-input', value: title })]);
        };
      },
    });
    const Tasks = defineComponent({ name: 'TasksView', setup: () => () => h('p', { class: 'tasks-ok' }, 'tasks') });
    const Chat = defineComponent({ name: 'ChatView', setup: () => () => h('p', { class: 'chat-ok' }, 'chat') });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const w = mount(AppLayout, {
      global: { stubs: { Sidebar: SwitchingSidebar, ChatView: Chat, VersionGateNotice: true, LeadsView: FaultyLeads, TasksView: Tasks, MailView: true } },
    });
    // The view's script arrives when the import resolves.
    await vi.waitFor(() => expect(w.find('.leads-ok, .view-boundary__fault').exists()).toBe(true), { timeout: 20_000 });
    if (!brokenAtStart) {
      expect(w.find('.leads-ok').exists()).toBe(true);
      broken.value = true;
      renders.value += 1;
      await flushPromises();
    }
    const fault = () => w.find('.view-boundary__fault');
    expect(fault().text()).toContain('界面出错');
    expect(fault().text()).toContain('详情：boom in leads');
    expect(error).toHaveBeenCalledWith(expect.stringContaining('[ViewBoundary] 视图「leads」出错'), expect.any(Error));

    await w.find('.to-tasks').trigger('click');
    await vi.waitFor(() => expect(w.find('.tasks-ok').exists()).toBe(true), { timeout: 20_000 });
    expect(fault().exists()).toBe(false);
    await w.find('.to-chat').trigger('click');
    await flushPromises();
    expect(w.find('.chat-ok').exists()).toBe(true);
    await w.find('.to-leads').trigger('click');
    await flushPromises();
    expect(fault().exists()).toBe(true);

    broken.value = false;
    await fault().find('button').trigger('click');
    await flushPromises();
    expect([w.find('.leads-ok').exists(), fault().exists()]).toEqual([true, false]);
    w.unmount();
    error.mockRestore();
    warn.mockRestore();
  });
});

describe('SessionHistory', () => {
  it.each([
    ['names the profile whose conversations it lists', { gatewayUrl: 'http://gw:9119', token: 't', mode: 'gated' as const, profile: 'default' }, 'default'],
    ['names none without a login', null, null],
  ])('%s', async (_name, auth, shown) => {
    chat.auth = auth;
    chat.state.value = auth ? 'open' : 'idle';
    const w = mount(SessionHistory);
    await flushPromises();
    const named = w.find('.session-history__profile');
    expect(named.exists() ? named.text() : null).toBe(shown);
    w.unmount();
  });
});
