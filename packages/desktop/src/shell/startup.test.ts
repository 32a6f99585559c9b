import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandFailure, installFake, type FakeFramework } from '../../tests/fakeFramework';
import type { OnboardPairing, ProbeResult, TirnConfig } from '@/bindings/records';
import {
  connectWithRetry,
  retryText,
  HINTS,
  NOT_REACHABLE_TEXT,
  removeSplash,
  RestoreConnectError,
  restoreSession,
  stalePairingText,
  type RestoreDeps,
} from './startup';
import { DEFAULT_CONFIG, FakeChat, recordingSleep } from './testSupport';

let fake: FakeFramework;
let chat: FakeChat;

const DOWN: ProbeResult = { reachable: false, authRequired: false, status: 'connection refused' };
const UP_LOOPBACK: ProbeResult = { reachable: true, authRequired: false, status: 'ok' };
const UP_GATED: ProbeResult = { reachable: true, authRequired: true, status: 'ok' };
const PAIRING: OnboardPairing = { gatewayUrl: 'http://127.0.0.1:9119', sessionToken: 'pair-tok', profile: 'tirn-agent' };
const GATED_CONFIG: TirnConfig = {
  ...DEFAULT_CONFIG,
  gatewayUrl: 'http://10.0.0.5:9119',
  hasAuthToken: true,
  theme: 'dark',
  profile: 'sales',
};

interface Scenario {
  config?: TirnConfig | 'fails';
  pairing?: OnboardPairing | null;
  token?: string | null | 'throws';
  probes?: (ProbeResult | 'fails')[];
  connectFailures?: number;
}

function setUp(scenario: Scenario) {
  const probes = [...(scenario.probes ?? [])];
  fake.onCommand('load_config', () => {
    if (scenario.config === 'fails') throw new CommandFailure('expected value at line 1 column 15');
    return scenario.config ?? DEFAULT_CONFIG;
  });
  fake.onCommand('load_onboard_pairing', () => scenario.pairing ?? null);
  fake.onCommand('probe_gateway', () => {
    const next = probes.length > 1 ? probes.shift() : probes[0];
    if (next === undefined || next === 'fails') throw new CommandFailure('probe failed');
    return next;
  });
  chat.failures = Array.from({ length: scenario.connectFailures ?? 0 }, () => new Error('socket closed'));
  const { waits, sleep } = recordingSleep();
  const errors: string[] = [];
  const themes: (string | null | undefined)[] = [];
  const deps: RestoreDeps = {
    chat,
    sleep,
    initTheme: (saved) => themes.push(saved),
    getToken: async () => {
      if (scenario.token === 'throws') throw new Error('vault locked');
      return scenario.token ?? null;
    },
    setError: (text) => errors.push(text),
  };
  return { deps, waits, errors, themes };
}

beforeEach(() => {
  fake = installFake();
  chat = new FakeChat();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

describe('restoreSession decides which connection to restore', () => {
  it.each<[string, Scenario, { restored: boolean; connects: Array<[string, string, unknown]> }]>([
    [
      'a stored pairing, in loopback mode with its profile',
      { pairing: PAIRING },
      { restored: true, connects: [['http://127.0.0.1:9119', 'pair-tok', { profile: 'tirn-agent' }]] },
    ],
    [
      'a pairing without a profile as "default"',
      { pairing: { ...PAIRING, profile: '' } },
      { restored: true, connects: [['http://127.0.0.1:9119', 'pair-tok', { profile: 'default' }]] },
    ],
    [
      'only the pairing when a gated session is saved too',
      { pairing: PAIRING, config: GATED_CONFIG, token: 'gated-tok' },
      { restored: true, connects: [['http://127.0.0.1:9119', 'pair-tok', { profile: 'tirn-agent' }]] },
    ],
    [
      'a saved gated session with its token and profile',
      { config: GATED_CONFIG, token: 'gated-tok' },
      { restored: true, connects: [['http://10.0.0.5:9119', 'gated-tok', { mode: 'gated', profile: 'sales' }]] },
    ],
    [
      'a gated session without a saved profile',
      { config: { ...GATED_CONFIG, profile: undefined }, token: 'gated-tok' },
      { restored: true, connects: [['http://10.0.0.5:9119', 'gated-tok', { mode: 'gated', profile: null }]] },
    ],
    ['nothing when the vault holds no token', { config: GATED_CONFIG, token: null }, { restored: false, connects: [] }],
    [
      'nothing when the gateway address is empty',
      { config: { ...GATED_CONFIG, gatewayUrl: '' }, token: 'gated-tok' },
      { restored: false, connects: [] },
    ],
    ['nothing when nothing was saved', {}, { restored: false, connects: [] }],
    [
      'the pairing even when the settings cannot be read',
      { config: 'fails', pairing: PAIRING },
      { restored: true, connects: [['http://127.0.0.1:9119', 'pair-tok', { profile: 'tirn-agent' }]] },
    ],
    ['no gated session when the settings cannot be read', { config: 'fails', token: 'x' }, { restored: false, connects: [] }],
  ])('%s', async (_name, scenario, expected) => {
    const { deps, errors } = setUp(scenario);
    // The start-up screen learns of a saved login before its connection is tried.
    const connectsWhenTold: number[] = [];
    deps.onSavedLogin = () => connectsWhenTold.push(chat.connects.length);
    await expect(restoreSession(deps)).resolves.toBe(expected.restored);
    expect(chat.connects.map((c) => [c.gatewayUrl, c.token, c.options])).toEqual(expected.connects);
    expect(connectsWhenTold).toEqual(expected.connects.length ? [0] : []);
    expect(errors).toEqual([]);
  });

  it("restores a pairing with the token the local tool's serve state holds now, and stores it", async () => {
    const { deps } = setUp({ pairing: PAIRING });
    fake.onCommand('load_serve_state', () => ({ token: 'new-tok', bindHost: '0.0.0.0', ostrelPort: 9119, dataPort: 9720 }));
    fake.onCommand('save_onboard_pairing', () => null);
    await expect(restoreSession(deps)).resolves.toBe(true);
    expect(chat.connects.map((c) => c.token)).toEqual(['new-tok']);
    await vi.waitFor(() =>
      expect(fake.callsOf('save_onboard_pairing')).toEqual([{ gatewayUrl: 'http://127.0.0.1:9119', sessionToken: 'new-tok', profile: 'tirn-agent' }]),
    );
  });

  it('applies the saved theme, and leaves the system theme when the settings cannot be read', async () => {
    const first = setUp({ config: GATED_CONFIG, token: null });
    await restoreSession(first.deps);
    expect(first.themes).toEqual(['dark']);
    const second = setUp({ config: 'fails' });
    await restoreSession(second.deps);
    expect(second.themes).toEqual([]);
  });

  it('logs a vault that cannot be read and shows no message', async () => {
    const { deps, errors } = setUp({ config: GATED_CONFIG, token: 'throws' });
    await expect(restoreSession(deps)).resolves.toBe(false);
    expect(errors).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('session restore failed:', expect.any(Error));
  });
});

describe('restoreSession with failing and recovering gateways', () => {
  it.each([
    ['a live serve at another port', 9300, true, 0, [stalePairingText('http://127.0.0.1:9300')]],
    ['a serve at another port that does not answer', 9300, false, 4, [NOT_REACHABLE_TEXT]],
    ['a serve at the same port', 9119, true, 4, [NOT_REACHABLE_TEXT]],
  ])('with %s says what is wrong with the saved pairing', async (_name, port, live, connects, said) => {
    const { deps, errors } = setUp({ pairing: PAIRING, connectFailures: 4 });
    fake.onCommand('load_serve_state', () => ({ token: 't', bindHost: '0.0.0.0', ostrelPort: port, dataPort: 9720, profile: 'tirn-agent' }));
    fake.onCommand('probe_gateway', (args) => (live && String(args.gatewayUrl).endsWith(`:${port}`) && port !== 9119 ? UP_LOOPBACK : DOWN));
    await expect(restoreSession(deps)).resolves.toBe(false);
    expect(chat.connects).toHaveLength(connects);
    expect(errors).toEqual(said);
  });

  it('tries a downed gateway four times with probes between, then says it is unreachable', async () => {
    const { deps, waits, errors } = setUp({ pairing: PAIRING, probes: [DOWN], connectFailures: 4 });
    await expect(restoreSession(deps)).resolves.toBe(false);
    expect(chat.connects).toHaveLength(4);
    expect(waits).toEqual([800, 2000, 4000]);
    expect(fake.callsOf('probe_gateway')).toHaveLength(3);
    expect(errors).toEqual([NOT_REACHABLE_TEXT]);
  });

  it('connects once the gateway comes back', async () => {
    const { deps, waits, errors } = setUp({ pairing: PAIRING, probes: [DOWN], connectFailures: 2 });
    await expect(restoreSession(deps)).resolves.toBe(true);
    expect(chat.connects).toHaveLength(3);
    expect(waits).toEqual([800, 2000]);
    expect(errors).toEqual([]);
  });

  it('stops at once when the gateway is up and now asks for a password', async () => {
    const { deps, waits, errors } = setUp({ pairing: PAIRING, probes: [UP_GATED], connectFailures: 4 });
    await expect(restoreSession(deps)).resolves.toBe(false);
    expect(chat.connects).toHaveLength(1);
    expect(waits).toEqual([]);
    expect(errors).toEqual([HINTS.storedPairing.mismatch]);
  });

  it('explains a saved gated session whose gateway is back in loopback mode', async () => {
    const { deps, errors } = setUp({ config: GATED_CONFIG, token: 'tok', probes: [UP_LOOPBACK], connectFailures: 1 });
    await expect(restoreSession(deps)).resolves.toBe(false);
    expect(errors).toEqual([HINTS.savedGated.mismatch]);
  });

  it('says nothing when the gateway is up in the expected mode and refuses anyway', async () => {
    const { deps, errors } = setUp({ pairing: PAIRING, probes: [UP_LOOPBACK], connectFailures: 1 });
    await expect(restoreSession(deps)).resolves.toBe(false);
    expect(errors).toEqual([]);
  });

  it('retries while the probe itself fails, and says nothing when the last probe fails too', async () => {
    const { deps, waits, errors } = setUp({ pairing: PAIRING, probes: ['fails'], connectFailures: 4 });
    await expect(restoreSession(deps)).resolves.toBe(false);
    expect(waits).toEqual([800, 2000, 4000]);
    // three between the attempts and one more for the explanation
    expect(fake.callsOf('probe_gateway')).toHaveLength(4);
    expect(errors).toEqual([]);
  });
});

describe('connectWithRetry', () => {
  it('rejects with the connection error and the last probe taken', async () => {
    setUp({ probes: [DOWN] });
    chat.failures = [1, 2, 3, 4].map((n) => new Error(`attempt ${n}`));
    const { sleep } = recordingSleep();
    const error = await connectWithRetry({ gatewayUrl: 'http://h:1', token: 't' }, { chat, sleep }).catch((e) => e);
    expect(error).toBeInstanceOf(RestoreConnectError);
    expect(error.name).toBe('RestoreConnectError');
    expect(error.message).toBe('attempt 4');
    expect(error.probe).toEqual({ reachable: false, authRequired: false });
  });

  it('says before each wait which attempt failed and when the next one starts', async () => {
    setUp({ probes: [DOWN] });
    chat.failures = [1, 2].map((n) => new Error(`attempt ${n}`));
    const { sleep } = recordingSleep();
    const told: string[] = [];
    await connectWithRetry({ gatewayUrl: 'http://h:1', token: 't' }, { chat, sleep, onRetry: (r) => told.push(retryText(r)) });
    expect(told).toEqual([
      '正在连接 ostrel serve：第 1 次未连上，1 秒后再试（共 4 次）',
      '正在连接 ostrel serve：第 2 次未连上，2 秒后再试（共 4 次）',
    ]);
  });
});

describe('removeSplash', () => {
  it('fades the splash and removes it, twice in a row without error', () => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="startup-splash"></div><div id="app"></div>';
    removeSplash();
    expect(document.getElementById('startup-splash')?.classList.contains('is-done')).toBe(true);
    vi.advanceTimersByTime(100);
    removeSplash();
    vi.advanceTimersByTime(180);
    expect(document.getElementById('startup-splash')).toBeNull();
    removeSplash();
    vi.useRealTimers();
  });
});
