import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFake, type FakeFramework } from '../fakeFramework';
import { DEFAULT_CONFIG, FakeChat, shellOverVault } from '@/shell/testSupport';

const hoisted = vi.hoisted(() => ({ shell: null as unknown }));
vi.mock('@/shell/appShellStore', () => ({ useAppShell: () => hoisted.shell }));
vi.mock('@/shell/appUpdater', () => ({ useAppUpdater: () => ({ startupCheck: async () => undefined }) }));
vi.mock('@/shell/versionGate', () => ({ useVersionGate: () => ({ ensure: async () => undefined }) }));

const { default: App } = await import('@/App.vue');

/** A connection that is made only when the test says so. */
class HeldChat extends FakeChat {
  release: () => void = () => undefined;
  override async connect(...args: Parameters<FakeChat['connect']>): Promise<void> {
    await new Promise<void>((resolve) => (this.release = resolve));
    return super.connect(...args);
  }
}

const PAIRING = { gatewayUrl: 'http://127.0.0.1:9119', sessionToken: 'pair-tok', profile: 'default' };
const GATED = { ...DEFAULT_CONFIG, gatewayUrl: 'http://10.0.0.5:9119', hasAuthToken: true };

let fake: FakeFramework;


beforeEach(() => {
  fake = installFake();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

describe('App while the start-up restore runs', () => {
  it.each([
    ['the workspace skeleton while a stored pairing connects', { config: DEFAULT_CONFIG, pairing: PAIRING, token: null }, 'skeleton'],
    ['the workspace skeleton while a saved gated session connects', { config: GATED, pairing: null, token: 'gated-tok' }, 'skeleton'],
    ['a plain screen while the settings are still read', { config: 'held', pairing: null, token: null }, 'plain'],
  ] as const)('%s', async (_name, saved, expected) => {
    const chat = new HeldChat();
    fake.onCommand('load_config', () => (saved.config === 'held' ? new Promise(() => undefined) : saved.config));
    fake.onCommand('load_onboard_pairing', () => saved.pairing);
    hoisted.shell = shellOverVault(chat, saved.token);
    const app = mount(App, { global: { stubs: { AppLayout: true, LoginView: true, InstallRoleGuide: true } } });
    await flushPromises();
    expect(app.get('.tirn-app').attributes('data-screen')).toBe('boot');
    expect(app.find('.startup-skeleton').exists()).toBe(expected === 'skeleton');
    expect(app.find('.tirn-app__boot').exists()).toBe(expected === 'plain');
    if (expected === 'skeleton') {
      chat.release();
      await flushPromises();
      expect(app.get('.tirn-app').attributes('data-screen')).toBe('workspace');
    }
    app.unmount();
  });
});

describe('App on mount', () => {
  it('asks nothing of the backend until the code that mounted it has run, then starts the restore', async () => {
    fake.onCommand('load_config', () => DEFAULT_CONFIG);
    fake.onCommand('load_onboard_pairing', () => null);
    hoisted.shell = shellOverVault(new FakeChat(), null);
    const app = mount(App, { global: { stubs: { AppLayout: true, LoginView: true, InstallRoleGuide: true } } });
    expect(fake.calls.map((c) => c.name)).toEqual([]);
    await flushPromises();
    expect(fake.callsOf('load_config')).toHaveLength(1);
    expect(app.get('.tirn-app').attributes('data-screen')).toBe('login');
    app.unmount();
  });
});
