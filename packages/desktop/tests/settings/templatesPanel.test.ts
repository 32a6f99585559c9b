import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CliSpawnOutcome } from '@/bindings/records';
import TemplatesPanel from '@/settings/components/TemplatesPanel.vue';
import { installFake, type FakeFramework } from '../fakeFramework';

const out = (stdout: string, exitCode = 0): CliSpawnOutcome => ({ exitCode, stdout, stderr: '', timedOut: false });
const template = { name: 'followup', display_name: '跟进', source: 'user_override', overrides_builtin: true, used_by: [] };
const detail = { name: 'followup', subject: 'Hi', body: 'Hello $company', footer: '', source: 'user_override', language: 'en', placeholders: [] };
let fake: FakeFramework;

beforeEach(() => {
  fake = installFake();
  fake.onCommand('spawn_tirn_mail_template_list', () => out(JSON.stringify({ templates: [template] })));
  fake.onCommand('spawn_tirn_mail_template_variables', () => out('{"variables":[]}'));
  fake.onCommand('spawn_tirn_config_get_business', () => out('{}', 1));
  fake.onCommand('spawn_tirn_mail_settings', () => out('{}', 1));
  fake.onCommand('spawn_tirn_mail_template_show', () => out(JSON.stringify(detail)));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('templates panel while a tool run is under way', () => {
  it('offers no second run: preview, delete and reset wait for the save to end', async () => {
    let finish!: (v: CliSpawnOutcome) => void;
    fake.onCommand('spawn_tirn_mail_template_set', () => new Promise((resolve) => (finish = resolve)));
    const w = mount(TemplatesPanel);
    await flushPromises();
    const others = () => w.findAll('[data-template-save] ~ button');
    expect(others().map((b) => b.text())).toEqual(['删除覆盖（恢复内置）', '恢复内置', '用当前画像预览']);
    expect(others().some((b) => b.attributes('disabled') !== undefined)).toBe(false);

    await w.find('[data-template-editor] input[name=subject]').setValue('Pumps for you');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(others().every((b) => b.attributes('disabled') !== undefined)).toBe(true);

    finish(out('{"status":"ok"}'));
    await flushPromises();
    expect(others().some((b) => b.attributes('disabled') !== undefined)).toBe(false);
    w.unmount();
  });
});
