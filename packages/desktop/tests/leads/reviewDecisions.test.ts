import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import LeadDecisionBar from '@/leads/components/LeadDecisionBar.vue';
import IgnoreReasonMenu from '@/leads/components/IgnoreReasonMenu.vue';
import { leadsMutationTick, reviewDecisionActions } from '@/leads/reviewDecisions';
import { resetSelectionBasketForTests, useSelectionBasket } from '@/shared/selectionBasket';
import { CommandFailure, type FakeFramework } from '../fakeFramework';
import { installLeadsFake } from './harness';

let fake: FakeFramework;
let answers: Record<string, () => unknown>;

beforeEach(() => {
  fake = installLeadsFake();
  resetSelectionBasketForTests();
  localStorage.clear();
  answers = {};
  fake.onCommand('post_data_service', (args) => {
    const answer = answers[String(args.path)];
    return JSON.stringify(answer ? answer() : {});
  });
});

const labels = (w: VueWrapper) => w.findAll('.decision-bar__btn').map((b) => b.text());
const chip = (w: VueWrapper) => (w.find('.decision-bar__chip').exists() ? w.find('.decision-bar__chip').text() : null);
const button = (w: VueWrapper, text: string) => w.findAll('.decision-bar__btn').find((b) => b.text() === text)!;
const confirmButton = (w: VueWrapper) => w.find('.confirm-popover__btn--confirm');

describe('decision bar modes', () => {
  it.each([
    [{ needsReview: true }, '待复核', ['通过', '拒绝', '忽略'], true],
    [{ status: 'needs_review', needsReview: true }, '待复核', ['通过', '拒绝', '忽略'], false],
    [{ status: 'rejected', reviewState: 'human_rejected' }, '已拒绝', ['撤销拒绝'], false],
    [{ status: 'untouched', reviewState: 'human_cleared' }, '已通过', ['忽略'], false],
    [{ status: 'untouched' }, null, ['忽略'], false],
    [{ status: 'ignored', ignoreReason: 'existing_customer' }, '已忽略·存量客户', ['撤销忽略'], false],
    [{ status: 'weird' }, null, ['忽略'], true],
  ])('%j shows chip %s and buttons %j (disabled: %s)', (props, chipText, buttons, allDisabled) => {
    const w = mount(LeadDecisionBar, { props: { companyId: 'c1', ...props } });
    expect(chip(w)).toBe(chipText);
    expect(labels(w)).toEqual(buttons);
    expect(w.findAll('.decision-bar__btn').every((b) => b.attributes('disabled') !== undefined)).toBe(allDisabled);
  });

  it.each([['sent'], ['in_sequence'], ['replied']])('shows no bar for status %s or after a failed detail', (status) => {
    expect(mount(LeadDecisionBar, { props: { companyId: 'c1', status } }).find('.decision-bar').exists()).toBe(false);
    expect(mount(LeadDecisionBar, { props: { companyId: 'c1', status: 'untouched', error: true } }).find('.decision-bar').exists()).toBe(false);
  });
});

describe('decision bar actions', () => {
  it('asks with the fee before clearing, sends one request, then shows 已通过 and only 忽略', async () => {
    answers['/api/v1/leads/review-decision'] = () => ({ outcome: 'clear', fully_cleared: true, remaining_flags: 0 });
    const w = mount(LeadDecisionBar, { props: { companyId: 'c1', status: 'needs_review', needsReview: true }, attachTo: document.body });
    const before = leadsMutationTick.value;
    await button(w, '通过').trigger('click');
    expect(fake.callsOf('post_data_service')).toHaveLength(0);
    expect(w.find('.confirm-popover').text()).toContain('复核通过——线索将进入交付，扣除 10 credits');
    expect(confirmButton(w).text()).toBe('确认并通过（10 credits）');
    await confirmButton(w).trigger('click');
    await button(w, '通过').trigger('click');
    await flushPromises();
    expect(fake.callsOf('post_data_service')).toEqual([
      expect.objectContaining({ path: '/api/v1/leads/review-decision', payload: { company_id: 'c1', decision: 'clear', target_customer_types: null } }),
    ]);
    expect([chip(w), labels(w)]).toEqual(['已通过', ['忽略']]);
    expect(leadsMutationTick.value).toBe(before + 1);
    w.unmount();
  });

  it('does not show a lead kept under review as passed', async () => {
    answers['/api/v1/leads/review-decision'] = () => ({ outcome: 'still_review', fully_cleared: false, remaining_flags: 1 });
    const w = mount(LeadDecisionBar, { props: { companyId: 'c1', status: 'needs_review', needsReview: true }, attachTo: document.body });
    await button(w, '通过').trigger('click');
    await confirmButton(w).trigger('click');
    await flushPromises();
    expect(chip(w)).toBe('待复核');
    expect(w.find('.decision-bar__notice').text()).toBe('已提交，线索仍待复核（剩余 1 项待确认）');
    w.unmount();
  });

  it('rejects after the confirmation and undoes it back to pending', async () => {
    answers['/api/v1/leads/review-decision'] = () => ({ outcome: 'reject', fully_cleared: false, remaining_flags: 0 });
    const w = mount(LeadDecisionBar, { props: { companyId: 'c1', status: 'needs_review', needsReview: true }, attachTo: document.body });
    await button(w, '拒绝').trigger('click');
    expect(w.find('.confirm-popover').text()).toContain('确认拒绝？');
    await confirmButton(w).trigger('click');
    await flushPromises();
    expect([chip(w), labels(w)]).toEqual(['已拒绝', ['撤销拒绝']]);
    await button(w, '撤销拒绝').trigger('click');
    await flushPromises();
    expect([chip(w), labels(w)]).toEqual(['待复核', ['通过', '拒绝', '忽略']]);
    expect(fake.callsOf('post_data_service')[1]).toMatchObject({ path: '/api/v1/leads/review-recover', payload: { company_id: 'c1' } });
    w.unmount();
  });

  it('ignores with a reason, takes the lead out of the basket and undoes it to the review status', async () => {
    useSelectionBasket().add(['c1', 'c2']);
    const w = mount(LeadDecisionBar, { props: { companyId: 'c1', status: 'needs_review', needsReview: true }, attachTo: document.body });
    await button(w, '忽略').trigger('click');
    await w.findAll('.reason-menu__item').find((b) => b.text() === '非买家（竞争对手/供应商）')!.trigger('click');
    await flushPromises();
    expect(chip(w)).toBe('已忽略·非买家');
    expect(useSelectionBasket().ids.value).toEqual(['c2']);
    await button(w, '撤销忽略').trigger('click');
    await flushPromises();
    expect(chip(w)).toBe('待复核');
    w.unmount();
  });

  it('removes an ignored lead from the basket even after the user moved to another lead', async () => {
    useSelectionBasket().add(['c1']);
    let release!: () => void;
    fake.onCommand('post_data_service', () => new Promise((r) => (release = () => r('{}'))));
    const w = mount(LeadDecisionBar, { props: { companyId: 'c1', status: 'untouched' }, attachTo: document.body });
    await button(w, '忽略').trigger('click');
    await w.findAll('.reason-menu__item')[0]!.trigger('click');
    await flushPromises();
    await w.setProps({ companyId: 'c9', status: 'untouched' });
    release();
    await flushPromises();
    expect(useSelectionBasket().ids.value).toEqual([]);
    expect(chip(w)).toBeNull();
    w.unmount();
  });

  it('shows the failure with its prefix and keeps the buttons', async () => {
    fake.onCommand('post_data_service', () => {
      throw new CommandFailure({ kind: 'http_error', detail: 'lead was not rejected' });
    });
    const w = mount(LeadDecisionBar, { props: { companyId: 'c1', status: 'rejected', reviewState: 'human_rejected' } });
    await button(w, '撤销拒绝').trigger('click');
    await flushPromises();
    expect(w.find('.decision-bar__error').text()).toBe('恢复未生效：数据服务没有完成这次请求：原因见详情，稍后可重试。（详情：lead was not rejected）');
    expect(button(w, '撤销拒绝').attributes('disabled')).toBeUndefined();
  });
});

describe('review requests', () => {
  it('refuses an answer of the wrong shape with the request name', async () => {
    answers['/api/v1/leads/review-customer-type'] = () => ({ outcome: 'maybe' });
    const r = await reviewDecisionActions.setCustomerType({ company_id: 'c1', customer_type: 'importer', target_customer_types: ['a'] });
    expect(r).toEqual({ ok: false, error: expect.stringMatching(/^review-customer-type 数据结构不匹配: /) });
    expect(fake.callsOf('post_data_service')[0]!.payload).toEqual({ company_id: 'c1', customer_type: 'importer', target_customer_types: ['a'] });
  });

  it.each([
    ['missing', { fully_cleared: true, remaining_flags: 0 }],
    ['null', { outcome: null, fully_cleared: true, remaining_flags: 0 }],
    ['missing with nothing else', {}],
  ])('reports a settlement whose outcome is %s as contract drift', async (_name, body) => {
    answers['/api/v1/leads/review-decision'] = () => body;
    const r = await reviewDecisionActions.decision({ company_id: 'c1', decision: 'clear' });
    expect(r).toEqual({ ok: false, error: '复核响应缺少结算结果（契约漂移）' });
  });
});

describe('ignore reason menu', () => {
  it('confirms other with the trimmed note, or without a note for spaces', async () => {
    const w = mount(IgnoreReasonMenu, { props: { open: true }, attachTo: document.body });
    const other = w.findAll('.reason-menu__item').at(-1)!;
    expect(other.text()).toBe('其他');
    await other.trigger('click');
    await w.find('.reason-menu__field').setValue('   ');
    await w.find('.reason-menu__run').trigger('click');
    await other.trigger('click');
    await w.find('.reason-menu__field').setValue(' 老客户介绍 ');
    await w.find('.reason-menu__field').trigger('keydown', { key: 'Enter' });
    expect(w.emitted('confirm')).toEqual([['other'], ['other', '老客户介绍']]);
    expect(w.emitted('close')).toHaveLength(2);
    w.unmount();
  });
});
