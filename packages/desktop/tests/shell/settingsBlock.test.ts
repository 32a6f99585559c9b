import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CliSpawnOutcome } from '@/bindings/records';
import SettingsDialog from '@/settings/components/SettingsDialog.vue';
import { DEFAULT_CONFIG } from '@/shell/testSupport';
import { GATE_TEXTS, useVersionGate } from '@/shell/versionGate';
import '@/shell/workspace';
import { installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
let toolAgrees = false;

const check = (): CliSpawnOutcome => {
  const verdict = { ok: toolAgrees, kind: toolAgrees ? 'match' : 'mismatch', detail: '', guidance: '' };
  const report = { current_version: '0.9.3', available_version: '0.9.3', min_client_version: '0.5.0', update_available: false };
  return { exitCode: 0, stdout: JSON.stringify({ ...report, version_verdict: { same_machine: verdict, cross_machine: verdict } }), stderr: '', timedOut: false };
};

beforeEach(() => {
  fake = installFake();
  fake.onCommand('spawn_tirn_cli_form', () => ({ found: true, path: '/t/bin/tirn', form: 'controller' }));
  fake.onCommand('load_config', () => ({ ...DEFAULT_CONFIG, dataServiceUrl: 'http://127.0.0.1:9719' }));
  fake.onCommand('spawn_tirn_upgrade_check', check);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('the workspace tells the settings dialog about the version gate', () => {
  it('holds the panels back while the local tool and the app disagree, and offers them once the gate passes', async () => {
    const w = mount(SettingsDialog, { props: { open: true }, attachTo: document.body });
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_upgrade_check')).toHaveLength(1);
    expect(w.find('[data-settings-blocked]').text()).toContain(GATE_TEXTS['same-machine'].title);
    expect(w.find('[role=tablist]').exists()).toBe(false);

    toolAgrees = true;
    await useVersionGate().refresh();
    await flushPromises();
    expect(w.find('[data-settings-blocked]').exists()).toBe(false);
    expect(w.find('[role=tablist]').exists()).toBe(true);
    w.unmount();
  });
});
