import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import EnrollWizardActionDock from '@/mail/components/EnrollWizardActionDock.vue';
import EnrollWizardStep2 from '@/mail/components/EnrollWizardStep2.vue';
import EnrollWizardStep3 from '@/mail/components/EnrollWizardStep3.vue';
import MailComplianceDisclosure from '@/mail/components/MailComplianceDisclosure.vue';
import { exclusionRows, previewGroups } from '@/mail/enrollWizard';
import type { PreviewMessage, PreviewStatus } from '@/mail/requests';

const msg = (lead: string, step: number, extra: Partial<PreviewMessage> = {}): PreviewMessage => ({
  lead_id: lead,
  company_id: `co-${lead}`,
  company_name: lead,
  step,
  subject: 's',
  body: 'b',
  footer: '',
  product_line_id: '',
  product_line_name: '',
  ai_snippet: '',
  target_language: 'en',
  ...extra,
});
const zeros = { needs_review: 0, no_email: 0, contacted: 0, recontactable: 0, suppressed: 0, rejected: 0, ignored: 0, bounced: 0, other: 0, unknown: 0 };
const noLeads = Object.fromEntries(Object.keys(zeros).map((k) => [k, []])) as unknown as PreviewStatus['excluded_leads'];
const result = (messages: PreviewMessage[], extra: Partial<PreviewStatus> = {}): PreviewStatus => ({
  preview_token: 't',
  status: 'completed',
  sequence_id: 's',
  payload_revision: 1,
  expires_at: null,
  allow_recontact: false,
  sequence_name: '',
  llm_configured: false,
  ai_generated: 0,
  quota: { today_sent: 0, daily_cap: 0, warmup_cap: 0 },
  excluded: zeros,
  excluded_leads: noLeads,
  messages,
  compliance_warnings: [],
  footer: '',
  ...extra,
});

function step2(r: PreviewStatus, props: Record<string, unknown> = {}) {
  return mount(EnrollWizardStep2, {
    props: {
      phase: 'ready',
      result: r,
      pollError: null,
      pollNotice: null,
      messageError: null,
      elapsedSeconds: 0,
      eligibleLeads: [],
      previewGroups: previewGroups(r),
      llmDown: !r.llm_configured,
      degradedCount: 0,
      exclusionRows: exclusionRows(r, [{ id: 'x1', company_name: 'X One' }]),
      entryCount: 3,
      complianceWarnings: [],
      footer: '',
      drafts: {},
      reviewed: {},
      reviewedCount: 0,
      unreviewedCount: r.messages.length,
      draftNotice: null,
      draftError: null,
      ...props,
    },
  });
}

describe('check step', () => {
  it('marks the messages a problem names by company id and filters to them', async () => {
    const r = result([msg('a', 1), msg('a', 2), msg('b', 1)]);
    const w = step2(r, { messageError: { error_code: 'language_violation', error_source: 'lead', lead_id: 'co-a', step: 2 } });
    await w.find('select').setValue('error');
    expect(w.findAll('.step2__group')).toHaveLength(1);
    await w.find('.step2__group-head').trigger('click');
    expect(w.findAll('[data-step]')).toHaveLength(1);
    expect(w.text()).toContain('语言校验失败');
  });

  it('shows no group under the error filter without a problem, and the degraded note without tags when no LLM is set', async () => {
    const w = step2(result([msg('a', 1)]));
    await w.find('select').setValue('error');
    expect(w.findAll('.step2__group')).toHaveLength(0);
    expect(w.text()).toContain('未配置 LLM Key');
    await w.find('select').setValue('all');
    await w.find('.step2__group-head').trigger('click');
    expect(w.text()).not.toContain('降级纯模板');
  });

  it('arms the all-reviewed button first and disables the group button once all are marked', async () => {
    const r = result([msg('a', 1)]);
    const w = step2(r);
    const all = w.find('[data-review-all]');
    await all.trigger('click');
    expect(w.emitted('review-all')).toBeUndefined();
    expect(all.text()).toBe('再次点击确认全部已审核');
    await all.trigger('click');
    expect(w.emitted('review-all')).toHaveLength(1);
    await w.setProps({ reviewed: { 'a:1': true }, reviewedCount: 1, unreviewedCount: 0 });
    expect(w.find('[data-review-all]').attributes('disabled')).toBeDefined();
    await w.find('.step2__group-head').trigger('click');
    const group = w.findAll('button').find((b) => b.text().includes('标记该收件人全部已审核'))!;
    expect(group.attributes('disabled')).toBeDefined();
  });

  it('lists exclusions with names, a disabled contacted chip without recontactable leads', () => {
    const r = result([msg('a', 1)], { excluded: { ...zeros, contacted: 1, no_email: 1 }, excluded_leads: { ...noLeads, contacted: ['x1'], no_email: ['x2'] } });
    const w = step2(r);
    expect(w.text()).toContain('已联系过 1');
    expect(w.text()).toContain('X One');
    expect(w.text()).toContain('x2');
    const chip = w.findAll('.step2__excluded button').find((b) => b.text().includes('已联系过'))!;
    expect(chip.attributes('disabled')).toBeDefined();
    expect(w.text()).toContain('可发送 0 个邮箱 · 排除 2 项（待发清单 3 家公司）');
  });
});

describe('confirm step', () => {
  const base = { phase: 'ready', eligibleCount: 2, draftCount: 0, result: null, enrollError: null, enrollResult: null, complianceWarnings: [] } as const;

  it('leaves out the per-mailbox cost for a sequence without steps', () => {
    const w = mount(EnrollWizardStep3, { props: { ...base, sequenceCopy: { title: 'T', description: '', totalSteps: 0, rhythm: '' } } });
    expect(w.text()).toContain('后续跟进每封各计 1 credit。');
    expect(w.text()).not.toContain('每个邮箱走完');
  });

  it('shows only the first result line when nothing was queued, skipped or failed', () => {
    const enrollResult = { preview_token: 't', sequence_id: 's', enrolled: 2, first_batch_sent: 2, queued: 0, skipped: 0, failed: 0 };
    const w = mount(EnrollWizardStep3, { props: { ...base, phase: 'done', sequenceCopy: null, enrollResult } });
    expect(w.findAll('.step3__list li')).toHaveLength(1);
    expect(w.text()).toContain('已入列 2 条');
  });
});

describe('action dock after a failed save of the drafts', () => {
  const props = { step: 2, phase: 'ready', entryCount: 2, step1DisabledReason: null, eligibleCount: 2, unreviewedCount: 0, draftCount: 1, pollError: null } as const;
  const stale = { error_code: 'stale_revision', error_source: 'preview' };
  it.each([
    ['expired', 'expired', null, '预览已过期', '重新生成'],
    ['stale', 'stale', stale, '预览已有更新的版本', '重新生成'],
    ['a language problem', 'language', { error_code: 'language_violation', error_source: 'lead', lead_id: 'c1' }, '语言校验失败', '保存修改'],
    ['another failure', 'other', null, '请点「保存修改」重试', '保存修改'],
  ] as const)('%s: the hint names the cause and offers its fix', (_name, draftFailure, pollProblem, hint, fix) => {
    const w = mount(EnrollWizardActionDock, { props: { ...props, draftFailure, pollProblem } });
    expect(w.find('[role=status]').text()).toContain(hint);
    const buttons = w.findAll('button').map((b) => b.text());
    expect(buttons).toContain(fix);
    expect(buttons).not.toContain(fix === '重新生成' ? '保存修改' : '重新生成');
    // Going on saves the drafts again, so only a cause that saving cannot mend holds it back.
    expect(w.findAll('button').find((b) => b.text() === '下一步：确认发送')!.attributes('disabled') !== undefined).toBe(draftFailure !== 'other');
  });
});

describe('compliance note', () => {
  it('counts the missing address once and offers the settings link', async () => {
    const w = mount(MailComplianceDisclosure, { props: { warnings: ['公司邮寄地址未填写', 'other warning'], senderAddressMissing: true } });
    expect(w.text()).toContain('2 项需了解');
    await w.find('button').trigger('click');
    const lines = w.findAll('.compliance__panel p').map((p) => p.text());
    expect(lines).toHaveLength(2);
    expect(lines[0]).toMatch(/^公司邮寄地址未填写。邮件页脚/);
    expect(lines[1]).toBe('other warning');
    await w.findAll('button').find((b) => b.text() === '去设置发件信息')!.trigger('click');
    expect(w.emitted('open-settings')).toHaveLength(1);
  });

  it('shows nothing without warnings', () => {
    expect(mount(MailComplianceDisclosure, { props: { warnings: [] } }).html()).toBe('<!--v-if-->');
  });
});
