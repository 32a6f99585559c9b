import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createRequestGeneration,
  DataViewError,
  failedBeforeSending,
  mapDataServiceFailure,
  resolveDataServiceUrl,
  toDataViewError,
  useDataService,
} from '@/data/dataService';
import { useLoginExpiry } from '@/bindings/loginExpiry';
import type { DataServiceError } from '@/bindings/records';
import { resetVaultForTests, useVaultAuth } from '@/bindings/vaultAuth';
import { ref } from 'vue';
import { createAppShell } from '@/shell/appShell';
import { FakeChat } from '@/shell/testSupport';
import { CommandFailure, FakeVault, installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
let vault: FakeVault;

function failure(kind: string, detail = 'x', extra: Partial<DataServiceError> = {}): DataServiceError {
  return { kind, detail, error_code: null, error_source: null, field_key: null, lead_id: null, step: null, ...extra } as DataServiceError;
}
const refused = () => new CommandFailure(failure('network', "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9719"));
const timedOut = () => new CommandFailure(failure('network', 'Timeout was reached: Operation timed out after 20000 milliseconds'));

beforeEach(() => {
  vi.useFakeTimers();
  resetVaultForTests();
  useLoginExpiry().clear();
  fake = installFake();
  vault = new FakeVault().install(fake);
  fake.onCommand('load_config', () => ({ dataServiceUrl: 'http://ds:9719' }));
  fake.onCommand('revision_stream_restart', () => null);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.useRealTimers());

/** Answers one command from a script of outcomes, recording when each call came. */
function script(name: string, outcomes: (() => unknown)[]) {
  const times: number[] = [];
  fake.onCommand(name, (args) => {
    times.push(Date.now());
    const next = outcomes.shift();
    if (!next) throw new Error(`unexpected call of ${name} with ${JSON.stringify(args)}`);
    return next();
  });
  return times;
}
const raise = (f: () => CommandFailure) => () => {
  throw f();
};

describe('retries', () => {
  it('retries a read after 400, 1200 and 3600 ms and then succeeds, telling once that it left', async () => {
    const times = script('get_data_service_raw', [raise(refused), raise(timedOut), raise(refused), () => '{"ok":true}']);
    const start = Date.now();
    const sent = vi.fn(() => expect(fake.callsOf('get_data_service_raw')).toHaveLength(1));
    const pending = useDataService().getData('/api/v1/workspace/revision', { sent });
    await vi.runAllTimersAsync();
    await expect(pending).resolves.toEqual({ ok: true });
    expect(times.map((t) => t - start)).toEqual([0, 400, 1600, 5200]);
    expect(sent).toHaveBeenCalledTimes(1);
  });

  it('gives up after the fourth network failure with a retryable unreachable error', async () => {
    const times = script('fetch_data_view', [raise(refused), raise(refused), raise(refused), raise(refused)]);
    const pending = useDataService().fetchView('leads_list').catch((e: unknown) => e);
    await vi.runAllTimersAsync();
    const error = (await pending) as DataViewError;
    expect(times).toHaveLength(4);
    expect(error).toBeInstanceOf(DataViewError);
    expect([error.kind, error.retryable]).toEqual(['unreachable', true]);
  });

  it.each([
    ['not_found', 'not-found', false],
    ['upstream', 'upstream', true],
    ['http_error', 'upstream', false],
  ])('does not retry a %s failure', async (kind, mapped, retryable) => {
    const times = script('get_data_service_raw', [raise(() => new CommandFailure(failure(kind, 'HTTP 500')))]);
    const pending = useDataService().getData('/api/v1/x').catch((e: unknown) => e);
    await vi.runAllTimersAsync();
    expect(times).toHaveLength(1);
    expect(await pending).toMatchObject({ kind: mapped, retryable });
  });

  it.each([
    ['postData', 'post_data_service'],
    ['patchData', 'patch_data_service'],
    ['putData', 'put_data_service'],
  ] as const)('%s never resends a write that may have reached the service', async (method, command) => {
    const times = script(command, [raise(timedOut)]);
    const pending = useDataService()[method]('/api/v1/workspace/leads/profiling', { ids: ['c1'] }).catch((e: unknown) => e);
    await vi.runAllTimersAsync();
    expect(times).toHaveLength(1);
    expect(await pending).toMatchObject({ kind: 'unreachable', retryable: true });
  });

  it('resends a write whose connection was refused, since it never left', async () => {
    const times = script('post_data_service', [raise(refused), () => '{"task_id":"t1"}']);
    const pending = useDataService().postData('/api/v1/tasks', { product: 'pump' });
    await vi.runAllTimersAsync();
    await expect(pending).resolves.toEqual({ task_id: 't1' });
    expect(times).toHaveLength(2);
  });

  it.each([
    ["Couldn't resolve host name: Could not resolve host: ds", true],
    ['Could not connect to server', true],
    ['SSL connect error', true],
    ['header Authorization cannot be sent: invalid character', true],
    ['Timeout was reached', false],
    ['Failure when receiving data from the peer', false],
    ['Recv failure: Connection reset by peer', false],
  ])('network failure %j counts as unsent: %s', (detail, unsent) => {
    expect(failedBeforeSending(failure('network', detail))).toBe(unsent);
  });
});

describe('re-login', () => {
  function storeCredentials() {
    vault.putText('data_service_token', 'old');
    vault.putText('data_service_credentials', JSON.stringify({ username: 'ana', password: 'pw' }));
  }
  const unauthorized = () => new CommandFailure(failure('unauthorized', 'token expired'));

  it('logs in once for concurrent refusals and retries both with the new token, then restarts the bridge with it', async () => {
    storeCredentials();
    const tokens: unknown[] = [];
    fake.onCommand('get_data_service_raw', (args) => {
      tokens.push(args.token);
      if (args.token === 'old') throw unauthorized();
      return '[]';
    });
    let logins = 0;
    fake.onCommand('login_data_service', async (args) => {
      logins++;
      expect(args).toEqual({ dataServiceUrl: 'http://ds:9719', username: 'ana', password: 'pw' });
      return { token: 'new', expires_at: '2026-01-01T00:00:00Z' };
    });
    const ds = useDataService();
    const results = await Promise.all([ds.getData('/api/v1/a'), ds.getData('/api/v1/b')]);
    await vi.runAllTimersAsync();
    expect(results).toEqual([[], []]);
    expect(logins).toBe(1);
    expect(tokens).toEqual(['old', 'old', 'new', 'new']);
    expect(vault.savedText('data_service_token')).toBe('new');
    expect(fake.callsOf('revision_stream_restart')).toEqual([{ token: 'new' }]);
  });

  it('starts a fresh login for a later refusal of the token it got', async () => {
    storeCredentials();
    let logins = 0;
    fake.onCommand('login_data_service', () => ({ token: `t${++logins}`, expires_at: '' }));
    let refusedToken = 'old';
    fake.onCommand('get_data_service_raw', (args) => {
      if (args.token === refusedToken) throw unauthorized();
      return '1';
    });
    const ds = useDataService();
    await expect(ds.getData('/api/v1/a')).resolves.toBe(1); // old → t1
    refusedToken = 't1';
    await expect(ds.getData('/api/v1/a', { token: 't1' })).resolves.toBe(1); // t1 → t2
    expect(logins).toBe(2);
    expect(useLoginExpiry().expired.value).toBe(false);
  });

  it.each([
    ['no stored credentials', false, () => ({ token: 'x', expires_at: '' })],
    ['a failed login', true, () => { throw new CommandFailure('login failed: bad password'); }],
    ['an empty token', true, () => ({ token: '', expires_at: '' })],
  ])('with %s the caller gets auth, not retryable, and nothing else is sent', async (_l, withCredentials, login) => {
    vault.putText('data_service_token', 'old');
    if (withCredentials) vault.putText('data_service_credentials', JSON.stringify({ username: 'a', password: 'b' }));
    const times = script('put_data_service', [raise(unauthorized)]);
    fake.onCommand('login_data_service', login);
    await expect(useDataService().putData('/api/v1/x', {})).rejects.toMatchObject({ kind: 'auth', retryable: false });
    expect(times).toHaveLength(1);
    expect(fake.callsOf('revision_stream_restart')).toHaveLength(0);
    expect(vault.savedText('data_service_token')).toBe('old');
  });
});

describe('a refused login', () => {
  const unauthorized = () => new CommandFailure(failure('unauthorized', 'invalid or expired token'));
  const healthy = (value: boolean) => () => ({ healthy: value, version: null, service: null, minClientVersion: null, error: null });
  let logins: number;
  let reads: number;

  /** A service that refuses `old`; the re-login gives `fresh` or fails with `loginFailure`. */
  function service(opts: { loginFailure?: string; refuseFresh?: boolean; probe?: () => unknown }) {
    vault.putText('data_service_token', 'old');
    vault.putText('data_service_credentials', JSON.stringify({ username: 'ana', password: 'pw' }));
    logins = 0;
    reads = 0;
    fake.onCommand('login_data_service', () => {
      logins++;
      if (opts.loginFailure) throw new CommandFailure(opts.loginFailure);
      return { token: 'fresh', expires_at: '' };
    });
    fake.onCommand('probe_data_service', opts.probe ?? healthy(true));
    fake.onCommand('get_data_service_raw', (args) => {
      reads++;
      if (args.token === 'old' || opts.refuseFresh) throw unauthorized();
      return '{"ok":true}';
    });
  }

  /** A view that polls every second for a minute, as the revision probe does. */
  async function pollForAMinute() {
    const ds = useDataService();
    for (let second = 0; second < 60; second++) {
      await ds.getData('/api/v1/workspace/revision').catch(() => undefined);
      await vi.advanceTimersByTimeAsync(1000);
    }
  }

  // Every later refusal tries a new login: nothing of the refusal is kept but what is said.
  it.each([
    ['a refused re-login while the service is healthy', true, 60, 60, { loginFailure: 'login failed: invalid credentials' }],
    ['a fresh token refused again', true, 60, 120, { refuseFresh: true }],
    ['a re-login that could not reach the service', false, 60, 60, { loginFailure: 'login request failed: Connection refused' }],
    ['a refused re-login while the service is down', false, 60, 60, { loginFailure: 'login failed: HTTP 503 Service Unavailable', probe: healthy(false) }],
    ['a refused re-login whose probe cannot run', false, 60, 60, { loginFailure: 'login failed: x', probe: () => { throw new CommandFailure('gone'); } }],
  ])('%s: expired %s, %s logins and %s reads in a minute of polling', async (_l, expired, loginCount, readCount, opts) => {
    service(opts);
    await pollForAMinute();
    expect(useLoginExpiry().isExpired('data')).toBe(expired);
    expect(logins).toBe(loginCount);
    expect(reads).toBe(readCount);
  });

  it('is said until a request with the login succeeds: a later request logs in anew once the service accepts', async () => {
    service({ loginFailure: 'login failed: invalid credentials' });
    const ds = useDataService();
    await expect(ds.getData('/api/v1/a')).rejects.toMatchObject({ kind: 'auth', retryable: false });
    expect(vault.savedText('data_service_token')).toBe('old');
    expect(useLoginExpiry().isExpired('data')).toBe(true);
    // A request without the login proves nothing of it.
    fake.onCommand('get_data_service_raw', (args) => {
      if (args.token === 'old') throw unauthorized();
      return '2';
    });
    await expect(ds.getData('/api/v1/health-ish', { token: null })).resolves.toBe(2);
    expect(useLoginExpiry().isExpired('data')).toBe(true);
    fake.onCommand('login_data_service', () => ({ token: 'fresh', expires_at: '' }));
    await expect(ds.getData('/api/v1/a')).resolves.toBe(2);
    expect(vault.savedText('data_service_token')).toBe('fresh');
    expect(useLoginExpiry().isExpired('data')).toBe(false);
  });

  it('settling after a sign-out stores no token and restarts no bridge', async () => {
    service({});
    let answer: (value: unknown) => void = () => undefined;
    fake.onCommand('login_data_service', () => new Promise((resolve) => (answer = resolve)));
    for (const name of ['clear_onboard_pairing', 'save_config', 'revision_baseline_reset', 'in_flight_reset']) fake.onCommand(name, () => null);
    const pending = useDataService()
      .getData('/api/v1/a')
      .catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.callsOf('login_data_service')).toHaveLength(1);
    const shell = createAppShell({ chat: new FakeChat(), vault: useVaultAuth(), theme: { mode: ref('auto' as const), init: () => undefined } });
    await shell.signOut();
    answer({ token: 'fresh', expires_at: '' });
    expect(await pending).toMatchObject({ kind: 'auth' });
    expect(vault.savedText('data_service_token')).toBeUndefined();
    expect(fake.callsOf('revision_stream_restart')).toEqual([]);
    expect(fake.callsOf('get_data_service_raw').map((c) => c.token)).toEqual(['old']);
  });

  it('logs in and probes once for requests refused at the same time', async () => {
    service({ loginFailure: 'login failed: invalid credentials' });
    const ds = useDataService();
    const all = await Promise.all([ds.getData('/a'), ds.getData('/b'), ds.getData('/c')].map((p) => p.catch((e: unknown) => e)));
    expect(all.map((e) => (e as DataViewError).kind)).toEqual(['auth', 'auth', 'auth']);
    expect(logins).toBe(1);
    expect(fake.callsOf('probe_data_service')).toEqual([{ dataServiceUrl: 'http://ds:9719' }]);
  });
});

describe('tokens, addresses and bodies', () => {
  it.each([
    ['absent: the vault token', undefined, 'vault-tok'],
    ['explicit: sent unchanged', 'given', 'given'],
    ['empty: none, even with a vault token', '', null],
    ['null: none', null, null],
  ])('token %s', async (_l, token, sent) => {
    vault.putText('data_service_token', 'vault-tok');
    fake.onCommand('get_data_service_raw', () => '{}');
    await useDataService().getData('/api/v1/x', token === undefined ? {} : { token });
    expect(fake.callsOf('get_data_service_raw')[0]).toEqual(
      sent === null ? { dataServiceUrl: 'http://ds:9719', path: '/api/v1/x', token: null } : { dataServiceUrl: 'http://ds:9719', path: '/api/v1/x', token: sent },
    );
  });

  it.each([
    ['a stored address', () => ({ dataServiceUrl: 'http://lan:9719' }), 'http://lan:9719', 'http://lan:9719'],
    ['an empty address', () => ({ dataServiceUrl: '' }), 'http://127.0.0.1:9719', 'http://127.0.0.1:9719'],
    ['a failed read', () => { throw new CommandFailure('EACCES'); }, 'http://127.0.0.1:9719', 'EACCES'],
  ])('resolveDataServiceUrl with %s, and strictly', async (_l, load, expected, strict) => {
    fake.onCommand('load_config', load);
    await expect(resolveDataServiceUrl()).resolves.toBe(expected);
    const read = await resolveDataServiceUrl(true).catch((e: unknown) => e);
    expect(read instanceof Error ? read.message : read).toBe(strict);
  });

  it.each([[''], ['<html>'], ['{"a":']])('a body %j that is not JSON is a retryable upstream failure', async (body) => {
    fake.onCommand('post_data_service', () => body);
    const error = await useDataService().postData('/api/v1/x', {}).catch((e: unknown) => e);
    expect(error).toMatchObject({ kind: 'upstream', retryable: true });
    expect((error as DataViewError).detail.startsWith('data service 响应非 JSON: ')).toBe(true);
  });

  it('reads the address and the token at once, and sends the request with both', async () => {
    vault.putText('data_service_token', 'vault-tok');
    let answerConfig: (v: unknown) => void = () => undefined;
    fake.onCommand('load_config', () => new Promise((resolve) => (answerConfig = resolve)));
    fake.onCommand('get_data_service_raw', () => '{}');
    const done = useDataService().getData('/api/v1/x');
    await vi.advanceTimersByTimeAsync(0);
    // The address is still being read, and the token read has gone out already.
    expect(fake.pluginCalls.some((c) => c.name === 'vault:get_store_record')).toBe(true);
    expect(fake.callsOf('get_data_service_raw')).toEqual([]);
    answerConfig({ dataServiceUrl: 'http://lan:9719' });
    await done;
    expect(fake.callsOf('get_data_service_raw')).toEqual([{ dataServiceUrl: 'http://lan:9719', path: '/api/v1/x', token: 'vault-tok' }]);
  });

  it('returns the envelope of a data view unchanged and sends its task id and query', async () => {
    const envelope = { type: 'task_leads', generated_at: 'g', data: { leads: [] }, stale: false, stale_since: null };
    fake.onCommand('fetch_data_view', () => envelope);
    await expect(useDataService().fetchView('task_leads', { taskId: 't1', query: 'offset=0' })).resolves.toEqual(envelope);
    expect(fake.callsOf('fetch_data_view')[0]).toMatchObject({ viewType: 'task_leads', taskId: 't1', query: 'offset=0' });
  });

  it('lets a bridge fault reach the caller unchanged', async () => {
    fake.onCommand('get_data_service_raw', () => {
      throw new Error('bridge gone');
    });
    await expect(useDataService().getData('/api/v1/x')).rejects.toThrow('bridge gone');
  });
});

describe('failure mapping', () => {
  it.each([
    ['network', 'unreachable', true],
    ['unauthorized', 'auth', false],
    ['upstream', 'upstream', true],
    ['not_found', 'not-found', false],
    ['http_error', 'upstream', false],
    ['invalid_input', 'not-found', false],
    ['teapot', 'upstream', false],
  ])('%s → %s (retryable %s)', (kind, mapped, retryable) => {
    const error = mapDataServiceFailure(failure(kind, 'HTTP 404 Not Found'));
    expect([error.kind, error.retryable, error.detail]).toEqual([mapped, retryable, 'HTTP 404 Not Found']);
    expect(error.name).toBe('DataViewError');
    expect(error.message).toBe(`[${mapped}] HTTP 404 Not Found`);
  });

  it.each([
    ['code, source and step 0', { error_code: 'llm_missing', error_source: 'settings', step: 0 }, { error_code: 'llm_missing', error_source: 'settings', step: 0 }],
    ['field and lead', { error_code: 'c', error_source: 's', field_key: 'f', lead_id: 'l' }, { error_code: 'c', error_source: 's', field_key: 'f', lead_id: 'l' }],
    ['empty field key', { error_code: 'c', error_source: 's', field_key: '' }, { error_code: 'c', error_source: 's' }],
    ['empty source', { error_code: 'c', error_source: '' }, null],
    ['no code', { error_source: 's' }, null],
  ])('problem with %s', (_l, extra, problem) => {
    expect(mapDataServiceFailure(failure('http_error', 'd', extra)).problem).toEqual(problem);
  });

  it('treats a plain-text failure as an unknown kind without detail', () => {
    expect(mapDataServiceFailure('invalid args `path` for command `get_data_service_raw`')).toMatchObject({
      kind: 'upstream',
      retryable: false,
      detail: '',
    });
  });

  it.each([
    [new DataViewError('auth', false, 'x'), 'auth', 'x'],
    [new Error('boom'), 'upstream', 'boom'],
    ['text', 'upstream', 'text'],
    [42, 'upstream', '42'],
  ])('toDataViewError(%s)', (value, kind, detail) => {
    const e = toDataViewError(value);
    expect([e.kind, e.detail]).toEqual([kind, detail]);
    if (value instanceof DataViewError) expect(e).toBe(value);
  });
});

describe('createRequestGeneration', () => {
  it('keeps only the newest generation current, independently per counter', () => {
    const a = createRequestGeneration();
    const b = createRequestGeneration();
    const first = a.begin();
    const second = a.begin();
    expect([a.isCurrent(first), a.isCurrent(second)]).toEqual([false, true]);
    expect(b.isCurrent(b.begin())).toBe(true);
    expect(a.isCurrent(second)).toBe(true);
  });
});
