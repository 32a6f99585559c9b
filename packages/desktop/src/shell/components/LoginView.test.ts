import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { CommandFailure, installFake, type FakeFramework } from '../../../tests/fakeFramework';
import type { ServeState } from '@/bindings/records';
import LoginView from './LoginView.vue';

const SERVE: ServeState = { token: 't', bindHost: '0.0.0.0', ostrelPort: 9119, dataPort: 9719, profile: 'tirn-agent' };
let fake: FakeFramework;

beforeEach(() => {
  fake = installFake();
});

async function mountWith(serve: ServeState | null | 'fails', authRequired = false) {
  fake.onCommand('load_serve_state', () => {
    if (serve === 'fails') throw new CommandFailure('bad json');
    return serve;
  });
  fake.onCommand('probe_gateway', () => ({ reachable: true, authRequired, status: 'ok' }));
  const wrapper = mount(LoginView);
  await flushPromises();
  return wrapper;
}

const mode = (w: Awaited<ReturnType<typeof mountWith>>) =>
  (w.find('input[value=local]').element as HTMLInputElement).checked ? 'local' : 'remote';

describe('LoginView', () => {
  it.each<[string, ServeState | null | 'fails', boolean, 'local' | 'remote']>([
    ['a loopback gateway of the serve state', SERVE, false, 'local'],
    ['a gateway that asks for a password', SERVE, true, 'remote'],
    ['no serve state', null, false, 'remote'],
    ['an unreadable serve state', 'fails', false, 'remote'],
  ])('opens in the right mode for %s', async (_name, serve, authRequired, expected) => {
    const w = await mountWith(serve, authRequired);
    expect(mode(w)).toBe(expected);
  });

  it('probes the loopback address for a serve state bound to every address', async () => {
    await mountWith(SERVE);
    expect(fake.callsOf('probe_gateway')).toEqual([{ gatewayUrl: 'http://127.0.0.1:9119' }]);
  });

  it('checks the remote form before emitting, and keeps the password as typed', async () => {
    const w = await mountWith(null);
    await w.find('input[placeholder="http://192.168.1.20:9119"]').setValue('http://gw:9119/');
    await w.find('form').trigger('submit');
    expect(w.find('[role=alert]').text()).toBe('请填完所有必填字段（数据服务地址可选）');
    expect(w.emitted('login-remote')).toBeUndefined();
    expect((w.find('input[placeholder="自动推导 <gateway主机>:9719"]').exists())).toBe(false);
    expect(w.find('input[placeholder="http://gw:9719"]').exists()).toBe(true);
    await w.find('input[placeholder="tirn-agent"]').setValue('tirn-agent');
    await w.find('input[placeholder="username"]').setValue('demo');
    await w.find('input[placeholder="password"]').setValue('  ');
    await w.find('form').trigger('submit');
    expect(w.find('[role=alert]').exists()).toBe(false);
    expect(w.emitted('login-remote')).toEqual([
      [{ url: 'http://gw:9119/', dataUrl: null, profile: 'tirn-agent', username: 'demo', password: '  ' }],
    ]);
  });

  it('disables the local connection without a profile and says why', async () => {
    const w = await mountWith({ ...SERVE, profile: undefined });
    await w.find('input[value=local]').setValue(true);
    expect(w.find('.login-card__submit').attributes('disabled')).toBeDefined();
    expect(w.find('[role=alert]').text()).toContain('active_profile');
    expect(w.find('.is-danger').text()).toBe('未检测到');
  });

  it('connects with the default profile when the Profile field is left empty', async () => {
    const w = await mountWith(null);
    await w.find('input[placeholder="http://192.168.1.20:9119"]').setValue('http://gw:9119');
    await w.find('input[placeholder="username"]').setValue('demo');
    await w.find('input[placeholder="password"]').setValue('pw');
    await w.find('form').trigger('submit');
    expect(w.find('[role=alert]').exists()).toBe(false);
    expect(w.emitted('login-remote')?.[0]?.[0]).toMatchObject({ profile: 'tirn-agent' });
  });

  it('shows a failed login at the form, the plain sentence before the raw text', async () => {
    const w = await mountWith(null);
    expect(w.find('[role=alert]').exists()).toBe(false);
    await w.setProps({ loginError: '登录 Gateway 失败：请检查地址与账号后重试。', loginErrorDetail: 'login failed: HTTP 500' });
    expect(w.get('form [role=alert]').text()).toBe('登录 Gateway 失败：请检查地址与账号后重试。详情：login failed: HTTP 500');
    await w.setProps({ loginErrorDetail: '' });
    expect(w.get('form [role=alert]').text()).toBe('登录 Gateway 失败：请检查地址与账号后重试。');
  });

  it('offers the profile of the login signed out of', async () => {
    fake.onCommand('load_config', () => ({ gatewayUrl: 'http://gw.lan:9119', displayName: 'demo', hasAuthToken: false }));
    fake.onCommand('load_serve_state', () => null);
    const w = mount(LoginView, { props: { lastProfile: 'sales-eu' } });
    await flushPromises();
    expect((w.find('input[placeholder="tirn-agent"]').element as HTMLInputElement).value).toBe('sales-eu');
  });

  it('offers the gateway address and user name the settings still hold', async () => {
    fake.onCommand('load_config', () => ({ gatewayUrl: 'http://gw.lan:9119', displayName: 'demo', hasAuthToken: false }));
    const w = await mountWith(null);
    expect((w.find('input[placeholder="http://192.168.1.20:9119"]').element as HTMLInputElement).value).toBe('http://gw.lan:9119');
    expect((w.find('input[placeholder="username"]').element as HTMLInputElement).value).toBe('demo');
  });

  it.each([
    ['a data address the user typed', 'http://data.lan:9720', 'http://data.lan:9720'],
    ['the address derived from the gateway', 'http://gw.lan:9719', ''],
    ['no data address', '', ''],
  ])('after a sign-out offers %s as %j, the password never', async (_what, stored, shown) => {
    fake.onCommand('load_config', () => ({ gatewayUrl: 'http://gw.lan:9119', displayName: 'demo', hasAuthToken: false, dataServiceUrl: stored }));
    const w = await mountWith(null);
    const data = w.findAll('input[type=url]')[1]!.element as HTMLInputElement;
    expect(data.value).toBe(shown);
    expect((w.find('input[placeholder="password"]').element as HTMLInputElement).value).toBe('');
  });

  it('marks the field at fault and moves the focus there', async () => {
    const w = mount(LoginView, { attachTo: document.body });
    await flushPromises();
    await w.find('input[placeholder="http://192.168.1.20:9119"]').setValue('ftp://x');
    await w.find('input[placeholder="tirn-agent"]').setValue('p');
    await w.find('input[placeholder="username"]').setValue('u');
    await w.find('input[placeholder="password"]').setValue('pw');
    await w.find('form').trigger('submit');
    await flushPromises();
    const url = w.find('input[placeholder="http://192.168.1.20:9119"]');
    expect(url.attributes('aria-invalid')).toBe('true');
    expect(document.activeElement).toBe(url.element);
    expect(w.emitted('login-remote')).toBeUndefined();
    // A failure the login reports, such as a wrong password
    await w.setProps({ invalidField: 'password' });
    await flushPromises();
    expect(document.activeElement).toBe(w.find('input[placeholder="password"]').element);
    w.unmount();
  });
});
