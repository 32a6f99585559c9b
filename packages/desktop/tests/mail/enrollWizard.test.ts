import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DataViewError } from '@/data/dataService';
import { resetSelectionBasketForTests, useSelectionBasket } from '@/shared/selectionBasket';
import EnrollWizard from '@/mail/components/EnrollWizard.vue';
import type { WizardDeps } from '@/mail/enrollWizard';
import { takePendingMailTab, type PreviewMessage, type PreviewStatus } from '@/mail/requests';
import { useSettingsClosings } from '@/settings/registry';

const LINE = '3f2b8c1e-0a4d-4c6e-9b1a-2d3e4f5a6b7c';
const profile = (extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    company_name_zh: '恒钧',
    company_name_en: 'Hengjun',
    brand_short: 'HJ',
    business_description: 'CNC',
    advantages: [],
    product_lines: [{ product_line_id: LINE, name: 'Lathes', models: [], hs_code: '' }],
    target_regions: [],
    target_customer_types: ['oem'],
    ...extra,
  });
const ok = (stdout: string, exitCode = 0, stderr = '') => ({ status: 'ok' as const, data: { exitCode, stdout, stderr, timedOut: false } });
const counts = { active: 0, paused: 0, completed: 0, aborted: 0 };
const seq = (id: string) => ({ sequence_id: id, name: id, rhythm: '', step_intervals: [0, 3], step_templates: ['b2b-intro', 'b2b-followup'], total_members: 0, status_counts: counts, last_step_sent_at: null });
const msg = (lead: string, step: number): PreviewMessage => ({
  lead_id: lead,
  company_id: lead,
  company_name: `Co ${lead}`,
  step,
  subject: `S${step}`,
  body: `B${step}`,
  footer: '',
  product_line_id: LINE,
  product_line_name: 'Lathes',
  ai_snippet: '',
  target_language: 'en',
});
const zeros = { needs_review: 0, no_email: 0, contacted: 0, recontactable: 0, suppressed: 0, rejected: 0, ignored: 0, bounced: 0, other: 0, unknown: 0 };
const completed: PreviewStatus = {
  preview_token: 'pv1',
  status: 'completed',
  sequence_id: 'standard-4step',
  payload_revision: 1,
  expires_at: null,
  allow_recontact: false,
  sequence_name: '',
  llm_configured: true,
  ai_generated: 0,
  quota: { today_sent: 0, daily_cap: 200, warmup_cap: 80 },
  excluded: { ...zeros, no_email: 1 },
  excluded_leads: { ...Object.fromEntries(Object.keys(zeros).map((k) => [k, []])), no_email: ['c2'] } as PreviewStatus['excluded_leads'],
  messages: [msg('c1', 1), msg('c1', 2)],
  compliance_warnings: [],
  footer: '',
};

let deps: { [K in keyof WizardDeps]: ReturnType<typeof vi.fn> };
const entries = [
  { id: 'c1', company_name: 'Co c1' },
  { id: 'c2', company_name: 'Co c2' },
];

beforeEach(() => {
  localStorage.clear();
  resetSelectionBasketForTests();
  deps = {
    listMailSequences: vi.fn(async () => ({ sequences: [seq('custom-1'), seq('standard-4step'), seq('aggressive-7step')] })),
    mailSettings: vi.fn(async () => ok(JSON.stringify({ sender_address: '', domains: ['mail.x'], sender_ready: false, domain_ready: true }))),
    businessProfile: vi.fn(async () => ok(profile())),
    fetchProductLinePlan: vi.fn(async () => ({
      product_lines: [{ product_line_id: LINE, name: 'Lathes' }],
      groups: [{ source_product: 'lathe', task_ids: ['t1'], lead_ids: ['c1', 'c2'], lead_count: 2, product_line_id: LINE, product_line_name: 'Lathes', resolution: 'task', reason: null }],
      unknown_lead_count: 0,
      ready: true,
    })),
    startPreview: vi.fn(async () => ({ preview_token: 'pv1' })),
    pollPreview: vi.fn(async () => structuredClone(completed)),
    savePreviewEdits: vi.fn(async (_t: string, overrides: { lead_id: string; step: number; subject: string; body: string }[], revision: number) => ({
      updated: overrides.length,
      payload_revision: revision + 1,
      messages: overrides,
    })),
    enroll: vi.fn(async () => ({ preview_token: 'pv1', sequence_id: 'standard-4step', enrolled: 1, first_batch_sent: 1, queued: 0, skipped: 0, failed: 0 })),
    saveTaskProductLines: vi.fn(),
  };
});
afterEach(() => {
  document.body.innerHTML = '';
});

async function open(list = entries) {
  const w = mount(EnrollWizard, { props: { entries: list, deps: deps as unknown as WizardDeps }, attachTo: document.body });
  await flushPromises();
  return w;
}
const button = (w: Awaited<ReturnType<typeof open>>, label: string) => w.findAll('button').find((b) => b.text().includes(label))!;

describe('enrolment wizard', () => {
  it('shows only the empty-basket text without entries', async () => {
    const w = await open([]);
    expect(w.text()).toContain('待发清单是空的');
    expect(w.find('.dock').exists()).toBe(false);
  });

  it('offers the built-in sequences only, preselects the first and shows the sender address as missing', async () => {
    const w = await open();
    const radios = w.findAll('input[type=radio]');
    expect(radios).toHaveLength(2);
    expect((radios[0]!.element as HTMLInputElement).checked).toBe(true);
    expect(w.text()).toContain('1 项需了解');
    expect(w.text()).toContain('发件域：已配置');
    expect(button(w, '下一步：生成检查').attributes('disabled')).toBeUndefined();
  });

  it.each([
    ['a blank English name', profile({ company_name_en: ' ' })],
    ['no English name key at all', JSON.stringify({ ...JSON.parse(profile()), company_name_en: undefined })],
  ])('names missing profile fields and keeps the start disabled: %s', async (_name, stdout) => {
    deps.businessProfile.mockResolvedValue(ok(stdout));
    const w = await open();
    expect(deps.fetchProductLinePlan).toHaveBeenCalled();
    expect(w.text()).toContain('业务画像读取失败：业务画像不完整或格式已过期，请重新保存后再试。');
    expect(w.find('.dock__status').text()).toBe('请先修复业务画像。');
    expect(button(w, '下一步：生成检查').attributes('disabled')).toBeDefined();
  });

  it.each([
    ['a failed read with an empty error', ok('', 1, '  '), '业务画像读取失败：未能读取业务画像。'],
    ['an output of another shape', ok('{"x":1}'), '业务画像读取失败：业务画像格式已过期或无法读取，请重新保存后再试。'],
  ])('reports %s', async (_name, reply, text) => {
    deps.businessProfile.mockResolvedValue(reply);
    const w = await open();
    expect(w.find('.dock__status').text()).toBe('请先修复业务画像。');
    expect(deps.fetchProductLinePlan).not.toHaveBeenCalled();
    expect(w.text()).toContain(text);
  });

  it('shows both readiness values as failed when the mail settings are not JSON', async () => {
    deps.mailSettings.mockResolvedValue(ok('oops'));
    const w = await open();
    expect(w.text()).toContain('发件域：读取失败');
  });

  it('runs to a preview, enrols after review and takes the enrolled leads out of the basket', async () => {
    useSelectionBasket().add(entries.map((e) => ({ id: e.id, meta: { company_name: e.company_name } })));
    const w = await open();
    await button(w, '下一步：生成检查').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('3. 核对全部 2 封邮件（1 个收件人）');
    expect(w.text()).toContain('无邮箱 1');
    expect(w.text()).toContain('Co c2');
    expect(button(w, '下一步：确认发送').attributes('disabled')).toBeDefined();
    await button(w, '全部标为已审核').trigger('click');
    await button(w, '再次点击确认全部已审核').trigger('click');
    await button(w, '下一步：确认发送').trigger('click');
    expect(w.text()).toContain('确认后将真实发出 1 封首封');
    await button(w, '确认发送').trigger('click');
    await flushPromises();
    expect(deps.enroll).toHaveBeenCalledTimes(1);
    expect(w.text()).toContain('已入列 1 条');
    // c2 had no address: it was left out of the enrolment and waits in the basket, named with its reason.
    expect(useSelectionBasket().ids.value).toEqual(['c2']);
    expect(w.find('[data-basket-kept]').text()).toContain('Co c2（无邮箱）没有入列，仍留在待发清单');
    await button(w, '去序列 tab 查看').trigger('click');
    expect(w.emitted('jump-mail')).toHaveLength(1);
    expect(takePendingMailTab()).toBe('sequences');
  });

  it('asks before closing with unsaved edits or while enrolling', async () => {
    let release!: () => void;
    deps.enroll.mockImplementation(() => new Promise((resolve) => (release = () => resolve({ preview_token: 'pv1', sequence_id: 's', enrolled: 1, first_batch_sent: 1, queued: 0, skipped: 0, failed: 0 }))));
    const w = await open();
    await w.find('[aria-label="关闭向导"]').trigger('click');
    expect(w.emitted('close')).toHaveLength(1);
    await button(w, '下一步：生成检查').trigger('click');
    await flushPromises();
    await w.find('.step2__group-head').trigger('click');
    await w.find('textarea').setValue('mine');
    await w.find('[aria-label="关闭向导"]').trigger('click');
    expect(w.emitted('close')).toHaveLength(1);
    expect(w.text()).toContain('还有未保存的修改');
    await button(w, '继续编辑').trigger('click');
    await button(w, '全部标为已审核').trigger('click');
    await button(w, '再次点击确认全部已审核').trigger('click');
    await button(w, '下一步：确认发送').trigger('click');
    await button(w, '确认发送').trigger('click');
    await flushPromises();
    expect(w.find('[data-confirm]').attributes('disabled')).toBeDefined();
    await w.find('.wizard-overlay').trigger('click');
    expect(w.text()).toContain('正在提交入列');
    expect(w.emitted('close')).toHaveLength(1);
    release();
    await flushPromises();
    expect(deps.savePreviewEdits).toHaveBeenCalledTimes(1);
    expect(deps.enroll).toHaveBeenCalledTimes(1);
    await w.find('[aria-label="关闭向导"]').trigger('click');
    expect(w.emitted('close')).toHaveLength(2);
  });

  it('a hand-off to the list passes the same guard as the close button; a second Escape answers nothing', async () => {
    deps.pollPreview.mockImplementation(async () => ({ ...structuredClone(completed), excluded: { ...zeros, contacted: 1, recontactable: 1 } }));
    const w = await open();
    await button(w, '下一步：生成检查').trigger('click');
    await flushPromises();
    const chip = () => button(w, '可再触达 1');
    await w.find('.step2__group-head').trigger('click');
    await w.find('textarea').setValue('mine');

    await chip().trigger('click');
    expect(w.find('[role=alertdialog]').text()).toContain('还有未保存的修改');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await w.find('.wizard-overlay').trigger('click');
    await flushPromises();
    expect(w.emitted('close')).toBeUndefined();
    expect(w.emitted('goto-recontactable')).toBeUndefined();
    expect(document.activeElement?.textContent?.trim()).toBe('继续编辑');

    await button(w, '继续编辑').trigger('click');
    expect(w.find('[role=alertdialog]').exists()).toBe(false);
    expect((w.find('textarea').element as HTMLTextAreaElement).value).toBe('mine');
    await chip().trigger('click');
    await button(w, '仍要关闭').trigger('click');
    expect(w.emitted('goto-recontactable')).toHaveLength(1);
    expect(w.emitted('close')).toBeUndefined();
  });

  it('reads what step 1 waited for again once the settings close, and nothing after it moved on', async () => {
    deps.businessProfile.mockResolvedValueOnce(ok('', 1, '{"error_code":"business_missing","error_source":"business","message":"业务画像缺失"}'));
    const w = await open();
    expect(w.text()).toContain('业务画像读取失败');
    expect(button(w, '下一步：生成检查').attributes('disabled')).toBeDefined();
    expect(deps.mailSettings).toHaveBeenCalledTimes(1);

    useSettingsClosings().note();
    await flushPromises();
    expect(deps.businessProfile).toHaveBeenCalledTimes(2);
    // The sender address was missing: its state is read again too.
    expect(deps.mailSettings).toHaveBeenCalledTimes(2);
    expect(w.text()).not.toContain('业务画像读取失败');
    expect(button(w, '下一步：生成检查').attributes('disabled')).toBeUndefined();

    await button(w, '下一步：生成检查').trigger('click');
    await flushPromises();
    useSettingsClosings().note();
    await flushPromises();
    expect(deps.businessProfile).toHaveBeenCalledTimes(2);
    expect(deps.mailSettings).toHaveBeenCalledTimes(2);
  });

  /** Generates, writes `edit` into the first message when given, marks all reviewed and goes on to the confirm step. */
  async function toStep3(w: Awaited<ReturnType<typeof open>>, edit?: string) {
    await button(w, '下一步：生成检查').trigger('click');
    await flushPromises();
    if (edit !== undefined) {
      await w.find('.step2__group-head').trigger('click');
      await w.find('textarea').setValue(edit);
    }
    await button(w, '全部标为已审核').trigger('click');
    await button(w, '再次点击确认全部已审核').trigger('click');
    await button(w, '下一步：确认发送').trigger('click');
    await flushPromises();
  }

  it('keeps the result of a send on screen: the backdrop and the second click of a double-click leave it open', async () => {
    const w = await open();
    await toStep3(w);
    await button(w, '确认发送').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('今日真实发出 1 封');
    await w.find('.wizard-overlay').trigger('click');
    // The result's buttons stand where 确认发送 stood: a click that is the second of a double-click does nothing.
    await button(w, '留在线索').trigger('click', { detail: 2 });
    await button(w, '去序列 tab 查看').trigger('click', { detail: 2 });
    expect(w.emitted('close')).toBeUndefined();
    expect(w.emitted('jump-mail')).toBeUndefined();
    expect(w.text()).toContain('今日真实发出 1 封');
    await button(w, '留在线索').trigger('click', { detail: 1 });
    expect(w.emitted('close')).toHaveLength(1);
  });

  it.each([
    ['an outdated revision', 'upstream', { error_code: 'stale_revision', error_source: 'enroll' }, 'payload revision 1 is stale (current 2)', '预览的内容已有更新的版本'],
    ['an outdated English version', 'upstream', { error_code: 'upstream_error', error_source: 'enroll' }, '[upstream] 英文版本已过期，请重新生成预览', '预览的内容已有更新的版本'],
    ['an expired preview', 'not-found', { error_code: 'preview_not_found', error_source: 'preview' }, 'preview expired', '预览已过期'],
  ])('answers an enrolment refused for %s with 重新生成, keeping the edit and flagging no message', async (_n, kind, problem, message, sentence) => {
    deps.enroll.mockRejectedValueOnce(new DataViewError(kind as 'upstream', false, message, problem));
    const w = await open();
    await toStep3(w, 'mine');
    await button(w, '确认发送').trigger('click');
    await flushPromises();
    expect(w.find('[data-enroll-outdated]').text()).toContain(`入列没有完成：${sentence}，没有邮件发出`);
    expect(w.find('[data-confirm]').attributes('disabled')).toBeDefined();
    await button(w, '返回检查').trigger('click');
    expect(w.find('.dock__status').text()).not.toContain('语言校验失败');
    expect(w.text()).not.toContain('语言校验失败');
    await button(w, '重新生成').trigger('click');
    await flushPromises();
    expect(deps.startPreview).toHaveBeenCalledTimes(2);
    // Nothing of the refused preview is reused, and the edit still applies to the new one.
    expect(deps.startPreview.mock.calls[1]![0]).not.toHaveProperty('reuse_from_token');
    await w.find('.step2__group-head').trigger('click');
    expect((w.find('textarea').element as HTMLTextAreaElement).value).toBe('mine');
    expect(w.text()).toContain('已保留 1 处手填修改');
  });

  it('warns at the confirm step once the confirm snapshot has passed its end, and offers 重新生成', async () => {
    deps.pollPreview.mockImplementation(async () => ({ ...structuredClone(completed), expires_at: new Date(Date.now() - 60_000).toISOString() }));
    const w = await open();
    await toStep3(w);
    expect(w.find('[data-preview-expired]').text()).toContain('确认快照已过期');
    expect(w.find('.dock__status').text()).toContain('确认快照已过期');
    expect(w.find('[data-regenerate]').exists()).toBe(true);
  });

  it('says that nothing can be sent, and why, when the preview holds no message', async () => {
    deps.pollPreview.mockImplementation(async () => ({ ...structuredClone(completed), messages: [], excluded: { ...zeros, no_email: 2 } }));
    const w = await open();
    await button(w, '下一步：生成检查').trigger('click');
    await flushPromises();
    expect(w.find('[data-nothing-sendable]').text()).toBe('预览已生成，但没有可发送的邮箱：无邮箱 2 条。请返回调整发送条件后重新生成。');
    expect(w.text()).not.toContain('共 0 个可发送邮箱');
  });

  it('shows a lead a message problem names without leaving the wizard or asking about the edits', async () => {
    deps.savePreviewEdits.mockRejectedValueOnce(
      new DataViewError('upstream', false, 'language check failed', { error_code: 'language_check_failed', error_source: 'lead', lead_id: 'c1', step: 1 }),
    );
    const w = await open();
    await toStep3(w, 'mine');
    expect(w.text()).toContain('语言校验失败');
    await button(w, '查看该线索').trigger('click');
    expect(w.emitted('goto-lead')).toEqual([['c1']]);
    expect(w.find('[role=alertdialog]').exists()).toBe(false);
    expect(w.emitted('close')).toBeUndefined();
  });
});
