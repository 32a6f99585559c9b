import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import LeadRiskTierBadge from '@/leads/components/LeadRiskTierBadge.vue';
import LeadStatusCell from '@/leads/components/LeadStatusCell.vue';
import LeadsView from '@/leads/components/LeadsView.vue';
import DataTable from '@/shared/components/DataTable.vue';
import { leadStubRow, queueLeadsFilter, riskBadge, takeQueuedLeadsFilter } from '@/leads/leadsView';
import { resetSelectionBasketForTests, useSelectionBasket } from '@/shared/selectionBasket';
import { raiseLeadsMutationTick } from '@/leads/reviewDecisions';
import type { FakeFramework } from '../fakeFramework';
import { envelope, installLeadsFake, leadRow } from './harness';

let fake: FakeFramework;
let list: (query: string) => { leads: unknown[]; total: number };

beforeEach(() => {
  fake = installLeadsFake();
  resetSelectionBasketForTests();
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  list = () => ({ leads: [], total: 0 });
  fake.onCommand('fetch_data_view', (args) => {
    if (args.viewType === 'task_board') return { ...envelope({ tasks: [], total: 0 }), type: 'task_board' };
    return envelope(list(String(args.query)));
  });
});
afterEach(() => vi.restoreAllMocks());

const leadQueries = () => fake.callsOf('fetch_data_view').filter((c) => c.viewType === 'leads_list').map((c) => String(c.query));
const pageQueries = () => leadQueries().filter((q) => q.includes('limit=20'));

// Holds the page's frames until `paint` runs them, then lets the tasks they queued run.
function holdFrames() {
  const frames: FrameRequestCallback[] = [];
  const spy = vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
  return {
    async paint() {
      frames.splice(0).forEach((frame) => frame(0));
      await new Promise((resolve) => setTimeout(resolve, 0));
      await flushPromises();
    },
    release: () => spy.mockRestore(),
  };
}

async function view() {
  const w = mount(LeadsView, { attachTo: document.body });
  await flushPromises();
  return w;
}

describe('leads view states', () => {
  it('fetches page 1 with the default query and counts leads to review', async () => {
    list = (q) => (q.includes('limit=1&') ? { leads: [], total: 7 } : { leads: [leadRow('c1', { contact_mined: true }), leadRow('c2')], total: 2 });
    const w = await view();
    expect(leadQueries()).toContain('offset=0&limit=20&sort=score&order=desc');
    expect(leadQueries()).toContain('status=needs_review&offset=0&limit=1&sort=score&order=desc');
    expect(w.find('.queue-btn__count').text()).toBe('7');
    expect(w.findAll('.data-table__group').map((g) => g.text())).toEqual(['全维评分', '粗筛评分（未完成联系人挖掘，与全维分不直接可比）']);
    w.unmount();
  });

  it('leaves the table alone while a filter change waits for its page', async () => {
    list = () => ({ leads: [leadRow('c1'), leadRow('c2')], total: 2 });
    const w = await view();
    const table = w.findComponent(DataTable);
    const before = (table.props() as Record<string, unknown>).getRowId;
    let answer: () => void = () => undefined;
    fake.onCommand('fetch_data_view', (args) => new Promise((resolve) => (answer = () => resolve(envelope(list(String(args.query)))))));
    await w.findAll('.filter-bar select')[1]!.setValue('sent');
    await flushPromises();
    // The view rendered its loading state; a new row-id function would have rendered the whole table with it.
    expect(w.find('.refresh-button').attributes('disabled')).toBeDefined();
    expect((table.props() as Record<string, unknown>).getRowId).toBe(before);
    answer();
    await flushPromises();
    w.unmount();
  });

  it('asks for the review count of new filters only once their page is painted', async () => {
    list = (query) => ({ leads: [leadRow(query.includes('tier=B') ? 'b1' : 'c1')], total: 1 });
    const w = await view();
    const frames = holdFrames();
    const countQuery = 'tier=B&status=needs_review&offset=0&limit=1&sort=score&order=desc';
    await w.findAll('.filter-bar select')[0]!.setValue('B');
    await flushPromises();
    expect([w.find('tbody tr.data-table__row').attributes('data-row-id'), leadQueries().includes(countQuery)]).toEqual(['b1', false]);
    await frames.paint();
    expect(leadQueries().filter((q) => q === countQuery)).toHaveLength(1);
    w.unmount();
  });

  it('shows only the coarse group when no row was mined', async () => {
    list = () => ({ leads: [leadRow('c1'), leadRow('c2')], total: 2 });
    const w = await view();
    expect(w.findAll('.data-table__group').map((g) => g.text())).toEqual(['粗筛评分（未完成联系人挖掘，与全维分不直接可比）']);
    w.unmount();
  });

  it('invites to start a task when there are no leads, and to reset when filters match none', async () => {
    const w = await view();
    expect(w.text()).toContain('暂无线索');
    await w.find('[aria-label="视图导航"] button').trigger('click');
    expect(w.emitted('goto-chat')).toHaveLength(1);
    await w.findAll('.filter-bar select')[0]!.setValue('B');
    await flushPromises();
    expect(w.text()).toContain('没有匹配的线索');
    await w.find('.state__btn').trigger('click');
    await flushPromises();
    expect(pageQueries()).toEqual(['offset=0&limit=20&sort=score&order=desc', 'tier=B&offset=0&limit=20&sort=score&order=desc', 'offset=0&limit=20&sort=score&order=desc']);
    w.unmount();
  });

  it('shows the error panel with a retry for a failed load', async () => {
    fake.onCommand('fetch_data_view', () => {
      throw { kind: 'http_error', detail: 'boom' };
    });
    const w = await view();
    expect(w.text()).toContain('无法加载线索');
    w.unmount();
  });

  it('keeps the rows under a failed refresh, and 重试 asks again', async () => {
    list = () => ({ leads: [leadRow('c1'), leadRow('c2')], total: 2 });
    const w = await view();
    fake.onCommand('fetch_data_view', () => {
      throw { kind: 'http_error', detail: 'injected fault: internal server error' };
    });
    await w.find('.refresh-button').trigger('click');
    await flushPromises();
    expect(w.find('.data-error').text()).toContain('详情：injected fault: internal server error');
    expect(w.findAll('.data-table__row')).toHaveLength(2);
    expect(w.find('.pagination-bar').exists()).toBe(true);
    list = () => ({ leads: [leadRow('c3')], total: 1 });
    fake.onCommand('fetch_data_view', (args) => envelope(list(String(args.query))));
    const retry = w.findAll('.data-error button').find((b) => b.text() === '重试')!;
    await retry.trigger('click');
    await flushPromises();
    expect(w.find('.data-error').exists()).toBe(false);
    expect(w.findAll('.data-table__row').map((r) => r.attributes('data-row-id'))).toEqual(['c3']);
    w.unmount();
  });

  it('opens the list with exactly the queued task and status filters', async () => {
    queueLeadsFilter({ task_id: 't-7', status: 'needs_review' });
    const w = await view();
    expect(pageQueries()).toEqual(['status=needs_review&task_id=t-7&offset=0&limit=20&sort=score&order=desc']);
    expect(takeQueuedLeadsFilter()).toBeNull();
    w.unmount();
  });

  it('refreshes the list and forces the count when a decision was taken', async () => {
    list = () => ({ leads: [leadRow('c1')], total: 1 });
    const w = await view();
    const before = leadQueries().length;
    raiseLeadsMutationTick();
    await flushPromises();
    expect(leadQueries().slice(before).sort()).toEqual(['offset=0&limit=20&sort=score&order=desc', 'status=needs_review&offset=0&limit=1&sort=score&order=desc']);
    w.unmount();
  });

  it('marks the one row a refresh changed', async () => {
    let score = 80;
    list = () => ({ leads: [leadRow('c1', { composite_score: score }), leadRow('c2')], total: 2 });
    const w = await view();
    score = 90;
    raiseLeadsMutationTick();
    await flushPromises();
    expect(w.findAll('tr.is-pulsing').map((r) => r.attributes('data-row-id'))).toEqual(['c1']);
    w.unmount();
  });
});

describe('the user\'s own change with the pointer over the list', () => {
  it('shows the answer to a sort and to a page change at once, without a new-results chip', async () => {
    const ids = (prefix: string) => Array.from({ length: 20 }, (_, i) => `${prefix}${i}`);
    list = (q) => {
      if (q.includes('limit=1&')) return { leads: [], total: 0 };
      const prefix = q.includes('sort=profiling') ? (q.includes('offset=20') ? 'q' : 'p') : 's';
      return { leads: ids(prefix).map((id) => leadRow(id)), total: 45 };
    };
    const w = await view();
    const shown = () => w.findAll('tbody tr.data-table__row').map((r) => r.attributes('data-row-id'));
    await w.find('.leads-view__body').trigger('pointerenter');
    await w.find('.data-table__check input').trigger('click');
    const sortButton = w.findAll('.data-table__sort').find((b) => b.text() === '背调')!;
    await sortButton.trigger('click');
    await flushPromises();
    expect(shown()).toEqual(ids('p'));
    await w.find('.pagination-bar__btn[aria-label="下一页"]').trigger('click');
    await flushPromises();
    expect([shown(), w.text().includes('有新结果')]).toEqual([ids('q'), false]);
    expect(w.text()).not.toMatch(/暂无线索|没有匹配的线索/);
    w.unmount();
  }, 20_000);
});

describe('basket from the list', () => {
  it('adds the page, then all matching through select-all with a note of what was taken', async () => {
    const page = Array.from({ length: 20 }, (_, i) => leadRow(`c${i}`));
    list = () => ({ leads: page, total: 45 });
    fake.onCommand('get_data_service_raw', () =>
      JSON.stringify({
        company_ids: Array.from({ length: 45 }, (_, i) => `c${i}`),
        rows: Array.from({ length: 45 }, (_, i) => ({ task_id: 't', company_id: `c${i}`, company_name: `N${i}`, status: 'untouched', product: 'p' })),
        total: 45,
        truncated: false,
      }),
    );
    const w = await view();
    await w.find('thead input').trigger('click');
    await flushPromises();
    expect(useSelectionBasket().count.value).toBe(20);
    expect(useSelectionBasket().describe('c3')).toEqual({ company_name: 'Company c3', status: 'untouched', product: '数控车床', task_id: 't-1' });
    expect(w.find('.select-all-bar').text()).toContain('已选本页 20 条 · 匹配共 45 条');
    await w.findAll('.select-all-bar__btn')[0]!.trigger('click');
    await flushPromises();
    expect(fake.callsOf('get_data_service_raw')[0]!.path).toBe('/api/v1/workspace/leads/select-all');
    expect(useSelectionBasket().count.value).toBe(45);
    expect(w.find('.basket-bar__note').text()).toBe('已把匹配的 45 条加入待发清单');
    // Every match is in: nothing more to offer, until one of them leaves the basket.
    expect(w.find('.select-all-bar').exists()).toBe(false);
    useSelectionBasket().remove(['c30']);
    await flushPromises();
    expect(w.find('.select-all-bar').text()).toContain('选择全部 45 条匹配');
    w.unmount();
  }, 20_000);
});

describe('rows of the page left while the next is on its way', () => {
  it('are dimmed and take no tick, by row or page box, and offer no select-all', async () => {
    const page = (n: number) => Array.from({ length: 20 }, (_, i) => leadRow(`p${n}-${i}`));
    list = () => ({ leads: page(1), total: 45 });
    const w = await view();
    let answer: () => void = () => undefined;
    fake.onCommand('fetch_data_view', () => new Promise((resolve) => (answer = () => resolve(envelope({ leads: page(2), total: 45 })))));
    await w.find('.pagination-bar button[aria-label="下一页"]').trigger('click');
    await flushPromises();
    expect(w.find('.data-table').classes()).toContain('is-outdated');
    const box = w.find('.data-table__row input[type=checkbox]');
    expect(box.attributes('disabled')).toBeDefined();
    // A box the browser would not send a click to: the table refuses it all the same.
    await box.trigger('click');
    await w.find('thead input').trigger('click');
    await flushPromises();
    expect(useSelectionBasket().count.value).toBe(0);
    answer();
    await flushPromises();
    expect(w.find('.data-table').classes()).not.toContain('is-outdated');
    await w.find('.data-table__row input[type=checkbox]').trigger('click');
    await flushPromises();
    expect([...useSelectionBasket().idSet.value]).toEqual(['p2-0']);
    w.unmount();
  });
});

describe('batch launches over a basket with blocked leads', () => {
  it.each([
    ['背调', '批量背调确认', '开始调查', '/api/v1/profiling/run', '背调汇总', '将为 1 条线索依次发起联网背景调查'],
    ['挖掘', '批量挖掘联系人确认', '开始挖掘', '/api/v1/leads/enrich/run', '挖掘汇总', '将为 1 条线索依次发起联系人挖掘'],
  ])('%s leaves out the rejected and the ignored lead, says so before, and lists them after', async (button, label, go, path, summary, text) => {
    list = () => ({
      leads: [leadRow('ok'), leadRow('rej', { status: 'rejected' }), leadRow('ign', { status: 'ignored', ignore_reason: 'other' })],
      total: 3,
    });
    fake.onCommand('post_data_service', () => JSON.stringify({ outcome: 'submitted', task_id: 't-9', queue_position: 0, reused: false }));
    const w = await view();
    await w.find('thead input').trigger('click');
    await flushPromises();
    expect(useSelectionBasket().count.value).toBe(3);
    await w.findAll('.basket-bar__actions button').find((b) => b.text() === button)!.trigger('click');
    await flushPromises();
    const dialog = document.querySelector(`[aria-label="${label}"]`)!;
    expect(dialog.textContent).toContain(text);
    expect(dialog.querySelector('.bulk-dialog__skip')!.textContent).toContain('将跳过 2 条（已拒绝 1 条、已忽略 1 条）');
    expect(fake.callsOf('post_data_service')).toHaveLength(0);
    [...dialog.querySelectorAll('button')].find((b) => b.textContent === go)!.click();
    await flushPromises();
    expect(fake.callsOf('post_data_service').map((c) => [c.path, (c.payload as { company_id: string }).company_id])).toEqual([[path, 'ok']]);
    const shown = w.find(`[aria-label="${summary}"]`).text();
    expect(shown).toContain('已跳过 2 条（未发起、不计费）');
    expect(shown).toContain('Company rej：已跳过（已拒绝）');
    expect(shown).toContain('Company ign：已跳过（已忽略）');
    w.unmount();
  });

  it('opens no question when every lead is blocked, and notes why', async () => {
    list = () => ({ leads: [leadRow('rej', { status: 'rejected' })], total: 1 });
    const w = await view();
    await w.find('thead input').trigger('click');
    await flushPromises();
    await w.findAll('.basket-bar__actions button').find((b) => b.text() === '背调')!.trigger('click');
    await flushPromises();
    expect(document.querySelector('[aria-label="批量背调确认"]')).toBeNull();
    expect(w.find('.basket-bar__note').text()).toBe('所选 1 条线索均不能发起背调（已拒绝 1 条），未发送、不计费');
    w.unmount();
  });
});

describe('quadrant mode', () => {
  it('switches to list mode with the quadrant filter, keeping the other filters, and stores the mode', async () => {
    list = () => ({ leads: [leadRow('c1')], total: 1 });
    fake.onCommand('get_data_service_raw', () =>
      JSON.stringify({ companies: [{ company_id: 'c1', name: 'A', composite_score: 80, profiling: { overall_score: 80, risk_tier: 'low' } }], threshold: { x: 65, y: 60 }, generated_at: 'g' }),
    );
    const w = await view();
    await w.findAll('.filter-bar select')[0]!.setValue('A');
    await w.findAll('.mode-btn')[1]!.trigger('click');
    await flushPromises();
    expect(sessionStorage.getItem('leads-view-mode')).toBe('quadrant');
    await w.find('.region.is-priority').trigger('click');
    await flushPromises();
    expect(sessionStorage.getItem('leads-view-mode')).toBe('list');
    expect(pageQueries().at(-1)).toBe('tier=A&quadrant=priority&offset=0&limit=20&sort=score&order=desc');
    w.unmount();
  });
});

describe('switching between list and quadrant', () => {
  it('covers the list, still laid out, with the quadrant and uncovers the same list once the chart is down, creating the quadrant afresh', async () => {
    list = () => ({ leads: [leadRow('c1')], total: 1 });
    let snapshots = 0;
    fake.onCommand('get_data_service_raw', () => {
      snapshots += 1;
      return JSON.stringify({ companies: [{ company_id: 'c1', name: 'A', composite_score: 80, profiling: null }], threshold: { x: 65, y: 60 }, generated_at: 'g' });
    });
    const w = await view();
    const table = w.find('.data-table').element;
    const pages = pageQueries().length;
    for (const round of [1, 2]) {
      await w.findAll('.mode-btn')[1]!.trigger('click');
      await flushPromises();
      expect(w.find('.quadrant .hit').exists()).toBe(true);
      // Made unseen and out of reach, not taken out of the layout.
      const list = w.find('.leads-view__list');
      expect([list.isVisible(), list.classes('is-covered'), list.attributes('inert') !== undefined]).toEqual([true, true, true]);
      const frames = holdFrames();
      await w.findAll('.mode-btn')[0]!.trigger('click');
      await flushPromises();
      expect(w.find('.quadrant').exists()).toBe(false);
      // Uncovered in the frame after the one that took the chart down.
      expect(list.classes('is-covered')).toBe(true);
      await frames.paint();
      frames.release();
      expect([list.classes('is-covered'), list.attributes('inert')]).toEqual([false, undefined]);
      expect(w.find('.data-table').element).toBe(table);
      expect(snapshots).toBe(round);
    }
    expect(pageQueries()).toHaveLength(pages);
    w.unmount();
  });
});

describe('status cell and risk badge', () => {
  it('marks a recontactable paused sent lead and shows its step', () => {
    const w = mount(LeadStatusCell, { props: { lead: leadRow('c', { status: 'sent', recontactable: true, paused: true, step_progress: '2/5' }), clickable: true } });
    expect(w.find('.status-cell__badge').text()).toBe('已发送 ·已暂停');
    expect(w.find('.status-cell__corner').text()).toBe('可再触达');
    expect(w.find('.status-cell__sub').text()).toBe('第 2 / 5 封');
  });

  it.each([
    ['bounced', '已退信', true],
    ['weird', 'weird', false],
  ])('status %s shows %s (clickable: %s)', async (status, label, clickable) => {
    const w = mount(LeadStatusCell, { props: { lead: leadRow('c', { status }), clickable: true } });
    expect(w.find('.status-cell__badge').text()).toBe(label);
    expect(w.find('button.status-cell__badge').exists()).toBe(clickable);
  });

  it('shows the ignore reason and raises filter-status without reaching the row', async () => {
    const w = mount(LeadStatusCell, { props: { lead: leadRow('c', { status: 'ignored', ignore_reason: 'non_buyer' }), clickable: true } });
    expect(w.find('.status-cell__badge').text()).toBe('已忽略 ·非买家');
    await w.find('button.status-cell__badge').trigger('click');
    expect(w.emitted('filter-status')).toEqual([['ignored']]);
  });

  it('titles a high risk checked 30 hours ago as yesterday with the time', () => {
    const now = Date.parse('2026-03-10T12:00:00');
    const at = new Date(now - 30 * 3_600_000);
    const badge = riskBadge('high', at.toISOString(), now);
    expect(badge.text).toBe('高');
    expect(badge.title).toMatch(/^高风险 · 调查于 昨天（2026-03-09 06:00:00）$/);
    expect(riskBadge('high', new Date(now - 8 * 86_400_000).toISOString(), now).title).toMatch(/已超 7 天复用窗口/);
    expect(mount(LeadRiskTierBadge, { props: { tier: null, profiledAt: null } }).text()).toBe('—');
    expect(riskBadge('mystery', null, now)).toMatchObject({ text: 'mystery', tone: 'muted', title: 'mystery · 调查时间未知' });
    expect(riskBadge('mystery', new Date(now - 8 * 86_400_000).toISOString(), now).title).toMatch(
      /^mystery · 调查于 8 天前（.+） · 已超 7 天复用窗口，数据可能过期，建议重新调查$/,
    );
  });

  describe('hover texts', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => {
      vi.useRealTimers();
      document.body.innerHTML = '';
    });

    const sentLead = leadRow('c', { status: 'sent', recontactable: true, contact_mined: true, contact_mined_at: '', decision_maker_count: 2 });
    const cell = () => mount(LeadStatusCell, { props: { lead: sentLead, clickable: true }, attachTo: document.body });
    const badge = () => mount(LeadRiskTierBadge, { props: { tier: 'high', profiledAt: null }, attachTo: document.body });
    const described = (w: { find: (s: string) => { attributes: (n: string) => string | undefined } }, selector: string) =>
      document.getElementById(w.find(selector).attributes('aria-describedby') ?? '')?.textContent;

    it.each([
      ['the mining pill', cell, '.status-cell__mined', '已挖掘联系人 · 决策人 2 人'],
      ['the status badge', cell, 'button.status-cell__badge', '点击按此状态筛选'],
      ['the recontact mark', cell, '.status-cell__corner', '距上次发信 ≥30 天，可再触达'],
      ['the risk badge', badge, '.risk', '高风险 · 调查时间未知'],
    ])('%s is described by its text up front, with no tooltip until the pointer comes', async (_, make, selector, text) => {
      const w = make();
      expect(described(w, selector)).toBe(text);
      expect(w.findAll('[role="tooltip"]')).toHaveLength(0);
      w.find(selector).element.parentElement!.dispatchEvent(new MouseEvent('mouseenter', { clientX: 5, clientY: 5 }));
      await vi.advanceTimersByTimeAsync(300);
      const bubbles = w.findAll('[role="tooltip"]');
      expect(bubbles.map((b) => [b.text(), b.isVisible()])).toEqual([[text, true]]);
      w.unmount();
    });

    it('opens the tooltip of a mark reached by the keyboard at once', async () => {
      const w = badge();
      const mark = w.find('.risk').element as HTMLElement;
      const focusVisible = vi.spyOn(Element.prototype, 'matches').mockImplementation(function (this: Element, q: string) {
        return q === ':focus-visible' && this === mark;
      });
      mark.focus();
      await flushPromises();
      expect(w.find('[role="tooltip"]').isVisible()).toBe(true);
      focusVisible.mockRestore();
      w.unmount();
    });
  });

  it('builds a stub row without status', () => {
    const stub = leadStubRow({ company_id: 'c9', company_name: 'Nine' }, { tier: 'A' });
    expect(stub).toMatchObject({ company_id: 'c9', company_name: 'Nine', tier: 'A', composite_score: null, task_id: '' });
    expect('status' in stub).toBe(false);
  });
});
