import { beforeEach, describe, expect, it, vi } from 'vitest';
import { readDataToken, resetVaultForTests, useVaultAuth, warmVault } from '@/bindings/vaultAuth';
import { FakeVault, installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
let store: FakeVault;

beforeEach(() => {
  resetVaultForTests();
  fake = installFake();
  store = new FakeVault().install(fake);
});

describe('useVaultAuth', () => {
  it.each([
    ['getToken', 'auth_token'],
    ['getDataToken', 'data_service_token'],
  ] as const)('%s gives null when the record is absent and the text when present', async (getter, key) => {
    const auth = useVaultAuth();
    await expect(auth[getter]()).resolves.toBeNull();
    store.putText(key, 'tok-é');
    resetVaultForTests();
    await expect(auth[getter]()).resolves.toBe('tok-é');
  });

  it('sends a read of an open vault in the same turn, before work already queued on the page runs', async () => {
    const auth = useVaultAuth();
    await auth.getDataToken();
    const reads = () => fake.pluginCalls.filter((c) => c.name === 'vault:get_store_record').length;
    const before = reads();
    const done = auth.getDataToken();
    expect(reads()).toBe(before + 1);
    await done;
  });

  it('opens the snapshot in the data folder with the password the backend hands over', async () => {
    store.password = 'from-settings';
    await useVaultAuth().getToken();
    const init = fake.pluginCalls.find((c) => c.name === 'vault:initialize');
    expect(init?.args).toEqual({ path: '/data/app/tirn-desktop.hold', password: 'from-settings' });
    // first run: the client is created because the snapshot did not hold it
    expect(fake.pluginCalls.map((c) => c.name)).toContain('vault:create_client');
  });

  it('reads a token saved in an earlier run after a restart', async () => {
    await useVaultAuth().setDataToken('persisted');
    resetVaultForTests();
    store.records.clear();
    store.clients.clear();
    await expect(useVaultAuth().getDataToken()).resolves.toBe('persisted');
    expect(fake.pluginCalls.filter((c) => c.name === 'vault:create_client')).toHaveLength(1);
  });

  it.each([
    ['setToken', ['t'], 'save_store_record'],
    ['setDataToken', ['t'], 'save'],
    ['setDataCredentials', [{ username: 'u', password: 'p' }], 'save_store_record'],
    ['clearToken', [], 'remove_store_record'],
    ['clearDataCredentials', [], 'save'],
  ] as const)('%s rejects with the vault error of %s', async (op, args, failing) => {
    const auth = useVaultAuth() as unknown as Record<string, (...a: unknown[]) => Promise<void>>;
    await auth.getToken!(); // opened
    const vaultError = new Error(`${failing} refused`);
    store.failNext[failing] = vaultError;
    await expect(auth[op]!(...args)).rejects.toBe(vaultError);
  });

  it('runs vault writes one at a time and a failure does not block the next', async () => {
    const auth = useVaultAuth();
    store.failNext.save = new Error('disk full');
    const results = await Promise.allSettled([
      auth.setDataToken('first'),
      auth.setDataCredentials({ username: 'u', password: 'p' }),
      auth.setToken('gw'),
    ]);
    expect(results.map((r) => r.status)).toEqual(['rejected', 'fulfilled', 'fulfilled']);
    const ops = fake.pluginCalls.map((c) => c.name).filter((n) => /save|remove/.test(n));
    expect(ops).toEqual([
      'vault:save_store_record', 'vault:save',
      'vault:save_store_record', 'vault:save',
      'vault:save_store_record', 'vault:save',
    ]);
    expect(store.savedText('auth_token')).toBe('gw');
    expect(JSON.parse(store.savedText('data_service_credentials')!)).toEqual({ username: 'u', password: 'p' });
  });

  it.each([
    ['a valid record', '{"username":"u","password":"p","extra":1}', { username: 'u', password: 'p' }, null],
    ['a missing password', '{"username":"u"}', null, 'data credentials shape invalid（vault 数据损坏？），按无凭证处理'],
    ['a non-object', '"u:p"', null, 'data credentials shape invalid（vault 数据损坏？），按无凭证处理'],
    ['broken JSON', '{"username":', null, 'data credentials JSON parse failed:'],
  ])('getDataCredentials with %s', async (_label, text, expected, logged) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    store.putText('data_service_credentials', text);
    await expect(useVaultAuth().getDataCredentials()).resolves.toEqual(expected);
    if (logged) expect(error.mock.calls[0]).toContain(logged);
    else expect(error).not.toHaveBeenCalled();
  });

  it('retries opening after a failed first attempt', async () => {
    store.failNext.initialize = new Error('snapshot locked');
    await expect(useVaultAuth().getToken()).rejects.toThrow('snapshot locked');
    await expect(useVaultAuth().getToken()).resolves.toBeNull();
    expect(fake.pluginCalls.filter((c) => c.name === 'vault:initialize')).toHaveLength(2);
  });

  it('shares one opening attempt between concurrent callers', async () => {
    const auth = useVaultAuth();
    warmVault();
    await Promise.all([auth.getToken(), auth.getDataToken(), auth.getDataCredentials()]);
    expect(fake.pluginCalls.filter((c) => c.name === 'vault:initialize')).toHaveLength(1);
  });

  it('refuses to open without a password from the backend', async () => {
    store.password = '';
    await expect(useVaultAuth().getToken()).rejects.toThrow('vault password unavailable');
  });
});

describe('readDataToken', () => {
  it.each([
    ['a stored token', 'tok', 'tok'],
    ['an empty token', '', null],
  ])('gives %s as %s', async (_l, stored, expected) => {
    store.putText('data_service_token', stored);
    await expect(readDataToken('t')).resolves.toBe(expected);
  });

  it('never rejects: a failed read is logged under the caller tag and counts as no token', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    store.failNext.get_store_record = new Error('decrypt failed');
    await expect(readDataToken('useDataService')).resolves.toBeNull();
    expect(warn.mock.calls[0]?.[0]).toBe('[useDataService] vault token 读取失败，按无 token 继续：');
  });

  it('warmVault ignores a failure', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    store.failNext.password = new Error('no setting');
    expect(() => warmVault()).not.toThrow();
    await expect(readDataToken('x')).resolves.toBeNull();
  });
});
