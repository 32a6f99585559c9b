import { mount } from '@vue/test-utils';
import { describe, expect, it, vi } from 'vitest';
import DataServiceErrorPanel from '@/data/components/DataServiceErrorPanel.vue';
import { reloginKey } from '@/data/errorText';
import EmbedFrame from '@/data/cards/EmbedFrame.vue';
import { percentText, sequencePlanSummary, sequenceProgressText, sequenceRhythmText, sequenceTitle } from '@/data/sequencePlan';

const period = { start: '2026-03-02', end: '2026-03-08' };
const weekly = (leads: Record<string, number>, sent = 3) => ({
  period,
  leads: { grade_a: 1, grade_b: 2, grade_c: 3, total_new: 6, ...leads },
  email: { sent, replied: 1, reply_rate: 0.1234, bounced: 0, bounce_rate: 0 },
  domain_health: { healthy: 2, warning: 1, critical: 0 },
});
const taskLeads = (leads: unknown[], totalLeads = 5) => ({
  leads, total: leads.length, total_leads: totalLeads, produced_count: totalLeads,
  tier_distribution: { A: 1, B: 0, C: 0, D: 0 }, status: 'completed', created_at: null, completed_at: null,
  error_step: null, error_message: null, market_intel: null,
});
const lead = (id: string) => ({ company_id: id, company_name: `Co ${id}`, tier: 'A', composite_score: 0.8, country_city: '' });

function frame(type: string, data: unknown, query?: object) {
  return mount(EmbedFrame, { props: { embed: { type, generated_at: 'g', data }, query } as never });
}

describe('EmbedFrame', () => {
  it.each([
    ['an unknown type', 'foo', {}, '未知数据类型（foo）·请升级客户端'],
    ['weekly_overview without total_new', 'weekly_overview', { ...weekly({}), leads: { grade_a: 1, grade_b: 1, grade_c: 1 } }, '数据格式异常·已记录'],
    ['a lead_detail envelope', 'lead_detail', {
      company_name: 'A', tier: 'A', country_city: '', sector: '', composite_score: null, score_breakdown: null, is_competitor: false,
      google_maps_rating: null, google_maps_reviews: null, mail_status: 'none', mail_sent_at: null, mail_replied_at: null, phone: '',
      website: '', address: '', is_existing_customer: false, likely_retailer: false, needs_review: false, review_state: '',
      source_url: '', created_at: '', task_id: '', product: '', market: '', source_task_status: null,
    }, 'lead_detail（渲染待接）'],
  ])('shows %s as a fallback', (_l, type, data, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(frame(type, data).text()).toBe(text);
  });

  it('shows only the empty text for a week without leads or mail', () => {
    expect(frame('weekly_overview', weekly({ total_new: 0 }, 0)).text()).toContain('本周暂无拓客与发信数据');
    expect(frame('weekly_overview', weekly({ total_new: 0 }, 0)).text()).not.toContain('新增 Leads');
  });

  it('shows grade D as 0 when missing and rates with one decimal', () => {
    const text = frame('weekly_overview', weekly({})).text();
    expect(text).toContain('D 0');
    expect(text).toContain('回复 1（12.3%）');
    expect(text).toContain('2026-03-02 ~ 2026-03-08');
  });

  it('fills missing score-grid cells with 0', () => {
    const w = frame('score_grid', { period, grades: ['A', 'B'], intents: ['high', 'low'], cells: { A_high: 4 }, total: 4 });
    const cells = w.findAll('tbody td').map((c) => c.text());
    expect(cells).toEqual(['4', '0', '0', '0']);
    expect(w.get('thead th').text()).toBe('评分 \\ 意向');
  });

  it('notes unrecorded search conditions of a discover task in the history card', () => {
    const w = frame('task_board', {
      tasks: [{ task_id: 't1', product: 'pump', market: 'DE', status: 'paused', lead_count: 3, created_at: 'c', completed_at: null }],
      total: 1,
    });
    expect(w.text()).toContain('pump（实际检索条件未记录）');
    expect(w.find('.is-paused').text()).toBe('已暂停');
  });

  describe('task leads', () => {
    it.each([
      [{ sort: 'composite_score', order: 'desc' }, '评分 ↓', 'true', { sort: 'composite_score', order: 'asc' }],
      [{ sort: 'composite_score', order: 'asc' }, '评分 ↑', 'true', { sort: 'created_at', order: 'desc' }],
      [{ sort: 'created_at', order: 'desc' }, '按评分排序', 'false', { sort: 'composite_score', order: 'desc' }],
    ])('the sort toggle at %o', async (sort, label, pressed, next) => {
      const w = frame('task_leads', taskLeads([lead('c1')]), { page: 1, tier: null, ...sort });
      const toggle = w.findAll('.task-leads__filters > button').at(-1)!;
      expect(toggle.text()).toBe(label);
      expect(toggle.attributes('aria-pressed')).toBe(pressed);
      await toggle.trigger('click');
      expect(w.emitted('query-change')).toEqual([[next]]);
    });

    it('shows the tier-empty text when the chosen tier has no leads', async () => {
      const w = frame('task_leads', taskLeads([], 5), { page: 1, tier: 'B', sort: 'created_at', order: 'desc' });
      expect(w.text()).toContain('该 tier 暂无线索（切换「全部」查看所有）');
      const b = w.findAll('.task-leads__tiers button').find((x) => x.text() === 'B')!;
      expect(b.attributes('aria-pressed')).toBe('true');
      await w.findAll('.task-leads__tiers button')[0]!.trigger('click');
      expect(w.emitted('query-change')).toEqual([[{ tier: null }]]);
    });

    it('shows the task-empty text when the task has no leads', () => {
      const w = frame('task_leads', taskLeads([], 0));
      expect(w.text()).toContain('该任务暂无线索明细');
      expect(w.find('.task-leads__filters').exists()).toBe(false);
    });

    it('opens a lead with a company id and ignores one without', async () => {
      const w = frame('task_leads', taskLeads([lead(''), lead('c2')]));
      const [noId, withId] = w.findAll('.task-leads__lead');
      expect(noId!.attributes('disabled')).toBeDefined();
      await noId!.trigger('click');
      await withId!.trigger('click');
      expect(w.emitted('goto-lead')).toEqual([[{ company_id: 'c2', company_name: 'Co c2', tier: 'A', composite_score: 0.8, country_city: '', ignore_reason: null }]]);
      expect(withId!.text()).toContain('—');
    });

    it('passes page changes on as a query change', async () => {
      const many = Array.from({ length: 20 }, (_, i) => lead(`c${i}`));
      const w = frame('task_leads', { ...taskLeads(many, 45), total: 45 });
      await w.get('button[aria-label="下一页"]').trigger('click');
      expect(w.emitted('query-change')).toEqual([[{ page: 2 }]]);
    });
  });
});

describe('sequence plans', () => {
  it.each([
    [[0, 1, 3], ['a', 'b', 'c'], '共 3 封 · 今天、第 1/3 天各发一封'],
    [[0, 3, 7], undefined, '共 3 封 · 今天、第 3/7 天各发一封'],
    [[0, 0], undefined, '共 2 封'],
    [[], ['a', 'b', 'c', 'd'], '共 4 封'],
    [[], undefined, ''],
  ])('rhythm of %j with templates %j', (intervals, templates, text) => {
    expect(sequenceRhythmText(intervals, templates)).toBe(text);
  });

  it.each([
    ['standard-4step', '标准节奏'],
    ['aggressive-7step', '深度跟进'],
    ['my-plan', 'my-plan'],
  ])('title of %s', (id, title) => expect(sequenceTitle(id)).toBe(title));

  it('summarises a custom plan and reports progress', () => {
    expect(sequencePlanSummary({ sequence_id: 'x', name: '自定义', step_intervals: [0, 2], step_templates: [] })).toEqual({
      title: '自定义', description: '自定义跟进节奏（按已配置的封数与间隔推进）。', totalSteps: 2, rhythm: '共 2 封 · 今天、第 2 天各发一封',
    });
    expect(sequenceProgressText({ sequence_id: 'standard-4step', status_counts: { active: 2, paused: 1 } })).toBe('标准节奏 · 3 人跟进中');
    expect(sequenceProgressText({ sequence_id: 'standard-4step', status_counts: { completed: 4 } })).toBe('标准节奏 · 已完成 4 人');
    expect(sequenceProgressText({ name: 'n', status_counts: {} })).toBe('n');
    expect(sequenceProgressText({ sequence_id: 'seq-standard-5', name: '标准五步跟进', status_counts: { active: 7 } })).toBe('标准五步跟进 · 7 人跟进中');
    expect(sequenceProgressText({ sequence_id: 'seq-x', name: '', status_counts: {} })).toBe('seq-x');
    expect(percentText(0.1234)).toBe('12.3%');
  });
});

describe('DataServiceErrorPanel', () => {
  it.each([
    ['unreachable', "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9719 after 0 ms", '数据服务不可达', '连接不上数据服务'],
    ['upstream', 'injected fault: internal server error', '数据服务不可达', '数据服务没有完成这次请求'],
    ['auth', 'injected fault: token invalid', '数据服务认证失败', '不再接受当前的登录凭证'],
    ['auth', 'login failed: injected fault: token invalid', '数据服务认证失败', '拒绝了登录'],
    ['not-found', 'HTTP 404', '数据不存在', '找不到这项数据'],
  ] as const)('%s (%s) reads %s, plain words first, the raw text after, and offers 重试', async (kind, detail, title, plain) => {
    const w = mount(DataServiceErrorPanel, { props: { kind, retryable: false, detail } });
    expect(w.get('.data-error__title').text()).toBe(title);
    expect(w.get('.data-error__message').text()).toContain(plain);
    expect(w.get('.data-error__detail').text()).toBe(`详情：${detail}`);
    const text = w.text();
    expect(text.indexOf(plain)).toBeLessThan(text.indexOf(detail));
    const buttons = w.findAll('button');
    expect(buttons.map((b) => b.text())).toEqual(['重试']);
    await buttons[0]!.trigger('click');
    expect(w.emitted('retry')).toHaveLength(1);
  });

  it.each([
    ['auth', ['重新登录', '重试']],
    ['unreachable', ['重试']],
  ] as const)('inside the workspace a %s panel offers %j', async (kind, labels) => {
    const relogin = vi.fn();
    const w = mount(DataServiceErrorPanel, {
      props: { kind, retryable: false, detail: '' },
      global: { provide: { [reloginKey as symbol]: relogin } },
    });
    expect(w.findAll('button').map((b) => b.text())).toEqual(labels);
    if (kind === 'auth') {
      await w.get('button').trigger('click');
      expect(relogin).toHaveBeenCalledTimes(1);
      expect(w.emitted('retry')).toBeUndefined();
    }
    expect(w.find('.data-error__detail').exists()).toBe(false);
  });

  it.each([
    [false, []],
    [true, ['重试']],
  ] as const)('offers a retry that may start a charged run again only when retryable (%s): %j', (retryable, labels) => {
    const w = mount(DataServiceErrorPanel, { props: { kind: 'upstream', retryable, detail: 'HTTP 402', chargedRetry: true } });
    expect(w.findAll('button').map((b) => b.text())).toEqual(labels);
  });

  it('shows its label and is a status when secondary, an alert otherwise', () => {
    const w = mount(DataServiceErrorPanel, { props: { kind: 'unreachable', retryable: true, detail: 'HTTP 503', label: '无法加载线索明细', secondary: true } });
    expect(w.attributes('role')).toBe('status');
    expect(w.text()).toContain('无法加载线索明细');
    expect(mount(DataServiceErrorPanel, { props: { kind: 'auth', retryable: false, detail: '' } }).attributes('role')).toBe('alert');
  });
});
