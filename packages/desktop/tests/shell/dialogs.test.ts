import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetVaultForTests } from '@/bindings/vaultAuth';
import {
  accountStatusLabel,
  formatCredits,
  useAccountBalance,
  useAccountConsumption,
  type AccountBalance,
  type AccountLoadResult,
  type ConsumptionItem,
  type ConsumptionPage,
} from '@/shell/account';
import { provideShellChat } from '@/shell/chatPort';
import AboutDialog from '@/shell/components/AboutDialog.vue';
import AccountDialog from '@/shell/components/AccountDialog.vue';
import StatusDialog from '@/shell/components/StatusDialog.vue';
import { createStatusCheck } from '@/shell/statusCheck';
import { useDataService, DataViewError } from '@/data/dataService';
import { forgetLastDataRequest } from '@/data/lastRequest';
import { FakeChat } from '@/shell/testSupport';
import { CommandFailure, FakeVault, installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;

const BALANCE: AccountBalance = {
  tenant_id: 't-1',
  email: 'ops@example.com',
  name: '',
  status: 'active',
  balance: 1234.567,
  currency: 'credits',
  membership_expires_at: null,
  usable: true,
};
const item = (i: number, at: string | null = '2026-03-05T01:04:00Z'): ConsumptionItem => ({
  at,
  feature: 'discover',
  variant: 'standard',
  object: `对象 ${i}`,
  price_version: 3,
  credits: 40,
});
const page = (items: ConsumptionItem[]): ConsumptionPage => ({ tenant_id: 't-1', limit: 50, items });
const failure = (kind: string, detail: string) =>
  new CommandFailure({ kind, detail, error_code: null, error_source: null, field_key: null, lead_id: null, step: null });

beforeEach(() => {
  resetVaultForTests();
  fake = installFake();
  fake.onCommand('load_config', () => ({ dataServiceUrl: 'http://ds:9719' }));
  fake.onCommand('revision_stream_restart', () => null);
  new FakeVault().install(fake);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

describe('account numbers and labels', () => {
  it.each<[number, string]>([
    [1234.567, '1,234.56'],
    [0.29, '0.29'],
    [12.5, '12.5'],
    [1_000_000, '1,000,000'],
    [0.999, '0.99'],
    [-3.456, '-3.45'],
    [-0.001, '0'],
  ])('formats %s as %s, cut not rounded', (value, shown) => {
    expect(formatCredits(value)).toBe(shown);
  });

  it.each([
    ['active', '正常'],
    ['suspended', '已停用'],
    ['trial', 'trial'],
  ])('labels the status %s as %s', (status, label) => {
    expect(accountStatusLabel(status)).toBe(label);
  });
});

describe('account loaders', () => {
  it.each<[string, () => unknown, AccountLoadResult<AccountBalance>]>([
    ['a valid body', () => JSON.stringify(BALANCE), { ok: true, data: BALANCE }],
    ['an extra member', () => JSON.stringify({ ...BALANCE, plan: 'pro' }), { ok: false, error: 'output-unparseable', detail: '' }],
    ['an HTTP error', () => { throw failure('http_error', 'x'); }, { ok: false, error: 'upstream', detail: 'x' }],
    ['a 404', () => { throw failure('not_found', 'no route'); }, { ok: false, error: 'not-found', detail: '' }],
  ])('reads %s', async (_name, answer, expected) => {
    fake.onCommand('get_data_service_raw', answer);
    expect(await useAccountBalance()()).toEqual(expected);
  });

  it('keeps the service detail of an auth failure and asks for the latest 50', async () => {
    fake.onCommand('get_data_service_raw', () => {
      throw failure('unauthorized', '令牌已过期');
    });
    expect(await useAccountConsumption()()).toEqual({ ok: false, error: 'auth', detail: '令牌已过期' });
    expect(fake.callsOf('get_data_service_raw')[0]).toMatchObject({ path: '/api/v1/account/consumption?limit=50' });
  });
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('AccountDialog', () => {
  const mountWith = (
    loader: () => Promise<AccountLoadResult<AccountBalance>>,
    consumptionLoader: () => Promise<AccountLoadResult<ConsumptionPage>>,
  ) => mount(AccountDialog, { props: { open: true, loader, consumptionLoader } });

  it('shows the account, the first 10 of 11 records and the note, with a dash for a missing time', async () => {
    const items = [item(0, null), ...Array.from({ length: 10 }, (_, i) => item(i + 1))];
    const w = mountWith(
      async () => ({ ok: true, data: BALANCE }),
      async () => ({ ok: true, data: page(items) }),
    );
    await flushPromises();
    expect(w.text()).toContain('1,234.56');
    expect(w.text()).toContain('可用额度（credits）');
    expect(w.text()).toContain('正常');
    expect(w.findAll('.consumption-item')).toHaveLength(10);
    expect(w.find('.consumption-item__line').text()).toBe('— · v3 · -40 credits');
    expect(w.text()).toContain('仅显示最近 10 笔');
    expect(w.text()).toContain('更新于 ');
  });

  it.each<[string, AccountLoadResult<AccountBalance>, string, string]>([
    ['an auth failure with its own detail', { ok: false, error: 'auth', detail: '令牌已过期' }, '数据服务认证失败', '令牌已过期'],
    ['an unreachable service', { ok: false, error: 'unreachable', detail: '' }, '数据服务不可达', '无法连接数据处理服务，请检查网络后重试'],
    ['a malformed body', { ok: false, error: 'output-unparseable', detail: '' }, '数据解析失败', '返回数据格式异常，命令行与应用版本可能不匹配'],
  ])('shows %s as an error block', async (_name, result, title, detail) => {
    const w = mountWith(async () => result, async () => ({ ok: true, data: page([]) }));
    await flushPromises();
    expect(w.find('.account-error__title').text()).toBe(title);
    expect(w.find('.account-error__detail').text()).toBe(detail);
    expect(w.text()).toContain('最近无扣费记录');
    expect(w.text()).not.toContain('更新于');
  });

  it('counts a loader that rejects as unknown', async () => {
    const w = mountWith(async () => Promise.reject(new Error('boom')), async () => ({ ok: true, data: page([]) }));
    await flushPromises();
    expect(w.find('.account-error__title').text()).toBe('查询失败');
  });

  it('drops the results of a load that a reopen superseded', async () => {
    const first = deferred<AccountLoadResult<AccountBalance>>();
    const calls: Promise<AccountLoadResult<AccountBalance>>[] = [
      first.promise,
      Promise.resolve({ ok: true, data: { ...BALANCE, email: 'second@example.com' } }),
    ];
    const w = mountWith(() => calls.shift()!, async () => ({ ok: true, data: page([]) }));
    await w.setProps({ open: false });
    await w.setProps({ open: true });
    await flushPromises();
    first.resolve({ ok: true, data: { ...BALANCE, email: 'first@example.com' } });
    await flushPromises();
    expect(w.text()).toContain('second@example.com');
    expect(w.text()).not.toContain('first@example.com');
  });
});

describe('status check', () => {
  const probe = vi.fn(async () => ({ healthy: true, error: null }));

  it.each<[string, FakeChat['auth'], boolean, string]>([
    ['no connection', null, true, 'not-connected'],
    ['loopback without reading the vault', { gatewayUrl: 'http://127.0.0.1:9119', token: 't', mode: 'loopback', profile: null }, false, 'online'],
    ['gated with a stored login', { gatewayUrl: 'http://gw:9119', token: 't', mode: 'gated', profile: 'p' }, true, 'online'],
    ['gated without any login', { gatewayUrl: 'http://gw:9119', token: 't', mode: 'gated', profile: 'p' }, false, 'not-connected'],
  ])('places the data service for %s', async (_name, auth, stored, tier) => {
    const hasDataLogin = vi.fn(async () => stored);
    const check = createStatusCheck({ auth: () => auth, resolveAddress: async () => 'http://ds:9719', probe, hasDataLogin });
    await check.check();
    expect(check.dataTier.value).toBe(tier);
    if (auth?.mode === 'loopback' || !auth) expect(hasDataLogin).not.toHaveBeenCalled();
  });

  it('probes "（读取失败）" when the address cannot be read, and keeps only the newest check', async () => {
    const slow = deferred<{ healthy: boolean; error: string | null }>();
    const answers = [slow.promise, Promise.resolve({ healthy: false, error: 'connection refused' })];
    const seen: string[] = [];
    const auth = { gatewayUrl: 'http://gw:9119', token: 't', mode: 'loopback' as const, profile: null };
    const check = createStatusCheck({
      auth: () => auth,
      resolveAddress: async () => {
        throw new Error('settings unreadable');
      },
      probe: (address) => {
        seen.push(address);
        return answers.shift()!;
      },
    });
    const older = check.check();
    await check.check();
    slow.resolve({ healthy: true, error: null });
    await older;
    expect(seen).toEqual(['（读取失败）', '（读取失败）']);
    expect(check.dataTier.value).toBe('offline');
    expect(check.error.value).toBe('connection refused');
    expect(check.probing.value).toBe(false);
  });
});

describe('StatusDialog', () => {
  it('reconnects a dropped connection before checking again, and shows why the service is offline', async () => {
    const chat = new FakeChat();
    chat.auth = { gatewayUrl: 'http://127.0.0.1:9119', token: 't', mode: 'loopback', profile: null };
    chat.state.value = 'closed';
    provideShellChat(chat);
    fake.onCommand('probe_data_service', () => ({
      healthy: false,
      version: null,
      service: null,
      minClientVersion: null,
      error: 'connection refused',
    }));
    const w = mount(StatusDialog, { props: { open: true } });
    await flushPromises();
    expect(w.text()).toContain('已断开');
    expect(w.text()).toContain('失败原因：connection refused');
    expect(w.text()).toContain('本机直连（loopback）');
    expect(w.text()).toContain('default');
    expect(w.text()).toContain('上次检测: ');
    await w.find('.status-dialog__recheck').trigger('click');
    await flushPromises();
    expect(chat.calls).toContain('reconnect');
    expect(fake.callsOf('probe_data_service')).toHaveLength(2);
  });
});

describe('StatusDialog under a refusing data service', () => {
  const unauthorized = (detail: string) =>
    new CommandFailure({ kind: 'unauthorized', detail, error_code: null, error_source: null, field_key: null, lead_id: null, step: null });

  it('shows beside the healthy probe that the last data request was refused, and then that one was answered', async () => {
    forgetLastDataRequest();
    const chat = new FakeChat();
    chat.auth = { gatewayUrl: 'http://127.0.0.1:9119', token: 't', mode: 'loopback', profile: null };
    chat.state.value = 'open';
    provideShellChat(chat);
    fake.onCommand('load_config', () => ({ dataServiceUrl: 'http://ds:9719' }));
    fake.onCommand('probe_data_service', () => ({ healthy: true, version: null, service: null, minClientVersion: null, error: null }));
    let refuse = true;
    fake.onCommand('fetch_data_view', () => {
      if (refuse) throw unauthorized('injected fault: token invalid');
      return { type: 'leads_list', generated_at: 'g', data: {}, stale: false, stale_since: null };
    });
    await expect(useDataService().fetchView('leads_list', { token: null })).rejects.toBeInstanceOf(DataViewError);
    const w = mount(StatusDialog, { props: { open: true } });
    await flushPromises();
    expect(w.text()).toContain('在线');
    const last = w.get('[data-testid=status-last-request]');
    expect(last.text()).toContain('登录凭证被拒绝：请重新登录');
    expect(last.text()).toContain('详情：injected fault: token invalid');
    expect(last.classes()).toContain('status-row__error');
    refuse = false;
    await useDataService().fetchView('leads_list', { token: null });
    await flushPromises();
    expect(w.get('[data-testid=status-last-request]').text()).toContain('正常');
    expect(w.get('[data-testid=status-last-request]').classes()).not.toContain('status-row__error');
  });

  it.each([
    ['a refused login', new DataViewError('auth', false, 'login failed: injected fault: token invalid'), '登录被拒绝：请重新登录'],
    ['a refused token', new DataViewError('auth', false, 'HTTP 401'), '登录凭证被拒绝：请重新登录'],
    ['an outage', new DataViewError('unreachable', true, "Couldn't connect to server"), '连接不上数据服务'],
    ['an answered request', null, '正常（数据服务已应答）'],
  ])('names %s', (_what, error, text) => {
    const check = createStatusCheck({ auth: () => null, lastRequest: () => ({ at: 0, error }) });
    expect(check.lastRequest.value?.text).toBe(text);
    expect(check.lastRequest.value?.failed).toBe(error !== null);
  });
});

describe('the active profile', () => {
  it('reads the same in the status dialog as in the settings, after a switch too', async () => {
    let active = 'tirn-agent';
    fake.onCommand('load_serve_state', () => ({ profile: active }));
    fake.onCommand('spawn_tirn_profile_use', (args) => ((active = String((args as { name: string }).name)), { exitCode: 0, stdout: '', stderr: '', timedOut: false }));
    fake.onCommand('probe_data_service', () => ({ healthy: true, version: '1', service: 'data', minClientVersion: null, error: null }));
    const chat = new FakeChat();
    chat.auth = { gatewayUrl: 'http://127.0.0.1:9119', token: 't', mode: 'loopback', profile: null };
    provideShellChat(chat);
    const status = mount(StatusDialog, { props: { open: true } });
    await flushPromises();
    expect(status.find('[data-status-profile]').text()).toBe('tirn-agent');

    const { default: ProfilePanel } = await import('@/settings/components/ProfilePanel.vue');
    const panel = mount(ProfilePanel);
    await flushPromises();
    expect(panel.find('[data-current-profile]').text()).toBe('tirn-agent');
    await panel.find('[name=profileName]').setValue('acme');
    await panel.find('form').trigger('submit');
    await panel.find('[data-profile-confirm-go]').trigger('click');
    await flushPromises();
    expect(status.find('[data-status-profile]').text()).toBe('acme');
    panel.unmount();
    status.unmount();
  });
});

describe('AboutDialog', () => {
  it.each<[string, string, number]>([
    ['a desktop-only machine runs only the application check', 'desktop', 0],
    ['a controller also checks the platform', 'controller', 1],
  ])('%s', async (_name, form, platformChecks) => {
    fake.onCommand('spawn_tirn_cli_form', () => ({ form, path: '/usr/bin/tirn', found: true }));
    fake.onPlugin('app', 'version', () => '0.5.2');
    fake.onPlugin('updater', 'check', () => null);
    fake.onCommand('spawn_tirn_upgrade_check', () => ({ code: 1, stdout: '', stderr: 'x' }));
    const w = mount(AboutDialog, { props: { open: true } });
    await flushPromises();
    expect(w.text()).toContain('版本 0.5.2');
    await w.find('.about-check').trigger('click');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_upgrade_check')).toHaveLength(platformChecks);
  });

  it('asks before upgrading the services that other desktops share', async () => {
    const report = { current_version: '0.5.1', available_version: '0.5.2', min_client_version: '0.5.0', update_available: true };
    fake.onCommand('spawn_tirn_cli_form', () => ({ form: 'controller', path: '/usr/bin/tirn', found: true }));
    fake.onPlugin('app', 'version', () => '0.5.2');
    fake.onPlugin('updater', 'check', () => null);
    fake.onCommand('spawn_tirn_upgrade_check', () => ({ exitCode: 0, stdout: JSON.stringify(report), stderr: '', timedOut: false }));
    fake.onCommand('spawn_tirn_upgrade_all', () => ({ exitCode: 0, stdout: 'upgraded', stderr: '', timedOut: false }));
    fake.onCommand('load_config', () => ({}));
    const w = mount(AboutDialog, { props: { open: true } });
    await flushPromises();
    await w.find('.about-check').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('发现平台组件新版本 v0.5.2');
    await w.find('.about-upgrade').trigger('click');
    expect(w.text()).toContain('确定现在升级？');
    expect(fake.callsOf('spawn_tirn_upgrade_all')).toHaveLength(0);
    await w.findAll('button').find((b) => b.text() === '确认升级')!.trigger('click');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_upgrade_all')).toHaveLength(1);
    expect(w.text()).toContain('平台组件已升级完成');
  });
});
