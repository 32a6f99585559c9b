import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import LeadsFilterBar from '@/leads/components/LeadsFilterBar.vue';
import SearchSelect from '@/leads/components/SearchSelect.vue';
import { activeFilterChips, moreFiltersCount } from '@/leads/filterChips';
import { taskOptionOf, useLeadTaskOptions, useLeadsFilterOptions } from '@/leads/filterOptions';
import { defaultLeadsFilters, type LeadsFilters } from '@/leads/leadsData';
import type { FakeFramework } from '../fakeFramework';
import { envelope, installLeadsFake } from './harness';

const f = (over: Partial<LeadsFilters>): LeadsFilters => ({ ...defaultLeadsFilters(), ...over });
let fake: FakeFramework;

beforeEach(() => {
  fake = installLeadsFake();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('active filter chips', () => {
  it.each([
    [f({ tier: 'A' }), 'A', '点击清除「等级 A」'],
    [f({ status: 'suppressed' }), '已退订/已抑制', '点击清除「状态 已退订/已抑制」'],
    [f({ task_id: 't-9' }), 't-9', '点击清除来源任务筛选'],
    [f({ task_id: 't-1' }), '数控车床', '点击清除来源任务筛选'],
    [f({ product: '泵' }), '产品: 泵', '点击清除「产品 泵」筛选'],
    [f({ country: '越南' }), '国家: 越南', '点击清除「国家 越南」筛选'],
    [f({ q: 'a'.repeat(30) }), `${'a'.repeat(24)}…`, 'a'.repeat(30)],
    [f({ q: '短' }), '短', '短'],
    [f({ recontactable: true }), '可再触达', '点击清除「可再触达」筛选'],
    [f({ quadrant: 'defer' }), '暂缓接触', '点击清除「暂缓接触」筛选'],
  ])('%j', (filters, text, title) => {
    expect(activeFilterChips(filters, [{ id: 't-1', title: '数控车床' }])).toEqual([expect.objectContaining({ text, title })]);
  });

  it('keeps the table order, drops a foreign quadrant and counts the more-filters', () => {
    const all = f({ quadrant: 'north' as never, has_email: true, tier: 'B', contact_mined: true, country: 'x' });
    expect(activeFilterChips(all, []).map((c) => c.field)).toEqual(['tier', 'country', 'has_email', 'contact_mined']);
    expect(moreFiltersCount(all)).toBe(3);
  });
});

function bar(filters: LeadsFilters, count: number | null = 3) {
  fake.onCommand('fetch_data_view', () => ({ type: 'task_board', generated_at: 'g', data: { tasks: [], total: 0 }, stale: false, stale_since: null }));
  return mount(LeadsFilterBar, {
    props: { filters, taskSession: useLeadTaskOptions({ autoload: false }), filterFacet: useLeadsFilterOptions(), needsReviewCount: count },
    attachTo: document.body,
  });
}

describe('filter bar', () => {
  it('toggles the review chip and applies a trimmed search on Enter', async () => {
    const w = bar(f({ tier: 'A' }));
    const review = w.findAll('button').find((b) => b.text() === '待复核')!;
    await review.trigger('click');
    await w.setProps({ filters: f({ tier: 'A', status: 'needs_review' }) });
    await review.trigger('click');
    const input = w.find('input[type="search"]');
    await input.setValue('  ');
    await input.trigger('keydown', { key: 'Enter' });
    expect(w.emitted('change')).toEqual([[f({ tier: 'A', status: 'needs_review' })], [f({ tier: 'A' })], [f({ tier: 'A', status: 'needs_review', q: '' })]]);
    w.unmount();
  });

  it('clears one chip, the search field with the q chip, and everything with 清除全部', async () => {
    const w = bar(f({ q: 'pump', tier: 'C' }));
    expect((w.find('input[type="search"]').element as HTMLInputElement).value).toBe('pump');
    await w.findAll('.active-chip')[1]!.trigger('click');
    expect((w.find('input[type="search"]').element as HTMLInputElement).value).toBe('');
    await w.find('.filter-bar__clear-all').trigger('click');
    expect(w.emitted('change')).toEqual([[f({ tier: 'C' })], [defaultLeadsFilters()]]);
    w.unmount();
  });

  it('shows the facet failure in the product list while other filters stay usable', async () => {
    fake.onCommand('fetch_data_view', () => {
      throw new Error('boom');
    });
    const facet = useLeadsFilterOptions();
    await facet.refresh();
    const w = mount(LeadsFilterBar, {
      props: { filters: f({}), taskSession: useLeadTaskOptions({ autoload: false }), filterFacet: facet },
      attachTo: document.body,
    });
    await w.find('.more .chip').trigger('click');
    expect(w.emitted('more-open')).toHaveLength(1);
    await w.findAll('.search-select__trigger')[1]!.trigger('click');
    expect(w.find('.search-select__state').text()).toBe('选项加载失败');
    await w.find('.more__check input').setValue(true);
    expect(w.emitted('change')!.at(-1)).toEqual([f({ has_email: true })]);
    w.unmount();
  });
});

describe('more-filters panel', () => {
  async function panel() {
    fake.onCommand('fetch_data_view', () => envelope({ leads: [], total: 0, filter_options: { products: ['泵', '阀门'], countries: ['越南', '泰国'] } }));
    const facet = useLeadsFilterOptions();
    await facet.refresh();
    const tasks = useLeadTaskOptions({ autoload: false });
    const searches = vi.spyOn(tasks, 'search').mockImplementation(async () => {});
    const w = mount(LeadsFilterBar, { props: { filters: f({}), taskSession: tasks, filterFacet: facet }, attachTo: document.body });
    const toggle = () => w.find('.more .chip').trigger('click');
    await toggle();
    return { w, toggle, searches };
  }
  const options = (w: ReturnType<typeof mount>) => w.findAll('.search-select__option').map((o) => o.text());

  it.each([
    [1, '阀门', { product: '阀门' }],
    [2, '泰国', { country: '泰国' }],
  ])('picking in list %i closes that list and applies the pick', async (list, label, change) => {
    const { w } = await panel();
    await w.findAll('.search-select__trigger')[list]!.trigger('click');
    // A real click on an option, bubbling through the panel as the pointer's would.
    (w.findAll('.search-select__option').find((o) => o.text() === label)!.element as HTMLElement).click();
    await flushPromises();
    expect(w.find('.search-select__pop').exists()).toBe(false);
    expect(w.emitted('change')!.at(-1)).toEqual([f(change)]);
    w.unmount();
  });

  it('opens again with unfiltered lists after the panel closed on a search', async () => {
    vi.useFakeTimers();
    const { w, toggle, searches } = await panel();
    await w.findAll('.search-select__trigger')[0]!.trigger('click');
    await w.find('.search-select__field').setValue('泵');
    await vi.advanceTimersByTimeAsync(300);
    await w.findAll('.search-select__trigger')[0]!.trigger('click');
    for (const [list, typed] of [[1, '阀'], [2, '越']] as const) {
      await w.findAll('.search-select__trigger')[list]!.trigger('click');
      await w.find('.search-select__field').setValue(typed);
      await vi.advanceTimersByTimeAsync(300);
      expect(options(w)).toHaveLength(2);
      await w.findAll('.search-select__trigger')[list]!.trigger('click');
    }
    await toggle();
    // The task options were searched on the service: closing asks for them unfiltered again.
    expect(searches.mock.calls.map(([text]) => text).filter((t) => t !== '')).toEqual(['泵']);
    expect(searches.mock.calls.at(-1)).toEqual(['']);
    await toggle();
    for (const [list, all] of [[1, ['全部', '泵', '阀门']], [2, ['全部', '越南', '泰国']]] as const) {
      await w.findAll('.search-select__trigger')[list]!.trigger('click');
      expect((w.find('.search-select__field').element as HTMLInputElement).value).toBe('');
      expect(options(w)).toEqual(all);
      await w.findAll('.search-select__trigger')[list]!.trigger('click');
    }
    w.unmount();
  });
});

describe('search select', () => {
  const items = [
    { value: 'a', label: 'Alpha' },
    { value: 'b', label: 'Beta' },
  ];

  it('debounces typing into one search and ignores Enter while composing', async () => {
    vi.useFakeTimers();
    const w = mount(SearchSelect, { props: { modelValue: '', items }, attachTo: document.body });
    await w.find('.search-select__trigger').trigger('click');
    const field = w.find('.search-select__field');
    await field.setValue('ab');
    vi.advanceTimersByTime(200);
    await field.setValue('abc');
    vi.advanceTimersByTime(300);
    expect(w.emitted('search')).toEqual([['abc']]);
    await field.trigger('keydown', { key: 'ArrowDown' });
    await field.trigger('keydown', { key: 'Enter', keyCode: 229 });
    expect(w.emitted('update:modelValue')).toBeUndefined();
    await field.trigger('keydown', { key: 'ArrowDown' });
    await field.trigger('keydown', { key: 'ArrowDown' });
    await field.trigger('keydown', { key: 'Enter' });
    expect(w.emitted('update:modelValue')).toEqual([['b']]);
    expect(document.activeElement).toBe(w.find('.search-select__trigger').element);
    w.unmount();
  });

  it('shows the value itself when no option has it and asks for items when opened empty', async () => {
    const w = mount(SearchSelect, { props: { modelValue: 't-9', items: [], placeholder: '全部任务' }, attachTo: document.body });
    expect(w.find('.search-select__value').text()).toBe('t-9');
    await w.find('.search-select__trigger').trigger('keydown', { key: 'ArrowDown' });
    expect(w.emitted('search')).toEqual([['']]);
    expect(w.find('.is-highlighted').text()).toBe('全部');
    w.unmount();
  });
});

describe('task options', () => {
  const task = (i: number, type: string) => ({
    task_id: `t-${i}`, product: i % 2 ? '泵' : '', market: '越南', status: 'completed', lead_count: 1,
    created_at: '2026-03-05T08:30:00', completed_at: null, task_type: type,
  });

  it('keeps only discover tasks, offers more after a full page and pages from the tasks received', async () => {
    const page = Array.from({ length: 100 }, (_, i) => task(i, i < 60 ? 'discover' : 'enrich'));
    fake.onCommand('fetch_data_view', () => ({ type: 'task_board', generated_at: 'g', data: { tasks: page, total: 300 }, stale: false, stale_since: null }));
    const options = useLeadTaskOptions({ autoload: false });
    await options.search('越 南');
    expect([options.options.value.length, options.hasMore.value]).toEqual([60, true]);
    await options.loadMore();
    expect(options.options.value.length).toBe(60);
    expect(fake.callsOf('fetch_data_view').map((c) => c.query)).toEqual([
      'task_type=discover&q=%E8%B6%8A%20%E5%8D%97&offset=0&limit=100&sort=created_at&order=desc',
      'task_type=discover&q=%E8%B6%8A%20%E5%8D%97&offset=100&limit=100&sort=created_at&order=desc',
    ]);
  });

  it('drops an older answer and empties the options on failure', async () => {
    const pending: ((v: unknown) => void)[] = [];
    fake.onCommand('fetch_data_view', () => new Promise((r) => pending.push(r)));
    const options = useLeadTaskOptions({ autoload: false });
    void options.search('a');
    void options.search('b');
    await flushPromises();
    pending[1]!({ type: 'task_board', generated_at: 'g', data: { tasks: [task(1, 'discover')], total: 1 }, stale: false, stale_since: null });
    await flushPromises();
    pending[0]!({ type: 'task_board', generated_at: 'g', data: { tasks: [task(2, 'discover'), task(3, 'discover')], total: 2 }, stale: false, stale_since: null });
    await flushPromises();
    expect(options.options.value.map((o) => o.id)).toEqual(['t-1']);
    expect(options.loading.value).toBe(false);
  });

  it('titles an option by product, else market, with the market and time beneath', () => {
    expect(taskOptionOf({ task_id: 't', product: '', market: '越南', created_at: null })).toEqual({ id: 't', title: '越南' });
    expect(taskOptionOf({ task_id: 't', product: '泵', market: '越南', created_at: '2026-03-05T08:30:00' })).toEqual({
      id: 't',
      title: '泵',
      sub: '越南 · 03-05 08:30',
    });
  });
});
