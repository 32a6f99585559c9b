import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CliSpawnOutcome } from '@/bindings/records';
import SettingsDialog from '@/settings/components/SettingsDialog.vue';
import { usePendingNewKey, useSettingsClosings } from '@/settings/registry';
import { installFake, type FakeFramework } from '../fakeFramework';

const out = (stdout: string, exitCode = 0, stderr = ''): CliSpawnOutcome => ({ exitCode, stdout, stderr, timedOut: false });
const profile = {
  company_name_zh: '恒钧',
  company_name_en: 'Hengjun',
  brand_short: 'HJ',
  business_description: 'CNC lathes',
  advantages: [],
  product_lines: [{ product_line_id: '3f2b8c1e-0a4d-4c6e-9b1a-2d3e4f5a6b7c', name: 'Lathes', models: [], hs_code: '' }],
  target_regions: [],
  target_customer_types: ['oem'],
};
let fake: FakeFramework;
const mounted: VueWrapper[] = [];

beforeEach(() => {
  fake = installFake();
  fake.onCommand('spawn_tirn_cli_form', () => ({ found: true, path: '/home/u/.tirn/bin/tirn', form: 'controller' }));
  fake.onCommand('spawn_tirn_config_get_business', () => out(JSON.stringify(profile)));
  fake.onCommand('spawn_tirn_config_regions', () => out('["VN"]'));
  fake.onCommand('spawn_tirn_config_customer_types', () => out(JSON.stringify([{ value: 'oem', label: 'OEM', group: 'buyer' }])));
  fake.onCommand('spawn_tirn_config_set_business', () => out('{}'));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  vi.restoreAllMocks();
});

async function openBusiness() {
  const w = mount(SettingsDialog, { props: { open: true, initialPanel: 'business' }, attachTo: document.body });
  mounted.push(w);
  await flushPromises();
  return w;
}
const nameField = (w: VueWrapper) => w.find('input[name=companyNameEn]');
const prompt = (w: VueWrapper) => w.find('[role=alertdialog][aria-label="确认放弃未保存的修改"]');

describe('unsaved edits in a settings panel', () => {
  it.each([
    ['another tab', (w: VueWrapper) => w.find('[data-tab=llm]').trigger('click'), '切换设置项'],
    ['返回配置向导', (w: VueWrapper) => w.find('.settings-content__back').trigger('click'), '切换设置项'],
    ['Escape', async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), '关闭'],
    ['the backdrop', (w: VueWrapper) => w.find('.base-dialog-backdrop').trigger('click'), '关闭'],
  ])('%s asks first; 继续编辑 keeps the text', async (_name, act, verb) => {
    const w = await openBusiness();
    await nameField(w).setValue('Hengjun Machinery');
    await act(w);
    await flushPromises();
    expect(prompt(w).text()).toContain(`「业务画像」还有未保存的修改，现在${verb}会丢失它们。`);
    expect(document.activeElement?.textContent?.trim()).toBe('继续编辑');
    // A second close request while the question is open leaves nothing.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flushPromises();
    expect(w.emitted('close')).toBeUndefined();
    await w.find('[data-leave-stay]').trigger('click');
    expect(prompt(w).exists()).toBe(false);
    expect(w.find('[data-tab=business]').attributes('aria-selected')).toBe('true');
    expect((nameField(w).element as HTMLInputElement).value).toBe('Hengjun Machinery');
  });

  it('leaves at once when nothing was edited, or once the edit was saved', async () => {
    const w = await openBusiness();
    await w.find('[data-tab=templates]').trigger('click');
    expect(w.find('[data-tab=templates]').attributes('aria-selected')).toBe('true');
    await w.find('[data-tab=business]').trigger('click');
    await flushPromises();
    await nameField(w).setValue('Hengjun Machinery');
    await w.find('[data-business-save]').trigger('click');
    await flushPromises();
    await w.find('[data-tab=llm]').trigger('click');
    expect(prompt(w).exists()).toBe(false);
    expect(w.find('[data-tab=llm]').attributes('aria-selected')).toBe('true');
  });

  it('放弃修改 carries the request out; 保存并继续 saves first, then closes', async () => {
    const w = await openBusiness();
    await nameField(w).setValue('Hengjun Machinery');
    await w.find('[data-tab=llm]').trigger('click');
    await w.find('[data-leave-discard]').trigger('click');
    expect(w.find('[data-tab=llm]').attributes('aria-selected')).toBe('true');
    expect(fake.callsOf('spawn_tirn_config_set_business')).toHaveLength(0);

    await w.find('[data-tab=business]').trigger('click');
    await flushPromises();
    expect((nameField(w).element as HTMLInputElement).value).toBe('Hengjun');
    await nameField(w).setValue('Hengjun Machinery');
    const closings = useSettingsClosings().count.value;
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flushPromises();
    await w.find('[data-leave-save]').trigger('click');
    await flushPromises();
    const [sent] = fake.callsOf('spawn_tirn_config_set_business');
    expect((sent!.payload as { company_name_en: string }).company_name_en).toBe('Hengjun Machinery');
    expect(w.emitted('close')).toHaveLength(1);
    expect(useSettingsClosings().count.value).toBe(closings + 1);
  });

  it('a failed save stays on the panel with its reason; a form that cannot be saved offers no save', async () => {
    fake.onCommand('spawn_tirn_config_set_business', () => out('', 1, '写入失败：磁盘已满'));
    const w = await openBusiness();
    await nameField(w).setValue('Hengjun Machinery');
    await w.find('[data-tab=llm]').trigger('click');
    await w.find('[data-leave-save]').trigger('click');
    await flushPromises();
    expect(prompt(w).exists()).toBe(false);
    expect(w.find('[data-tab=business]').attributes('aria-selected')).toBe('true');
    expect(w.find('[data-panel=business] .cli-outcome').text()).toContain('磁盘已满');

    await nameField(w).setValue(' ');
    await w.find('[data-tab=llm]').trigger('click');
    expect(prompt(w).exists()).toBe(true);
    expect(w.find('[data-leave-save]').exists()).toBe(false);
  });
});

describe('a blank product row', () => {
  it('is neither counted nor kept once the profile is saved', async () => {
    const w = await openBusiness();
    expect(w.text()).toContain('产品线 1 条');
    await w.find('.bp-card__toggle[aria-expanded=false]').trigger('click');
    await w.findAll('button').find((b) => b.text() === '添加产品线')!.trigger('click');
    expect(w.text()).toContain('产品线 1 条');
    await w.find('[data-business-save]').trigger('click');
    await flushPromises();
    const [sent] = fake.callsOf('spawn_tirn_config_set_business');
    expect((sent!.payload as { product_lines: unknown[] }).product_lines).toHaveLength(1);
    expect(w.findAll('[aria-label^="删除产品线"]')).toHaveLength(1);
    await w.find('[data-tab=llm]').trigger('click');
    expect(prompt(w).exists()).toBe(false);
  });
});

describe('an unsaved mailing address', () => {
  it('is asked about before the credentials panel is left, and saved from the question', async () => {
    fake.onCommand('spawn_tirn_mail_settings', () => out('{"sender_address":"","domains":[],"sender_ready":false,"domain_ready":false}'));
    fake.onCommand('spawn_tirn_mail_settings_set', () => out('{}'));
    const w = mount(SettingsDialog, { props: { open: true, initialPanel: 'credentials' }, attachTo: document.body });
    mounted.push(w);
    await flushPromises();
    await w.find('[data-tab=llm]').trigger('click');
    expect(w.find('[data-tab=llm]').attributes('aria-selected')).toBe('true');
    await w.find('[data-tab=credentials]').trigger('click');
    await flushPromises();
    await w.find('input[name=senderAddress]').setValue('1 Harbour Rd, Ningbo, China');
    await w.find('[data-tab=llm]').trigger('click');
    expect(prompt(w).text()).toContain('「账号凭证」还有未保存的修改');
    await w.find('[data-leave-save]').trigger('click');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_mail_settings_set')).toEqual([{ senderAddress: '1 Harbour Rd, Ningbo, China' }]);
    expect(w.find('[data-tab=llm]').attributes('aria-selected')).toBe('true');

    // With a new key waiting as well, letting the key go still asks about the address.
    await w.find('[data-tab=credentials]').trigger('click');
    await flushPromises();
    await w.find('input[name=senderAddress]').setValue('2 Harbour Rd');
    usePendingNewKey().setPending('tk_live_new');
    await w.find('[data-tab=llm]').trigger('click');
    expect(w.find('[role=alertdialog]').attributes('aria-label')).toBe('确认放弃未复制的新 key');
    await w.find('[data-leave-discard]').trigger('click');
    expect(usePendingNewKey().pending.value).toBeNull();
    expect(prompt(w).text()).toContain('「账号凭证」还有未保存的修改，现在切换设置项会丢失它们。');
    await w.find('[data-leave-discard]').trigger('click');
    expect(w.find('[data-tab=llm]').attributes('aria-selected')).toBe('true');
  });
});

describe('a sender address typed before the stored one is read', () => {
  it('is kept when the read comes back late, and saved whole', async () => {
    let answer!: (v: CliSpawnOutcome) => void;
    fake.onCommand('spawn_tirn_mail_settings', () => new Promise((resolve) => (answer = resolve)));
    fake.onCommand('spawn_tirn_mail_settings_set', () => out('{}'));
    const w = mount(SettingsDialog, { props: { open: true, initialPanel: 'credentials' }, attachTo: document.body });
    mounted.push(w);
    await flushPromises();
    const typed = '88 Jiangnan Avenue, Binjiang District, Hangzhou, China';
    await w.find('input[name=senderAddress]').setValue(typed);
    answer(out('{"sender_address":"Old Road 1","domains":[],"sender_ready":true,"domain_ready":false}'));
    await flushPromises();
    expect((w.find('input[name=senderAddress]').element as HTMLInputElement).value).toBe(typed);
    await w.find('[data-tab=llm]').trigger('click');
    expect(prompt(w).text()).toContain('「账号凭证」还有未保存的修改');
    await w.find('[data-leave-save]').trigger('click');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_mail_settings_set')).toEqual([{ senderAddress: typed }]);
  });
});

describe('the LLM panel', () => {
  const status = out(
    JSON.stringify({
      local: { configured: true, api_key_masked: 'sk-***', base_url: null, model: 'deepseek-chat', provider: 'deepseek', plan: 'payg' },
      platform: { state: 'configured', detail: null, provider: 'deepseek', plan: 'payg', model: 'deepseek-chat', api_key_masked: null },
      in_sync: true,
      ok: true,
    }),
  );
  beforeEach(() => {
    fake.onCommand('spawn_tirn_llm_status', () => status);
    fake.onCommand('spawn_tirn_config_llm_options', () => out('{"providers":["deepseek"],"plans":["payg"]}'));
  });
  const openLlm = async () => {
    const w = mount(SettingsDialog, { props: { open: true, initialPanel: 'llm' }, attachTo: document.body });
    mounted.push(w);
    await flushPromises();
    return w;
  };

  it.each([
    ['a typed key', 'key', 'sk-typed'],
    ['a changed entry address', 'entryUrl', 'https://llm.example.cn'],
  ])('asks before %s is dropped by a switch', async (_n, field, text) => {
    const w = await openLlm();
    await w.find(`[name=${field}]`).setValue(text);
    await w.find('[data-tab=business]').trigger('click');
    expect(prompt(w).text()).toContain('「模型 / LLM」还有未保存的修改');
    await w.find('[data-leave-stay]').trigger('click');
    expect((w.find(`[name=${field}]`).element as HTMLInputElement).value).toBe(text);
  });

  it('keeps the outcome of a save the user left while it ran, and shows it on the way back', async () => {
    let finish!: (v: CliSpawnOutcome) => void;
    fake.onCommand('spawn_tirn_config_set_llm', () => new Promise((resolve) => (finish = resolve)));
    const w = await openLlm();
    await w.find('[name=key]').setValue('sk-new');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(w.find('[data-llm-save]').text()).toBe('保存中…');
    await w.find('[data-tab=business]').trigger('click');
    await w.find('[data-leave-discard]').trigger('click');
    await flushPromises();
    finish(out('{"status":"done","provider":"deepseek","plan":"payg","model":"deepseek-chat","uploaded":true}'));
    await flushPromises();
    await w.find('[data-tab=llm]').trigger('click');
    await flushPromises();
    expect(w.find('[data-panel=llm]').text()).toContain('模型已更新：DeepSeek / 按量付费 / deepseek-chat');
    // Seen once: the next opening starts clean.
    await w.find('[data-tab=business]').trigger('click');
    await w.find('[data-tab=llm]').trigger('click');
    await flushPromises();
    expect(w.find('[data-panel=llm]').text()).not.toContain('模型已更新');
  });
});

describe('a template just saved', () => {
  it('gives way while its saved text is read back', async () => {
    const template = { name: 'followup', display_name: '跟进', source: 'user', overrides_builtin: false, used_by: [] };
    let lists = 0;
    fake.onCommand('spawn_tirn_mail_template_list', () => (++lists === 1 ? out(JSON.stringify({ templates: [template] })) : new Promise(() => {})));
    fake.onCommand('spawn_tirn_mail_template_variables', () => out('{"variables":[]}'));
    fake.onCommand('spawn_tirn_mail_settings', () => out('{}', 1));
    fake.onCommand('spawn_tirn_mail_template_show', () =>
      out(JSON.stringify({ name: 'followup', subject: 'Hi', body: 'Hello', footer: '', source: 'user', language: 'en', placeholders: [] })),
    );
    fake.onCommand('spawn_tirn_mail_template_set', () => out('{"status":"ok"}'));
    const w = mount(SettingsDialog, { props: { open: true, initialPanel: 'templates' }, attachTo: document.body });
    mounted.push(w);
    await flushPromises();
    await w.find('[data-template-editor] input[name=subject]').setValue('Pumps for you');
    await w.find('form[data-template-editor]').trigger('submit');
    await flushPromises();
    expect(lists).toBe(2);
    await w.find('[data-tab=skills]').trigger('click');
    expect(prompt(w).exists()).toBe(false);
    expect(w.find('[data-tab=skills]').attributes('aria-selected')).toBe('true');
  });
});
