import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import ClarifyCard from '@/chat/components/ClarifyCard.vue';
import HitlCard from '@/chat/components/HitlCard.vue';
import ProgressCard from '@/chat/components/ProgressCard.vue';
import { choiceLabel, presentQuestion } from '@/chat/components/clarifyText';
import type { ApprovalRequest, ClarifyRequest } from '@/chat/requests';

const approval: ApprovalRequest = {
  request_id: 'a',
  command: 'tirn leads export',
  pattern_key: 'tirn leads export',
  pattern_keys: [],
  description: '',
  allow_permanent: false,
};

describe('question presentation', () => {
  it.each([
    ['\r\n\r\n标题\r\n\r\n\r\n正文\r\n', { title: '标题', body: ['', '正文'] }],
    ['  一行  ', { title: '一行', body: [] }],
    ['\n\n', { title: '请确认', body: [] }],
    ['a\rb', { title: 'a', body: ['b'] }],
  ])('%j', (text, expected) => {
    expect(presentQuestion(text)).toEqual(expected);
  });

  it.each([
    ['CSV (Recommended)', { label: 'CSV', recommended: true }],
    ['(Recommended)  ', { label: '推荐选项', recommended: true }],
    ['Excel', { label: 'Excel', recommended: false }],
    ['(Recommended) first', { label: '(Recommended) first', recommended: false }],
  ])('choice %j', (choice, expected) => {
    expect(choiceLabel(choice)).toEqual(expected);
  });
});

describe('ProgressCard', () => {
  it.each([
    [{ name: 'terminal', phase: 'running' as const }, undefined, '执行中: terminal', false],
    [{ name: 'terminal', phase: 'awaiting-approval' as const }, undefined, '等待确认: terminal', false],
    [{ name: 'terminal', phase: 'stalled' as const }, undefined, '命令已运行 0s 无输出', true],
    [{ name: 'terminal', phase: 'stalled' as const }, 42, '命令已运行 42s 无输出', true],
  ])('%j shows its label and a cancel only when stalled', async (progress, elapsed, label, cancel) => {
    const w = mount(ProgressCard, { props: { progress, stallElapsedSec: elapsed } });
    expect(w.find('.progress__label').text()).toBe(label);
    expect(w.find('.progress__cancel').exists()).toBe(cancel);
    if (cancel) {
      await w.find('.progress__cancel').trigger('click');
      expect(w.emitted('cancel')).toHaveLength(1);
    }
  });
});

describe('HitlCard', () => {
  it.each([
    [undefined, null, false],
    [1, null, false],
    [3, '+2 待审', true],
  ])('pending %s: badge %s, approve-all %s', async (pendingCount, badge, all) => {
    const w = mount(HitlCard, { props: { request: approval, pendingCount } });
    expect(w.find('.hitl__badge').exists() ? w.find('.hitl__badge').text() : null).toBe(badge);
    const approveAll = w.findAll('button').find((b) => b.text() === '全部批准');
    expect(approveAll !== undefined).toBe(all);
    await approveAll?.trigger('click');
    if (all) expect(w.emitted('approveAll')).toHaveLength(1);
  });

  it.each([
    [{ description: '导出', pattern_key: 'p' }, '导出'],
    [{ description: '', pattern_key: 'p' }, 'p'],
    [{ description: '', pattern_key: '' }, '请求批准的操作'],
  ])('summary of %j', (fields, summary) => {
    const w = mount(HitlCard, { props: { request: { ...approval, ...fields }, disconnected: true } });
    expect(w.find('.hitl__summary').text()).toBe(summary);
    expect(w.find('[role="alert"]').text()).toBe('连接断开，审批超时（ostrel 服务端将超时 deny）');
  });
});

describe('ClarifyCard', () => {
  const single: ClarifyRequest = {
    request_id: 'c1',
    questions: [],
    question: '格式？',
    choices: ['CSV (Recommended)', 'Excel'],
    multi_select: false,
    answers: {},
  };

  it('sends the choice as received, and clears local choices when the request changes', async () => {
    const w = mount(ClarifyCard, { props: { request: single, submitting: false, submittingQuestionId: null, submitError: false } });
    const button = () => w.find('.clarify__submit');
    expect(button().text()).toBe('继续');
    expect(button().attributes('disabled')).toBeDefined();
    await w.findAll('input[type="radio"]')[0]?.setValue(true);
    await button().trigger('click');
    expect(w.emitted('respond')?.[0]).toEqual([{ answer: 'CSV (Recommended)' }]);
    await w.setProps({ request: { ...single, request_id: 'c2' } });
    expect(button().attributes('disabled')).toBeDefined();
  });

  it('disables everything and says so while submitting, and shows a failure', async () => {
    const w = mount(ClarifyCard, { props: { request: single, submitting: true, submittingQuestionId: null, submitError: true } });
    expect(w.find('.clarify').attributes('aria-busy')).toBe('true');
    expect(w.findAll('input').every((i) => i.attributes('disabled') !== undefined)).toBe(true);
    expect(w.find('.clarify__submit').text()).toBe('提交中…');
    expect(w.find('[role="alert"]').text()).toBe('提交失败，请重试');
  });
});
