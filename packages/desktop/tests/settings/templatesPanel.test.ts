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

describe('templates panel readiness', () => {
  const address = (w: ReturnType<typeof mount>) => w.findAll('.tp-ready__item')[1]!.text();
  const preview = (warnings: string[]) =>
    out(JSON.stringify({ name: 'followup', subject: 'Hi', editable_body: 'Hello', footer: '', product_line_id: 'p1', product_line_name: 'Lathes', language: 'en', compliance_warnings: warnings }));

  it.each([
    ['a failed read', () => out('', 1)],
    ['an output in another form', () => out('[]')],
  ])('%s of the mail settings reads 读取失败, not 检测中…', async (_name, answer) => {
    fake.onCommand('spawn_tirn_mail_settings', answer);
    const w = mount(TemplatesPanel);
    await flushPromises();
    expect(address(w)).toContain('读取失败');
    expect(w.findAll('.tp-ready__item')[2]!.text()).toContain('读取失败');
    w.unmount();
  });

  it.each([
    ['a warning about the postal address marks it missing', ['公司邮寄地址未填写，页脚不含地址'], '未填写'],
    ['a postal-address warning in other words marks it missing', ['Footer lacks a physical postal address (CAN-SPAM)'], '未填写'],
    ['any other warning marks it missing too', ['收件人位于欧盟，请确认合法利益依据'], '未填写'],
    ['a preview without warnings shows it configured', [], '已配置'],
  ])('%s', async (_name, warnings, shown) => {
    fake.onCommand('spawn_tirn_mail_settings', () => out(JSON.stringify({ sender_address: 'X', domains: ['d.com'], sender_ready: true, domain_ready: true })));
    fake.onCommand('spawn_tirn_mail_template_preview', () => preview(warnings));
    const w = mount(TemplatesPanel);
    await flushPromises();
    await w.findAll('button').find((b) => b.text() === '用当前画像预览')!.trigger('click');
    await flushPromises();
    expect(address(w)).toContain(shown);
    w.unmount();
  });
});

describe('templates panel with an edit in the editor', () => {
  const intro = { ...template, name: 'intro', display_name: '开场', source: 'user' };
  beforeEach(() => {
    fake.onCommand('spawn_tirn_mail_template_list', () => out(JSON.stringify({ templates: [template, intro] })));
    fake.onCommand('spawn_tirn_mail_template_show', (args) =>
      out(JSON.stringify({ ...detail, name: args.name, subject: args.name === 'intro' ? 'Intro' : 'Hi', source: args.name === 'intro' ? 'user' : 'user_override' })),
    );
    fake.onCommand('spawn_tirn_mail_template_set', () => out('{"status":"ok"}'));
  });
  const subject = (w: ReturnType<typeof mount>) => (w.find('[data-template-editor] input[name=subject]').element as HTMLInputElement).value;

  it.each([
    ['another template', '[data-template=intro]', '切换模板'],
    ['新建模板', '[data-template-new]', '新建模板'],
  ])('%s asks first: stay keeps the edit, discard opens it, save keeps the edit first', async (_name, target, verb) => {
    const w = mount(TemplatesPanel, { attachTo: document.body });
    await flushPromises();
    await w.find('[data-template-editor] input[name=subject]').setValue('Pumps for you');
    await w.find(target).trigger('click');
    await flushPromises();
    expect(w.find('[data-leave-confirm]').text()).toContain(`模板「跟进」还有未保存的修改，现在${verb}会丢失它们。`);
    await w.find('[data-leave-stay]').trigger('click');
    expect(w.find('[data-leave-confirm]').exists()).toBe(false);
    expect(subject(w)).toBe('Pumps for you');

    await w.find(target).trigger('click');
    await w.find('[data-leave-save]').trigger('click');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_mail_template_set')).toEqual([expect.objectContaining({ name: 'followup', subject: 'Pumps for you' })]);
    expect(subject(w)).toBe(verb === '新建模板' ? '' : 'Intro');

    await w.find('[data-template=followup]').trigger('click');
    await flushPromises();
    await w.find('[data-template-editor] input[name=subject]').setValue('Dropped');
    await w.find(target).trigger('click');
    await w.find('[data-leave-discard]').trigger('click');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_mail_template_set')).toHaveLength(1);
    expect(subject(w)).toBe(verb === '新建模板' ? '' : 'Intro');
    w.unmount();
  });

  it('an untouched template gives way at once', async () => {
    const w = mount(TemplatesPanel);
    await flushPromises();
    await w.find('[data-template=intro]').trigger('click');
    await flushPromises();
    expect(w.find('[data-leave-confirm]').exists()).toBe(false);
    expect(subject(w)).toBe('Intro');
    w.unmount();
  });
});
