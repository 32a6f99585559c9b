import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultLeadsFilters } from '@/leads/leadsData';
import SelectionBasketDrawer from '@/leads/components/SelectionBasketDrawer.vue';
import { basketMetaOfRow, resolveBasketTargets, selectAllLeads } from '@/leads/selectionBasket';
import { createSelectionBasket, resetSelectionBasketForTests, useSelectionBasket } from '@/shared/selectionBasket';
import { CommandFailure, type FakeFramework } from '../fakeFramework';
import { installLeadsFake, leadRow } from './harness';

const ids = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `c${from + i}`);

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('basket targets', () => {
  it('resolves targets by page row first, then snapshot, else unresolvable', () => {
    const basket = createSelectionBasket({ storage: null });
    basket.add(['onPage', { id: 'snap', meta: { company_name: 'Snap' } }, 'bare']);
    const { targets, unresolvableIds } = resolveBasketTargets(basket, [leadRow('onPage')]);
    expect(targets.map((t) => [t.company_id, t.company_name, !!t.row])).toEqual([
      ['onPage', 'Company onPage', true],
      ['snap', 'Snap', false],
    ]);
    expect(unresolvableIds).toEqual(['bare']);
  });
});

describe('select all', () => {
  let fake: FakeFramework;
  beforeEach(() => (fake = installLeadsFake()));
  const answer = (n: number, total: number) =>
    JSON.stringify({
      company_ids: ids(n),
      rows: ids(n).map((id) => ({ task_id: 't', company_id: id, company_name: id, status: 'untouched', product: 'p' })),
      total,
      truncated: false,
    });

  it('calls the path without "?" for empty filters and with the filter query otherwise', async () => {
    fake.onCommand('get_data_service_raw', () => answer(1, 1));
    await selectAllLeads(defaultLeadsFilters());
    await selectAllLeads({ ...defaultLeadsFilters(), q: '泵 a', has_email: true });
    expect(fake.callsOf('get_data_service_raw').map((c) => c.path)).toEqual([
      '/api/v1/workspace/leads/select-all',
      '/api/v1/workspace/leads/select-all?q=%E6%B3%B5%20a&has_email=true',
    ]);
  });

  it('keeps the cap and reports truncation from the total, not the service flag', async () => {
    fake.onCommand('get_data_service_raw', () => answer(2500, 2500));
    const all = await selectAllLeads(defaultLeadsFilters());
    expect([all.ids.length, all.rows.length, all.total, all.truncated]).toEqual([2000, 2000, 2500, true]);
    const top = await selectAllLeads(defaultLeadsFilters(), 100.7);
    expect([top.ids.length, top.truncated]).toEqual([100, true]);
    fake.onCommand('get_data_service_raw', () => answer(3, 3));
    expect((await selectAllLeads(defaultLeadsFilters(), 0)).ids).toEqual(['c0']);
  });

  it('refuses a body of the wrong shape', async () => {
    fake.onCommand('get_data_service_raw', () => JSON.stringify({ company_ids: 'x' }));
    await expect(selectAllLeads(defaultLeadsFilters())).rejects.toThrow(/^select-all 数据结构不匹配: /);
  });
});

describe('basket drawer', () => {
  let fake: FakeFramework;
  beforeEach(() => {
    fake = installLeadsFake();
    resetSelectionBasketForTests();
    localStorage.clear();
  });

  it('lists 500 of 600 entries and says so', () => {
    useSelectionBasket().add(ids(600));
    const w = mount(SelectionBasketDrawer, { props: { open: true } });
    expect(w.findAll('.basket__entry')).toHaveLength(500);
    expect(w.find('.basket__more').text()).toBe('仅显示前 500 / 600 条（操作作用于全篮）');
  }, 20_000);

  it('marks the leads that will not be mailed as they stand, kept across a reload of the page', () => {
    const rows = [
      leadRow('a', { company_name: 'Mailable', status: 'untouched', has_email: true }),
      leadRow('b', { company_name: 'No address', status: 'untouched', has_email: false }),
      leadRow('c', { company_name: 'Awaiting review', status: 'needs_review', has_email: true }),
    ];
    useSelectionBasket().add(rows.map((r) => ({ id: r.company_id, meta: basketMetaOfRow(r) })));
    // What a new page reads back from storage carries the same marks.
    resetSelectionBasketForTests();
    const w = mount(SelectionBasketDrawer, { props: { open: true } });
    const marks = w.findAll('.basket__entry').map((e) => e.find('[data-basket-block]').exists() ? e.find('[data-basket-block]').text() : '');
    expect(marks).toEqual(['', '无邮箱，不会发送', '待复核，复核通过前不会发送']);
  });

  it('empties the basket only once the question naming the count is confirmed', async () => {
    const basket = useSelectionBasket();
    basket.add(ids(12));
    const w = mount(SelectionBasketDrawer, { props: { open: true }, attachTo: document.body });
    const clear = () => w.findAll('.basket__text-btn').find((b) => b.text() === '清空')!.trigger('click');
    await clear();
    expect(basket.count.value).toBe(12);
    expect(w.find('.confirm-popover').text()).toContain('将移出全部 12 条线索，清空后无法撤销。');
    await w.findAll('.confirm-popover__btn').find((b) => b.text() === '取消')!.trigger('click');
    expect([basket.count.value, w.find('.confirm-popover').exists()]).toEqual([12, false]);
    await clear();
    await w.findAll('.confirm-popover__btn').find((b) => b.text() === '清空 12 条')!.trigger('click');
    expect(basket.count.value).toBe(0);
    expect(w.find('.confirm-popover').exists()).toBe(false);
    expect(w.find('.basket__empty').exists()).toBe(true);
    w.unmount();
  });

  it('ignores an ignorable entry with a reason and takes it out of the basket', async () => {
    const basket = useSelectionBasket();
    basket.add([
      { id: 'a', meta: { company_name: 'Alpha', status: 'needs_review', product: '泵' } },
      { id: 'b', meta: { company_name: 'Beta', status: 'sent' } },
    ]);
    fake.onCommand('post_data_service', () => '{}');
    const w = mount(SelectionBasketDrawer, { props: { open: true }, attachTo: document.body });
    expect(w.find('.basket__sub').text()).toBe('待复核 · 泵');
    expect(w.find('[aria-label="忽略 Beta"]').exists()).toBe(false);
    await w.find('[aria-label="忽略 Alpha"]').trigger('click');
    expect(w.text()).toContain('将忽略「Alpha」——忽略后不再进入发信流程。');
    const confirm = w.findAll('.ignore-dialog__actions button')[1]!;
    expect(confirm.attributes('disabled')).toBeDefined();
    await w.find('input[value="non_buyer"]').setValue(true);
    await confirm.trigger('click');
    await flushPromises();
    expect(fake.callsOf('post_data_service')[0]).toMatchObject({ path: '/api/v1/leads/ignore', payload: { company_id: 'a', reason: 'non_buyer' } });
    expect(basket.ids.value).toEqual(['b']);
    expect(w.find('.basket__result').text()).toBe('已忽略「Alpha」并移出待发清单');
    w.unmount();
  });

  it('keeps the entry and shows the failure when the ignore is refused', async () => {
    const basket = useSelectionBasket();
    basket.add([{ id: 'a', meta: { company_name: 'Alpha', status: 'untouched' } }]);
    fake.onCommand('post_data_service', () => {
      throw new CommandFailure({ kind: 'http_error', detail: 'lead in status sent cannot be ignored' });
    });
    const w = mount(SelectionBasketDrawer, { props: { open: true }, attachTo: document.body });
    await w.find('[aria-label="忽略 Alpha"]').trigger('click');
    await w.find('input[value="other"]').setValue(true);
    await w.findAll('.ignore-dialog__actions button')[1]!.trigger('click');
    await flushPromises();
    expect(basket.ids.value).toEqual(['a']);
    expect(w.find('.basket__result').text()).toBe('忽略未生效：数据服务没有完成这次请求：原因见详情，稍后可重试。（详情：lead in status sent cannot be ignored）');
    w.unmount();
  });
});
