import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';
import { CommandFailure, installFake, type FakeFramework } from '../../tests/fakeFramework';
import { createAppShell, type AppShellVault } from './appShell';
import {
  checkRemoteForm,
  DATA_UNREACHABLE_TEXT,
  dataFieldPlaceholder,
  deriveDataUrl,
  BAD_DATA_ADDRESS_TEXT,
  CREDENTIALS_IN_ADDRESS_TEXT,
  BAD_GATEWAY_ADDRESS_TEXT,
  FILL_ALL_TEXT,
  fallbackProfile,
  gatewayUrlFromServe,
  guessedDataUnreachableText,
  NO_PROFILE_TEXT,
  NO_SERVE_TEXT,
  runDualLogin,
} from './login';
import { useLoginExpiry } from '@/bindings/loginExpiry';
import type { ServeState, TirnConfig } from '@/bindings/records';
import { HINTS } from './startup';
import type { ThemeMode } from '@/bindings/theme';
import { DEFAULT_CONFIG, FakeChat, recordingSleep } from './testSupport';

const SERVE: ServeState = { token: 'serve-tok', bindHost: '0.0.0.0', ostrelPort: 9119, dataPort: 9720, profile: 'tirn-agent' };
const NOW = new Date('2025-03-04T05:06:07.000Z');

let fake: FakeFramework;
let chat: FakeChat;
let stored: TirnConfig;
let writes: string[];
let vault: AppShellVault & { records: Map<string, string>; failing: Set<string> };

function makeVault() {
  const records = new Map<string, string>();
  const failing = new Set<string>();
  const op = (name: string, body: () => void) => async () => {
    if (failing.has(name)) throw new Error(`vault ${name} failed`);
    body();
    writes.push(name);
  };
  return {
    records,
    failing,
    getToken: async () => records.get('auth_token') ?? null,
    setToken: async (t: string) => op('setToken', () => records.set('auth_token', t))(),
    clearToken: op('clearToken', () => records.delete('auth_token')),
    setDataToken: async (t: string) => op('setDataToken', () => records.set('data_service_token', t))(),
    clearDataToken: op('clearDataToken', () => records.delete('data_service_token')),
    setDataCredentials: async (c: { username: string; password: string }) =>
      op('setDataCredentials', () => records.set('data_service_credentials', JSON.stringify(c)))(),
    clearDataCredentials: op('clearDataCredentials', () => records.delete('data_service_credentials')),
  };
}

function shell(mode: ThemeMode = 'auto') {
  const { sleep, waits } = recordingSleep();
  const app = createAppShell({
    chat,
    vault,
    theme: { mode: ref(mode), init: () => undefined },
    sleep,
    now: () => NOW,
    userAgent: () => 'TestAgent/1.0',
  });
  return { app, waits };
}

beforeEach(() => {
  fake = installFake();
  chat = new FakeChat();
  stored = { ...DEFAULT_CONFIG };
  writes = [];
  vault = makeVault();
  fake.onCommand('load_config', () => structuredClone(stored));
  fake.onCommand('save_config', (a) => {
    stored = structuredClone(a.config as TirnConfig);
    writes.push('config');
    return null;
  });
  fake.onCommand('revision_stream_restart', () => {
    writes.push('bridge');
    return null;
  });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

describe('addresses', () => {
  it('derives the gateway and data-service addresses from the serve state', () => {
    expect(gatewayUrlFromServe(SERVE)).toBe('http://127.0.0.1:9119');
    expect(gatewayUrlFromServe({ ...SERVE, bindHost: '192.168.1.20' })).toBe('http://192.168.1.20:9119');
    expect(gatewayUrlFromServe({ ...SERVE, bindHost: '::1' })).toBe('http://[::1]:9119');
  });

  it.each([
    ['http://192.168.1.20:9119/', 'http://192.168.1.20:9719'],
    ['  https://gw.example:443  ', 'https://gw.example:9719'],
    ['http://gw.lan/', 'http://gw.lan:9719'],
    ['http://gw.lan', 'http://gw.lan:9719'],
    ['HTTP://gw.lan:9119', '自动推导 <gateway主机>:9719'],
    ['http://gw.lan:9119/api', '自动推导 <gateway主机>:9719'],
    ['gw.lan:9119', '自动推导 <gateway主机>:9719'],
    ['', '自动推导 <gateway主机>:9719'],
  ])('the data field placeholder for %j is %j', (input, placeholder) => {
    expect(dataFieldPlaceholder(input)).toBe(placeholder);
  });

  it.each([
    ['http://192.168.1.20:9119/', 'http://192.168.1.20:9719'],
    ['http://gw.lan', 'http://gw.lan:9719'],
    ['not a url', null],
  ])('the derived data-service address of %j is %j', (gateway, data) => {
    expect(deriveDataUrl(gateway)).toBe(data);
  });
});

describe('checkRemoteForm', () => {
  const full = { url: ' http://gw:9119 ', dataUrl: ' ', profile: ' tirn-agent ', username: ' demo ', password: ' p ' };
  it.each([
    ['accepts a password of spaces, untrimmed', { ...full, password: '   ' }, null, null],
    ['accepts an https address without a port', { ...full, url: 'https://gw.example' }, null, null],
    ['refuses a user name of spaces', { ...full, username: '   ' }, FILL_ALL_TEXT, 'username'],
    ['refuses an empty password', { ...full, password: '' }, FILL_ALL_TEXT, 'password'],
    ['refuses an empty gateway address', { ...full, url: '' }, FILL_ALL_TEXT, 'url'],
    ['refuses an ftp address', { ...full, url: 'ftp://x' }, BAD_GATEWAY_ADDRESS_TEXT, 'url'],
    ['refuses an address without a scheme', { ...full, url: '192.168.1.20:9119' }, BAD_GATEWAY_ADDRESS_TEXT, 'url'],
    ['refuses a text that is no address', { ...full, url: 'http://' }, BAD_GATEWAY_ADDRESS_TEXT, 'url'],
    ['refuses a data address of another scheme', { ...full, dataUrl: 'ws://gw:9719' }, BAD_DATA_ADDRESS_TEXT, 'dataUrl'],
    ['refuses a gateway address with credentials', { ...full, url: 'http://u:pw@gw:9119' }, CREDENTIALS_IN_ADDRESS_TEXT, 'url'],
    ['refuses a gateway address with a user name only', { ...full, url: 'https://u@gw' }, CREDENTIALS_IN_ADDRESS_TEXT, 'url'],
    ['refuses a data address with credentials', { ...full, dataUrl: 'http://u:pw@gw:9719' }, CREDENTIALS_IN_ADDRESS_TEXT, 'dataUrl'],
    ['accepts an @ in the path', { ...full, url: 'http://gw:9119/a@b' }, null, null],
  ])('%s', (_name, form, error, field) => {
    const r = checkRemoteForm(form);
    if (error) expect(r).toEqual({ ok: false, error, field });
    else expect(r.ok).toBe(true);
  });

  it.each([
    ['the serve of this machine', 'http://192.168.1.20:9119', { ostrelPort: 9119, profile: 'default' }, 'default'],
    ['another gateway', 'http://192.168.1.30:9200', { ostrelPort: 9119, profile: 'default' }, 'tirn-agent'],
    ['a serve that names no profile', 'http://127.0.0.1:9119', { ostrelPort: 9119 }, 'tirn-agent'],
    ['no serve on this machine', 'http://127.0.0.1:9119', null, 'tirn-agent'],
    ['an address that does not parse', 'gw', { ostrelPort: 9119, profile: 'default' }, 'tirn-agent'],
  ])('an empty Profile with %s', (_name, url, serve, profile) => {
    const form = { url, dataUrl: '', profile: '  ', username: 'u', password: 'p' };
    const checked = checkRemoteForm(form, fallbackProfile(url, serve));
    expect(checked.ok ? checked.request.profile : checked.error).toBe(url === 'gw' ? BAD_GATEWAY_ADDRESS_TEXT : profile);
  });

  it('takes the default profile that the field shows when it is left empty', () => {
    expect(checkRemoteForm({ ...full, profile: '  ' })).toMatchObject({ ok: true, request: { profile: 'tirn-agent' } });
  });

  it('trims every field but the password and gives null for an empty data address', () => {
    expect(checkRemoteForm(full)).toEqual({
      ok: true,
      request: { url: 'http://gw:9119', dataUrl: null, profile: 'tirn-agent', username: 'demo', password: ' p ' },
    });
  });
});

describe('runDualLogin', () => {
  function dataService(answers: Array<'ok' | 'refused' | 'down'>, healthy: boolean) {
    const queue = [...answers];
    fake.onCommand('login_data_service', () => {
      const next = queue.length > 1 ? queue.shift() : queue[0];
      if (next === 'ok') return { token: 'data-tok', expires_at: '2025-03-04T17:00:00Z' };
      throw new CommandFailure(next === 'refused' ? 'login failed: invalid credentials' : 'error sending request');
    });
    fake.onCommand('probe_data_service', () => ({
      healthy,
      version: null,
      service: null,
      minClientVersion: null,
      error: healthy ? null : 'connection refused',
    }));
  }

  it('stops after one attempt when a healthy data service refuses the password', async () => {
    dataService(['refused'], true);
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    const { sleep, waits } = recordingSleep();
    const r = await runDualLogin('http://gw:9119', 'demo', 'wrong', 'http://gw:9719', { ...vault, sleep });
    expect(r).toEqual({
      ostrel: { ok: true, token: 'gw-tok' },
      dataNotice: '数据服务登录失败：login failed: invalid credentials',
    });
    expect(fake.callsOf('login_data_service')).toHaveLength(1);
    expect(waits).toEqual([]);
  });

  it('waits for the data side of a failed gateway login, without a data-service warning', async () => {
    dataService(['down'], false);
    fake.onCommand('login_password', () => {
      throw new CommandFailure("failed to fetch providers: Couldn't connect to server");
    });
    const { sleep, waits } = recordingSleep();
    const r = await runDualLogin('http://gw:9119', 'demo', 'pw', 'http://gw:9719', { ...vault, sleep });
    expect(r).toEqual({ ostrel: { ok: false, error: "failed to fetch providers: Couldn't connect to server" }, dataNotice: null });
    // The attempt is over only once its data side has settled.
    expect(fake.callsOf('login_data_service')).toHaveLength(4);
    expect(waits).toEqual([800, 2000, 4000]);
  });

  it('tries a downed data service four times, then says it is unreachable', async () => {
    dataService(['down'], false);
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    const { sleep, waits } = recordingSleep();
    const r = await runDualLogin('http://gw:9119', 'demo', 'pw', null, { ...vault, sleep });
    expect(r).toEqual({ ostrel: { ok: true, token: 'gw-tok' }, dataNotice: DATA_UNREACHABLE_TEXT });
    expect(fake.callsOf('login_data_service')).toHaveLength(4);
    // no address given: the stored one
    expect(fake.callsOf('login_data_service')[0]!.dataServiceUrl).toBe('http://127.0.0.1:9719');
    expect(waits).toEqual([800, 2000, 4000]);
    expect(vault.records.size).toBe(0);
  });

  it('says at once that a guessed data address does not answer, and where to give the right one', async () => {
    dataService(['down'], false);
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    const { sleep, waits } = recordingSleep();
    const r = await runDualLogin('http://gw:9119', 'demo', 'pw', 'http://gw:9719', { ...vault, sleep, dataUrlGuessed: true });
    expect(r).toEqual({ ostrel: { ok: true, token: 'gw-tok' }, dataNotice: guessedDataUnreachableText('http://gw:9719') });
    expect(r.dataNotice).toContain('“数据服务地址（可选）”');
    expect(fake.callsOf('login_data_service')).toEqual([]);
    expect(waits).toEqual([]);
  });

  it('logs in at a guessed data address that answers', async () => {
    dataService(['ok'], true);
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    const r = await runDualLogin('http://gw:9119', 'demo', 'pw', 'http://gw:9719', { ...vault, dataUrlGuessed: true });
    expect(r).toEqual({ ostrel: { ok: true, token: 'gw-tok' }, dataNotice: null });
    expect(vault.records.get('data_service_token')).toBe('data-tok');
  });

  it('stores the data token, then the credentials, then restarts the bridge with the token', async () => {
    dataService(['down', 'ok'], false);
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    const { sleep } = recordingSleep();
    const r = await runDualLogin('http://gw:9119', 'demo', 'pw', 'http://gw:9719', {
      ...vault,
      sleep,
      setDataToken: async (t) => {
        await vault.setDataToken(t);
      },
    });
    expect(r.dataNotice).toBeNull();
    expect(writes).toEqual(['setDataToken', 'setDataCredentials', 'bridge']);
    expect(JSON.parse(vault.records.get('data_service_credentials')!)).toEqual({ username: 'demo', password: 'pw' });
  });

  it('passes a rejected gateway login on as its message', async () => {
    dataService(['ok'], true);
    fake.onCommand('login_password', () => {
      throw new Error('bridge gone');
    });
    const r = await runDualLogin('http://gw:9119', 'demo', 'pw', 'http://gw:9719', vault);
    expect(r.ostrel).toEqual({ ok: false, error: 'bridge gone' });
  });
});

describe('loginRemote', () => {
  beforeEach(() => {
    fake.onCommand('login_data_service', () => ({ token: 'data-tok', expires_at: 'x' }));
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    fake.onCommand('probe_data_service', () => ({ healthy: true, version: null, service: null, minClientVersion: null, error: null }));
  });
  const request = { url: 'http://gw.lan:9119/', dataUrl: null, profile: 'tirn-agent', username: 'demo', password: 'pw' };

  it('stores the token and the settings, connects gated and opens the workspace', async () => {
    const { app } = shell('dark');
    await app.loginRemote(request);
    expect(app.connected.value).toBe(true);
    expect(app.errorText.value).toBe('');
    expect(fake.callsOf('login_data_service')[0]!.dataServiceUrl).toBe('http://gw.lan:9719');
    expect(chat.connects).toEqual([
      { gatewayUrl: 'http://gw.lan:9119/', token: 'gw-tok', options: { mode: 'gated', profile: 'tirn-agent' } },
    ]);
    expect(stored).toEqual({
      gatewayUrl: 'http://gw.lan:9119/',
      deviceName: 'TestAgent/1.0',
      displayName: 'demo',
      hasAuthToken: true,
      lastConnectedAt: NOW.toISOString(),
      theme: 'dark',
      dataServiceUrl: 'http://gw.lan:9719',
      profile: 'tirn-agent',
    });
    expect(writes.slice(0, 5)).toEqual(['setDataToken', 'setDataCredentials', 'bridge', 'setToken', 'config']);
  });

  it.each([
    ['too many login attempts, try later', '登录尝试次数过多：请稍等几分钟再试。', '', null],
    ['invalid credentials', '用户名或密码不对：请核对后重新输入密码。', '', 'password'],
    ["failed to fetch providers: Couldn't connect to server", '连不上这个 Gateway 地址：请确认地址和端口无误，且部署机上的 tirn serve 正在运行。', '', 'url'],
    ['failed to fetch providers: HTTP 404 Not Found', '这个地址有服务应答，但它不是 Gateway 的登录接口：请检查地址和端口。', '', 'url'],
    // Only the catch-all keeps the raw text: it is the one clue there.
    ['login failed: HTTP 500 Internal Server Error', '登录 Gateway 失败：请检查地址与账号后重试。', 'login failed: HTTP 500 Internal Server Error', null],
  ])('explains the gateway refusal %s in plain words and keeps the login screen', async (raw, sentence, detail, field) => {
    fake.onCommand('login_password', () => {
      throw new CommandFailure(raw);
    });
    const { app } = shell();
    await app.loginRemote(request);
    expect(app.connected.value).toBe(false);
    expect([app.errorText.value, app.errorDetail.value, app.errorField.value]).toEqual([sentence, detail, field]);
    expect(stored.hasAuthToken).toBe(false);
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    await app.loginRemote(request);
    expect([app.errorText.value, app.errorDetail.value, app.errorField.value]).toEqual(['', '', null]);
  });

  it('writes nothing for an attempt whose data side answers after a later login', async () => {
    let late: (value: unknown) => void = () => undefined;
    fake.onCommand('login_password', (args) => {
      if (args.username === 'first') throw new CommandFailure('invalid credentials');
      return { token: 'gw-tok' };
    });
    fake.onCommand('login_data_service', (args) =>
      args.username === 'first' ? new Promise((resolve) => (late = resolve)) : { token: 'data-tok', expires_at: 'x' },
    );
    const { app } = shell();
    const first = app.loginRemote({ ...request, username: 'first', password: 'old' });
    await vi.waitFor(() => expect(fake.callsOf('login_data_service')).toHaveLength(1));
    await app.loginRemote(request);
    expect(app.connected.value).toBe(true);
    late({ token: 'stale-data-tok', expires_at: 'x' });
    await first;
    // Whatever that data side does next, it has done by the next task.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(vault.records.get('data_service_token')).toBe('data-tok');
    expect(vault.records.get('data_service_credentials')).toBe(JSON.stringify({ username: 'demo', password: 'pw' }));
    expect(writes.filter((w) => w === 'bridge')).toHaveLength(2);
    expect([app.errorText.value, app.connected.value]).toEqual(['', true]);
  });

  it('probes a data address guessed from the gateway before logging in there', async () => {
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    fake.onCommand('probe_data_service', () => ({ healthy: false, version: null, service: null, minClientVersion: null, error: 'refused' }));
    fake.onCommand('login_data_service', () => {
      throw new CommandFailure('error sending request');
    });
    const { app, waits } = shell();
    await app.loginRemote(request);
    expect(app.connected.value).toBe(true);
    expect(app.dataNotice.value).toBe(guessedDataUnreachableText('http://gw.lan:9719'));
    expect(fake.callsOf('login_data_service')).toEqual([]);
    expect(waits).toEqual([]);
    // A typed address is the user's own: it gets the full retries.
    await app.loginRemote({ ...request, dataUrl: 'http://data.lan:9719' });
    expect(fake.callsOf('login_data_service')).toHaveLength(4);
    expect(app.dataNotice.value).toBe(DATA_UNREACHABLE_TEXT);
  });

  it('says so when the login worked but the channel did not open', async () => {
    chat.failures = [new Error('ws-ticket mint 失败（gated 登录态失效？）: 401')];
    const { app } = shell();
    await app.loginRemote(request);
    expect(app.connected.value).toBe(false);
    expect(app.errorText.value).toBe('登录成功但连接失败：ws-ticket mint 失败（gated 登录态失效？）: 401');
  });

  it('stops with a message when the gateway token cannot be stored', async () => {
    vault.failing.add('setToken');
    const { app } = shell();
    await app.loginRemote(request);
    expect(app.connected.value).toBe(false);
    expect(app.errorText.value).toBe('登录凭证保存失败：vault setToken failed');
    expect(chat.connects).toEqual([]);
    expect(writes).not.toContain('config');
  });
});

describe('loginLocal', () => {
  function serve(value: ServeState | null | 'fails') {
    fake.onCommand('load_serve_state', () => {
      if (value === 'fails') throw new CommandFailure('expected `,` at line 2 column 3');
      return value;
    });
  }
  beforeEach(() => {
    fake.onCommand('save_onboard_pairing', () => {
      writes.push('pairing');
      return null;
    });
  });

  it.each<[string, ServeState | null | 'fails', string]>([
    ['a serve state that cannot be read', 'fails', '读取本机 serve 状态失败：expected `,` at line 2 column 3'],
    ['no serve state', null, NO_SERVE_TEXT],
    ['a serve state without a profile', { ...SERVE, profile: undefined }, NO_PROFILE_TEXT],
  ])('refuses %s', async (_name, value, text) => {
    serve(value);
    const { app } = shell();
    await app.loginLocal();
    expect(app.errorText.value).toBe(text);
    expect(chat.connects).toEqual([]);
  });

  it('connects, leaves no remote data login in use, then writes the pairing, then the settings', async () => {
    serve(SERVE);
    stored = { ...stored, deviceName: 'Mei 的电脑', displayName: 'Mei', hasAuthToken: true, profile: 'old' };
    // Left by a gated login whose restore failed.
    vault.records.set('data_service_token', 'remote-tok');
    vault.records.set('data_service_credentials', '{"username":"far","password":"pw"}');
    const { app } = shell('light');
    await app.loginLocal();
    expect(app.connected.value).toBe(true);
    expect(chat.connects).toEqual([
      { gatewayUrl: 'http://127.0.0.1:9119', token: 'serve-tok', options: { profile: 'tirn-agent' } },
    ]);
    expect(fake.callsOf('save_onboard_pairing')).toEqual([
      { gatewayUrl: 'http://127.0.0.1:9119', sessionToken: 'serve-tok', profile: 'tirn-agent' },
    ]);
    expect(stored).toEqual({
      gatewayUrl: 'http://127.0.0.1:9119',
      deviceName: 'Mei 的电脑',
      displayName: 'Mei',
      hasAuthToken: false,
      lastConnectedAt: NOW.toISOString(),
      theme: 'light',
      dataServiceUrl: 'http://127.0.0.1:9720',
    });
    expect(writes).toEqual(['clearDataToken', 'clearDataCredentials', 'pairing', 'config', 'bridge']);
    expect([...vault.records.keys()]).toEqual([]);
  });

  it('opens the workspace with a notice when the pairing cannot be saved, leaving the settings', async () => {
    serve(SERVE);
    fake.onCommand('save_onboard_pairing', () => {
      throw new CommandFailure('Permission denied (os error 13)');
    });
    const before = structuredClone(stored);
    const { app } = shell();
    await app.loginLocal();
    expect(app.connected.value).toBe(true);
    expect(app.dataNotice.value).toBe('自动登录持久化失败：Permission denied (os error 13)');
    expect(stored).toEqual(before);
  });

  it('explains a gateway that now asks for a password', async () => {
    serve(SERVE);
    chat.failures = [new Error('401')];
    fake.onCommand('probe_gateway', () => ({ reachable: true, authRequired: true, status: 'ok' }));
    const { app } = shell();
    await app.loginLocal();
    expect(app.connected.value).toBe(false);
    expect(app.errorText.value).toBe(HINTS.localLogin.mismatch);
    // a local login is tried once
    expect(chat.connects).toHaveLength(1);
  });

  it('suggests a token resync when the gateway is up in loopback mode and refuses', async () => {
    serve(SERVE);
    chat.failures = [new Error('401')];
    fake.onCommand('probe_gateway', () => ({ reachable: true, authRequired: false, status: 'ok' }));
    const { app } = shell();
    await app.loginLocal();
    expect(app.errorText.value).toBe(HINTS.localLogin.sameMode);
  });
});

describe('signOut', () => {
  beforeEach(() => {
    fake.onCommand('clear_onboard_pairing', () => {
      writes.push('clear-pairing');
      return null;
    });
  });

  it('removes every record, the pairing and the token flag, and keeps addresses and names', async () => {
    stored = { ...stored, gatewayUrl: 'http://gw:9119', displayName: 'demo', hasAuthToken: true, profile: 'tirn-agent' };
    for (const key of ['auth_token', 'data_service_token', 'data_service_credentials']) vault.records.set(key, 'x');
    useLoginExpiry().expire('data');
    const { app } = shell();
    await app.signOut();
    expect(useLoginExpiry().expired.value).toBe(false);
    expect(vault.records.size).toBe(0);
    expect(writes).toEqual(['clear-pairing', 'clearToken', 'clearDataToken', 'clearDataCredentials', 'config']);
    expect(stored).toEqual({ ...DEFAULT_CONFIG, gatewayUrl: 'http://gw:9119', displayName: 'demo' });
    expect(chat.calls).toEqual(['disconnect']);
    expect(app.connected.value).toBe(false);
    expect(app.signOutNotice.value).toBe('');
  });

  it("forgets the login's notes and offers its profile to the next login", async () => {
    fake.onCommand('login_password', () => ({ token: 'gw-tok' }));
    fake.onCommand('probe_data_service', () => ({ healthy: false, version: null, service: null, minClientVersion: null, error: 'refused' }));
    const { app } = shell();
    await app.loginRemote({ url: 'http://gw:9119', dataUrl: null, profile: 'sales-eu', username: 'demo', password: 'pw' });
    expect(app.dataNotice.value).not.toBe('');
    await app.signOut();
    expect([app.dataNotice.value, app.errorText.value, app.lastProfile.value]).toEqual(['', '', 'sales-eu']);
  });

  it('goes on past a vault that is unavailable and a pairing that cannot be cleared', async () => {
    fake.onCommand('clear_onboard_pairing', () => {
      throw new CommandFailure('Permission denied');
    });
    vault.failing.add('clearToken');
    vault.failing.add('clearDataCredentials');
    vault.records.set('data_service_token', 'x');
    stored = { ...stored, hasAuthToken: true };
    const { app } = shell();
    await app.signOut();
    expect(vault.records.has('data_service_token')).toBe(false);
    expect(stored.hasAuthToken).toBe(false);
    expect(chat.calls).toEqual(['disconnect']);
    expect(console.error).toHaveBeenCalledWith('clear onboard pairing failed:', 'Permission denied');
    expect(console.error).toHaveBeenCalledWith('vault clear auth_token failed:', expect.any(Error));
    expect(app.signOutNotice.value).toBe(
      '退出登录时未能清除：本机自动登录配对、网关登录令牌、数据服务账号凭据。它们仍留在本机，可重新登录后再退出一次。',
    );
    fake.onCommand('load_serve_state', () => null);
    await app.loginLocal();
    expect(app.signOutNotice.value).toBe('');
  });

  it('names the token flag when the settings cannot be written', async () => {
    fake.onCommand('save_config', () => {
      throw new CommandFailure('read-only file system');
    });
    const { app } = shell();
    await app.signOut();
    expect(app.signOutNotice.value).toBe('退出登录时未能清除：设置中的登录标记。它们仍留在本机，可重新登录后再退出一次。');
  });

  it('still signs out when the settings cannot be read', async () => {
    fake.onCommand('load_config', () => {
      throw new CommandFailure('EOF while parsing');
    });
    const { app } = shell();
    await app.signOut();
    expect(console.error).toHaveBeenCalledWith(
      'config credential reset failed:',
      'updateConfig 读配置失败，未写入：EOF while parsing',
    );
    expect(chat.calls).toEqual(['disconnect']);
    expect(app.signOutNotice.value).toContain('设置中的登录标记');
  });
});
