import { mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { classifyCliFailure, toSettingsOutcome, useCliForm, useCliRun, type SettingsOutcome } from '@/settings/cliOutcome';
import CliOutcomeView from '@/settings/CliOutcomeView.vue';
import type { CliSpawnOutcome } from '@/bindings/records';
import { installFake, type FakeFramework } from '../fakeFramework';
import { runFailure } from '@/settings/adaptationCard/texts';
import { readToolList } from '@/settings/jobs';
import { s as shape } from '@/data/schema';

const run = (exitCode: number | null, stderr = '', extra: Partial<CliSpawnOutcome> = {}): CliSpawnOutcome => ({
  exitCode,
  stdout: '',
  stderr,
  timedOut: false,
  ...extra,
});

describe('classifyCliFailure on realistic tool outputs', () => {
  it.each([
    ['success', run(0), null],
    ['success with warnings on stderr', run(0, 'warning: usage of --legacy is deprecated\n'), null],
    ['killed at its time-out, usage text', run(null, 'usage: tirn llm status [--json]', { timedOut: true }), 'timeout'],
    ['time-out flag with exit 0', run(0, '', { timedOut: true }), 'timeout'],
    ['stopped run, empty stderr', run(null, ''), 'unknown'],
    ['stopped run mentioning onboard', run(null, 'run tirn onboard first'), 'not-onboarded'],
    ['missing API key', run(1, 'Error: 未配置 TIRN_API_KEY，请先完成初始化\n'), 'not-onboarded'],
    ['Onboard with a capital O falls through', run(1, 'Onboard incomplete'), 'unknown'],
    ['Onboard capital with usage falls to usage', run(2, 'Onboard: Usage: tirn setup'), 'command-not-found'],
    ['proxy unreachable', run(1, '错误：无法连接 api-proxy（ECONNREFUSED 127.0.0.1:8787）'), 'network'],
    ['click-style usage', run(2, "Usage: tirn mail [OPTIONS] COMMAND [ARGS]...\nTry 'tirn mail --help' for help.\n\nError: No such command 'profile-adapt'.\n"), 'command-not-found'],
    ['argparse invalid choice', run(2, "tirn: error: argument command: invalid choice: 'skills'"), 'command-not-found'],
    ['UNKNOWN COMMAND in capitals', run(1, 'UNKNOWN COMMAND: cron'), 'command-not-found'],
    ['unrecognized arguments', run(2, 'error: unrecognized arguments: --json'), 'command-not-found'],
    ['substring of a longer word', run(1, 'disk misusage detected'), 'command-not-found'],
    ['python traceback', run(1, 'Traceback (most recent call last):\n  File "x.py"\nKeyError: \'provider\''), 'unknown'],
  ])('%s', (_label, outcome, code) => expect(classifyCliFailure(outcome)).toBe(code));
});

describe('toSettingsOutcome', () => {
  it.each<[string, Parameters<typeof toSettingsOutcome>[0], SettingsOutcome]>([
    ['a backend error text', { status: 'error', error: '未找到 tirn：serve.json 缺少 tirnBin' }, { ok: false, code: 'cli-not-found', message: '未找到 tirn：serve.json 缺少 tirnBin' }],
    ['a failure with stderr', { status: 'ok', data: run(1, '  provider not set\n') }, { ok: false, code: 'unknown', message: 'provider not set' }],
    ['a failure with whitespace stderr', { status: 'ok', data: run(null, '  \n', { timedOut: true, stdout: 'partial' }) }, { ok: false, code: 'timeout', message: '命令执行超时（进程已被中止）。' }],
    ['a time-out with partial stderr says so first', { status: 'ok', data: run(null, 'partial error\n', { timedOut: true }) }, { ok: false, code: 'timeout', message: '命令执行超时（进程已被中止）。\n详情：partial error' }],
    ['a success keeps untrimmed texts', { status: 'ok', data: run(0, 'note\n', { stdout: ' {"a":1}\n' }) }, { ok: true, stdout: ' {"a":1}\n', stderr: 'note\n' }],
  ])('%s', (_l, result, expected) => expect(toSettingsOutcome(result)).toEqual(expected));
});

describe('a run that timed out, whatever reads it', () => {
  const hung = run(null, 'partial error', { timedOut: true });
  const TIMEOUT = '命令执行超时（进程已被中止）。';
  it.each<[string, () => Promise<string> | string]>([
    ['a settings outcome', () => (toSettingsOutcome({ status: 'ok', data: hung }) as { message: string }).message],
    ['the adaptation card', () => runFailure({ status: 'ok', data: hung }).text],
    [
      'a skills or job list',
      async () => {
        const read = await readToolList(async () => ({ status: 'ok', data: hung }), shape.object({}), { failed: 'f', parse: 'p', schema: 's', exception: 'e' });
        return read.ok ? '' : read.error;
      },
    ],
  ])('%s reads the time-out first and the partial text after', async (_where, text) => {
    const shown = await text();
    expect(shown.startsWith(TIMEOUT)).toBe(true);
    expect(shown).toContain('partial error');
  });
});

describe('useCliRun', () => {
  it('tracks running and turns a rejected call into cli-not-found', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const r = useCliRun();
    let release!: () => void;
    const pending = r.run(() => new Promise((resolve) => (release = () => resolve({ status: 'ok', data: run(0) }))));
    expect(r.running.value).toBe(true);
    release();
    await pending;
    expect(r.running.value).toBe(false);
    expect(r.result.value).toEqual({ ok: true, stdout: '', stderr: '' });
    const failed = await r.run(() => Promise.reject(new Error('bridge gone')));
    expect(failed).toEqual({ ok: false, code: 'cli-not-found', message: 'bridge gone' });
    r.reset();
    expect(r.result.value).toBeNull();
  });
});

describe('useCliForm', () => {
  let fake: FakeFramework;
  beforeEach(() => {
    fake = installFake();
  });

  it('shares one query among concurrent callers and asks again afterwards', async () => {
    fake.onCommand('spawn_tirn_cli_form', () => ({ found: false, path: '/old/tirn', form: 'controller' }));
    const f = useCliForm();
    await Promise.all([f.ensure(), f.ensure()]);
    expect(fake.callsOf('spawn_tirn_cli_form')).toHaveLength(1);
    expect([f.form.value, f.found.value, f.cliPath.value, f.controllerDegraded.value, f.isDesktopOnly.value]).toEqual(['controller', false, '/old/tirn', true, false]);
    fake.onCommand('spawn_tirn_cli_form', () => ({ found: false, path: null, form: 'desktop' }));
    await f.ensure();
    expect(fake.callsOf('spawn_tirn_cli_form')).toHaveLength(2);
    expect([f.isDesktopOnly.value, f.controllerDegraded.value]).toEqual([true, false]);
  });

  it('falls back to a controller that is not reported broken when the query fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    fake.onCommand('spawn_tirn_cli_form', () => {
      throw new Error('bridge gone');
    });
    const f = useCliForm();
    await f.ensure();
    expect([f.form.value, f.found.value, f.controllerDegraded.value, f.isDesktopOnly.value]).toEqual(['controller', false, false, false]);
  });
});

describe('CliOutcomeView', () => {
  it.each([
    ['nothing for no result', null, {}, null, null, null],
    ['a success with whitespace output: title, no body', { ok: true, stdout: '  \n', stderr: '' }, {}, '已执行', null, 'status'],
    ['a failure shows its message as an alert', { ok: false, code: 'unknown', message: '命令执行失败。' }, {}, '执行失败', '命令执行失败。', 'alert'],
    ['a warning with its own body', { ok: true, stdout: 'x', stderr: '' }, { severity: 'warning', body: '2/3 完成' }, '部分完成', '2/3 完成', 'status'],
    ['a null body hides the body', { ok: false, code: 'timeout', message: 'm' }, { body: null }, '执行失败', null, 'alert'],
  ] as const)('%s', (_l, result, extra, title, body, role) => {
    const w = mount(CliOutcomeView, { props: { result: result as SettingsOutcome | null, scope: 'llm', ...extra } });
    if (title === null) {
      expect(w.find('.cli-outcome').exists()).toBe(false);
      return;
    }
    expect(w.get('.cli-outcome__title').text()).toBe(title);
    expect(w.find('.cli-outcome__body').exists() ? w.get('.cli-outcome__body').text() : null).toBe(body);
    expect(w.get('.cli-outcome').attributes('role')).toBe(role);
    expect(w.get('.cli-outcome').attributes('data-scope')).toBe('llm');
  });
});
