import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandFailure, installFake, type FakeFramework } from '../../tests/fakeFramework';
import type { CliSpawnOutcome, TirnCliForm } from '@/bindings/records';
import { runUpgradeCheck } from './upgradeCheck';
import { classifyTopology, createVersionGate, GATE_TEXTS, gateTexts } from './versionGate';
import { DEFAULT_CONFIG } from './testSupport';

let fake: FakeFramework;

const verdict = (ok: boolean, detail = ok ? '一致' : '不一致') => ({ ok, kind: ok ? 'match' : 'mismatch', detail, guidance: '' });
const report = (extra: Record<string, unknown> = {}) => ({
  current_version: '0.9.3',
  available_version: '0.9.3',
  min_client_version: '0.5.0',
  update_available: false,
  ...extra,
});
const ran = (stdout: unknown, exitCode = 0, stderr = ''): CliSpawnOutcome => ({
  exitCode,
  stdout: typeof stdout === 'string' ? stdout : JSON.stringify(stdout),
  stderr,
  timedOut: false,
});

interface GateSetup {
  form?: TirnCliForm;
  dataServiceUrl?: string;
  health?: { healthy: boolean; minClientVersion: string | null };
  outcome?: CliSpawnOutcome;
}

function setUp(g: GateSetup) {
  fake.onCommand('spawn_tirn_cli_form', () => g.form ?? { found: true, path: '/t/bin/tirn', form: 'controller' });
  fake.onCommand('load_config', () => ({ ...DEFAULT_CONFIG, dataServiceUrl: g.dataServiceUrl ?? 'http://127.0.0.1:9719' }));
  fake.onCommand('probe_data_service', () => ({
    healthy: g.health?.healthy ?? true,
    version: '0.9.3',
    service: 'tirn-data',
    minClientVersion: g.health?.minClientVersion ?? null,
    error: null,
  }));
  fake.onCommand('spawn_tirn_upgrade_check', () => g.outcome ?? ran(report({ version_verdict: { same_machine: verdict(true), cross_machine: verdict(true) } })));
}

beforeEach(() => {
  fake = installFake();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

describe('classifyTopology', () => {
  it.each([
    [undefined, 'unknown'],
    ['', 'unknown'],
    ['not a url', 'unknown'],
    ['file:///tmp/x', 'unknown'],
    ['http://127.0.0.1:9719', 'same-machine'],
    ['http://LOCALHOST:9719', 'same-machine'],
    ['http://[::1]:9719', 'same-machine'],
    ['http://192.168.1.20:9719', 'cross-machine'],
    ['https://ctl.example', 'cross-machine'],
  ])('%j is %s', (address, topology) => {
    expect(classifyTopology(address)).toBe(topology);
  });
});

describe('version gate', () => {
  it('cannot decide on a desktop-only machine and never runs the tool', async () => {
    setUp({ form: { found: false, path: null, form: 'desktop' } });
    const gate = createVersionGate();
    await gate.ensure();
    expect(gate.phase.value).toBe('unavailable');
    expect(gate.blocked.value).toBe(false);
    expect(fake.callsOf('spawn_tirn_upgrade_check')).toEqual([]);
  });

  it('cannot decide when the tool pointer is broken', async () => {
    setUp({ form: { found: false, path: null, form: 'controller' } });
    const gate = createVersionGate();
    await gate.ensure();
    expect(gate.phase.value).toBe('unavailable');
  });

  it('on the same machine checks with no floor and ignores the cross-machine verdict', async () => {
    setUp({ outcome: ran(report({ version_verdict: { same_machine: verdict(true), cross_machine: verdict(false) } })) });
    const gate = createVersionGate();
    await gate.ensure();
    expect(gate.topology.value).toBe('same-machine');
    expect(fake.callsOf('spawn_tirn_upgrade_check')).toEqual([{ remoteMinClientVersion: null }]);
    expect(gate.phase.value).toBe('ok');
    expect(fake.callsOf('probe_data_service')).toEqual([]);
  });

  it('across machines takes the floor and lists both failed sides, same machine first', async () => {
    setUp({
      dataServiceUrl: 'http://192.168.1.20:9719',
      health: { healthy: true, minClientVersion: '0.6.0' },
      outcome: ran(report({ version_verdict: { same_machine: verdict(false, 'a'), cross_machine: verdict(false, 'b') } })),
    });
    const gate = createVersionGate();
    await gate.ensure();
    expect(fake.callsOf('spawn_tirn_upgrade_check')).toEqual([{ remoteMinClientVersion: '0.6.0' }]);
    expect(gate.phase.value).toBe('mismatch');
    expect(gate.blocked.value).toBe(true);
    expect(gate.failures.value.map((f) => [f.side, f.verdict.detail])).toEqual([
      ['same-machine', 'a'],
      ['cross-machine', 'b'],
    ]);
    expect(gateTexts(gate.failures.value)).toBe(GATE_TEXTS['same-machine']);
  });

  it('uses the cross-machine texts when only that side fails', async () => {
    setUp({
      dataServiceUrl: 'http://192.168.1.20:9719',
      health: { healthy: true, minClientVersion: '0.6.0' },
      outcome: ran(report({ version_verdict: { same_machine: verdict(true), cross_machine: verdict(false) } })),
    });
    const gate = createVersionGate();
    await gate.ensure();
    expect(gateTexts(gate.failures.value)).toBe(GATE_TEXTS['cross-machine']);
  });

  it('without a declared floor runs with none and counts only the same-machine side', async () => {
    setUp({
      dataServiceUrl: 'http://192.168.1.20:9719',
      health: { healthy: true, minClientVersion: null },
      outcome: ran(report({ version_verdict: { same_machine: verdict(true), cross_machine: verdict(false) } })),
    });
    const gate = createVersionGate();
    await gate.ensure();
    expect(console.warn).toHaveBeenCalledWith(
      '版本门：跨机下限判据未判成 —无法从远端服务取得兼容下限（/health 未声明 min_client_version 或服务不可达）',
    );
    expect(fake.callsOf('spawn_tirn_upgrade_check')).toEqual([{ remoteMinClientVersion: null }]);
    expect(gate.phase.value).toBe('ok');
  });

  it.each([
    ['a report without version_verdict', ran(report()), 'output-unparseable', null],
    ['a failed tool run', ran('', 1, 'boom'), 'unknown', 'boom'],
    ['output that is not JSON', ran('upgrade available!'), 'output-unparseable', null],
  ])('ends in error, blocking nothing and keeping why, for %s', async (_name, outcome, code, detail) => {
    setUp({ outcome });
    const gate = createVersionGate();
    await gate.ensure();
    expect(gate.phase.value).toBe('error');
    expect(gate.blocked.value).toBe(false);
    expect([gate.errorCode.value, gate.errorDetail.value]).toEqual([code, detail]);
    setUp({});
    await gate.refresh();
    expect(gate.phase.value).toBe('ok');
    expect([gate.errorCode.value, gate.errorDetail.value]).toEqual([null, null]);
  });

  it('runs once per page life, joins a run in flight, and reruns on refresh', async () => {
    setUp({});
    const gate = createVersionGate();
    await Promise.all([gate.ensure(), gate.ensure()]);
    await gate.ensure();
    expect(fake.callsOf('spawn_tirn_upgrade_check')).toHaveLength(1);
    await gate.refresh();
    expect(fake.callsOf('spawn_tirn_upgrade_check')).toHaveLength(2);
  });
});

describe('runUpgradeCheck', () => {
  it.each<[string, () => unknown, unknown]>([
    ['a valid report', () => ran(report({ notes: '修复' })), { ok: true }],
    ['notes null', () => ran(report({ notes: null })), { ok: false, error: 'output-unparseable', detail: '' }],
    ['an unknown member', () => ran(report({ extra: 1 })), { ok: false, error: 'output-unparseable', detail: '' }],
    [
      'a verdict with an unknown member',
      () => ran(report({ version_verdict: { same_machine: { ...verdict(true), x: 1 }, cross_machine: verdict(true) } })),
      { ok: false, error: 'output-unparseable', detail: '' },
    ],
    ['a time-out', () => ({ ...ran(''), exitCode: null, timedOut: true }), { ok: false, error: 'timeout', detail: '命令执行超时（进程已被中止）。' }],
    [
      'a time-out after partial output',
      () => ({ ...ran(''), stderr: 'partial error', exitCode: null, timedOut: true }),
      { ok: false, error: 'timeout', detail: '命令执行超时（进程已被中止）。\n详情：partial error' },
    ],
    ['a failure on standard output only', () => ran('  no network  ', 3), { ok: false, error: 'unknown', detail: 'no network' }],
    [
      'a tool that cannot be found',
      () => {
        throw new CommandFailure('未找到 tirn 命令行工具');
      },
      { ok: false, error: 'cli-not-found', detail: '未找到 tirn 命令行工具' },
    ],
  ])('%s', async (_name, answer, expected) => {
    fake.onCommand('spawn_tirn_upgrade_check', answer);
    expect(await runUpgradeCheck()).toMatchObject(expected as object);
  });
});
