import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';
import { CommandFailure, installFake, type FakeFramework } from '../fakeFramework';
import { createAppShell } from '@/shell/appShell';
import { DEFAULT_CONFIG, FakeChat, shellOverVault } from '@/shell/testSupport';
import { BASKET_STORAGE_KEY, resetSelectionBasketForTests, useSelectionBasket } from '@/shared/selectionBasket';

const hoisted = vi.hoisted(() => ({ shell: null as unknown }));
vi.mock('@/shell/appShellStore', () => ({ useAppShell: () => hoisted.shell }));
vi.mock('@/shell/appUpdater', () => ({ useAppUpdater: () => ({ startupCheck: async () => undefined }) }));
vi.mock('@/shell/versionGate', () => ({ useVersionGate: () => ({ ensure: async () => undefined }) }));

const { default: App } = await import('@/App.vue');

let fake: FakeFramework;

beforeEach(() => {
  fake = installFake();
  fake.onCommand('load_config', () => ({ ...DEFAULT_CONFIG, hasAuthToken: true }));
  fake.onCommand('save_config', () => null);
  fake.onCommand('load_onboard_pairing', () => null);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

describe('App after sign-out', () => {
  it('shows on the login screen what sign-out could not clear, and nothing when all went', async () => {
    const failing = new Set(['data_service_token']);
    const clear = (key: string) => async () => {
      if (failing.has(key)) throw new Error('vault locked');
    };
    const shell = createAppShell({
      chat: new FakeChat(),
      vault: {
        getToken: async () => null,
        setToken: async () => undefined,
        clearToken: clear('auth_token'),
        setDataToken: async () => undefined,
        clearDataToken: clear('data_service_token'),
        setDataCredentials: async () => undefined,
        clearDataCredentials: clear('data_service_credentials'),
      },
      theme: { mode: ref('auto'), init: () => undefined },
    });
    hoisted.shell = shell;
    fake.onCommand('clear_onboard_pairing', () => {
      throw new CommandFailure('Permission denied');
    });
    const app = mount(App, { global: { stubs: { AppLayout: true, LoginView: true, StartupSkeleton: true } } });
    await flushPromises();
    expect(app.find('[role="alert"]').exists()).toBe(false);

    await shell.signOut();
    await flushPromises();
    expect(app.get('.tirn-app').attributes('data-screen')).toBe('login');
    expect(app.get('[role="alert"]').text()).toBe(
      '退出登录时未能清除：本机自动登录配对、数据服务令牌。它们仍留在本机，可重新登录后再退出一次。',
    );

    failing.clear();
    fake.onCommand('clear_onboard_pairing', () => null);
    await shell.signOut();
    await flushPromises();
    expect(app.find('[role="alert"]').exists()).toBe(false);
    app.unmount();
  });
});

describe('sign-out and the selection basket', () => {
  it('empties the basket, in the page and in storage, even when a vault step fails', async () => {
    localStorage.clear();
    resetSelectionBasketForTests();
    useSelectionBasket().add([{ id: 'c-1', meta: { company_name: 'Acme' } }, 'c-2']);
    const shell = shellOverVault(new FakeChat());
    fake.onCommand('clear_onboard_pairing', () => {
      throw new CommandFailure('Permission denied');
    });
    await shell.signOut();
    expect(useSelectionBasket().count.value).toBe(0);
    expect(JSON.parse(localStorage.getItem(BASKET_STORAGE_KEY) ?? 'null')).toEqual([]);
    // A page loaded afterwards reads the emptied basket too.
    resetSelectionBasketForTests();
    expect(useSelectionBasket().count.value).toBe(0);
  });
});

describe('App on the login screen', () => {
  it('hands a failed login to the form instead of the foot of the window', async () => {
    const shell = shellOverVault(new FakeChat());
    hoisted.shell = shell;
    fake.onCommand('login_password', () => {
      throw new CommandFailure('invalid credentials');
    });
    fake.onCommand('login_data_service', () => {
      throw new CommandFailure('login failed: invalid credentials');
    });
    fake.onCommand('probe_data_service', () => ({ healthy: true, version: null, service: null, minClientVersion: null, error: null }));
    const app = mount(App, { global: { stubs: { AppLayout: true, LoginView: true, StartupSkeleton: true } } });
    await flushPromises();
    await shell.loginRemote({ url: 'http://gw:9119', dataUrl: null, profile: 'tirn-agent', username: 'demo', password: 'x' });
    await flushPromises();
    expect(app.find('.tirn-app__notes').exists()).toBe(false);
    const form = app.getComponent({ name: 'LoginView' });
    expect([form.props('loginError'), form.props('loginErrorDetail')]).toEqual(['用户名或密码不对：请核对后重新输入密码。', '']);
    app.unmount();
  });
});
