import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import NewResultsChip from '@/data/components/NewResultsChip.vue';
import RefreshButton from '@/data/components/RefreshButton.vue';
import SyncHealthNotice from '@/data/components/SyncHealthNotice.vue';
import { useArrivalBuffer, useChangedRows, useNewResultsPrompt } from '@/data/listUtilities';

interface Row {
  id: string;
  v: number;
}
const r = (id: string, v = 0): Row => ({ id, v });
const ids = (rows: readonly Row[]) => rows.map((x) => x.id);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('useArrivalBuffer', () => {
  // Rows that come from a revision signal unless the case says otherwise.
  function setup(page = 1) {
    const rows = ref<Row[]>([r('a'), r('b'), r('c')]);
    const pageRef = ref(page);
    const fromSignal = ref(true);
    const buffer = useArrivalBuffer({ rows, getRowId: (x) => x.id, page: pageRef, fromSignal });
    return { rows, buffer, fromSignal };
  }

  it('shows new rows at once while the user is not busy', async () => {
    const { rows, buffer } = setup();
    rows.value = [r('c'), r('a')];
    await nextTick();
    expect(ids(buffer.displayRows.value)).toEqual(['c', 'a']);
  });

  it('keeps the visible order for 2 s while the pointer is over the list, with new versions of the rows', async () => {
    const { rows, buffer } = setup();
    buffer.noteHoverEnter();
    rows.value = [r('c', 1), r('b', 1), r('a', 1)];
    await nextTick();
    expect(buffer.displayRows.value).toEqual([r('a', 1), r('b', 1), r('c', 1)]);
    expect(buffer.pendingArrival.value).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(ids(buffer.displayRows.value)).toEqual(['c', 'b', 'a']);
  });

  it('shows an update without new ids and with the order kept at once, even while busy', async () => {
    const { rows, buffer } = setup();
    buffer.noteFocusEnter();
    rows.value = [r('a', 2), r('c', 2)];
    await nextTick();
    expect(buffer.displayRows.value).toEqual([r('a', 2), r('c', 2)]);
  });

  it('on page 2 holds a new row back and raises the new-results prompt until the cap', async () => {
    const { rows, buffer } = setup(2);
    buffer.noteInteraction();
    rows.value = [r('new'), r('a'), r('b'), r('c')];
    await nextTick();
    expect(ids(buffer.displayRows.value)).toEqual(['a', 'b', 'c']);
    expect(buffer.pendingArrival.value).toBe(true);
    const goto = vi.fn();
    const prompt = useNewResultsPrompt(buffer.pendingArrival, ref(2), goto);
    expect(prompt.visible.value).toBe(true);
    prompt.gotoFirstPage();
    expect(goto).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2000);
    expect(ids(buffer.displayRows.value)).toEqual(['new', 'a', 'b', 'c']);
    expect(buffer.pendingArrival.value).toBe(false);
  });

  it.each([
    ['a sort of the same page', 1, [r('c'), r('b'), r('a')]],
    ['a page change', 2, [r('d'), r('e'), r('f')]],
    ['a filter that keeps one row', 1, [r('x'), r('b')]],
  ])('shows the answer to the user\'s own query at once, pointer over the list or not: %s', async (_, page, next) => {
    const { rows, buffer, fromSignal } = setup(page);
    buffer.noteHoverEnter();
    buffer.noteInteraction();
    fromSignal.value = false;
    rows.value = next;
    await nextTick();
    expect([ids(buffer.displayRows.value), buffer.pendingArrival.value]).toEqual([ids(next), false]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(ids(buffer.displayRows.value)).toEqual(ids(next));
  });

  it('shows a signal\'s rows at once when none of the rows shown stays, instead of an empty list', async () => {
    const { rows, buffer } = setup(2);
    buffer.noteHoverEnter();
    rows.value = [r('d'), r('e')];
    await nextTick();
    expect([ids(buffer.displayRows.value), buffer.pendingArrival.value]).toEqual([['d', 'e'], false]);
  });

  it('drops a held signal list when the user\'s own answer comes', async () => {
    const { rows, buffer, fromSignal } = setup(2);
    buffer.noteHoverEnter();
    rows.value = [r('new'), r('c'), r('a')];
    await nextTick();
    expect(buffer.pendingArrival.value).toBe(true);
    fromSignal.value = false;
    rows.value = [r('p'), r('q')];
    await nextTick();
    expect([ids(buffer.displayRows.value), buffer.pendingArrival.value]).toEqual([['p', 'q'], false]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(ids(buffer.displayRows.value)).toEqual(['p', 'q']);
  });

  it('stops being busy 2 s after the last interaction', async () => {
    const { rows, buffer } = setup();
    buffer.noteInteraction();
    await vi.advanceTimersByTimeAsync(2000);
    rows.value = [r('c'), r('b'), r('a')];
    await nextTick();
    expect(ids(buffer.displayRows.value)).toEqual(['c', 'b', 'a']);
  });
});

describe('useChangedRows', () => {
  it('marks new and changed rows for 1 s, and leaves the set alone on an update without differences', async () => {
    const rows = ref<Row[]>([r('a'), r('b')]);
    const changed = useChangedRows(rows, (x) => x.id);
    expect(changed.value.size).toBe(0);
    rows.value = [r('a'), r('b', 1), r('c')];
    await nextTick();
    expect([...changed.value].sort()).toEqual(['b', 'c']);
    await vi.advanceTimersByTimeAsync(500);
    rows.value = [r('a'), r('b', 1), r('c')];
    await nextTick();
    expect([...changed.value].sort()).toEqual(['b', 'c']);
    await vi.advanceTimersByTimeAsync(500);
    expect(changed.value.size).toBe(0);
  });
});

describe('useChangedRows text comparison', () => {
  it.each([
    ['a page of new ids', [r('c'), r('d')], ['c', 'd'], 0],
    ['the same ids, one changed', [r('a'), r('b', 1)], ['b'], 4],
  ])('turns rows into JSON text only where an id stays: %s', async (_, next, expected, texts) => {
    const rows = ref<Row[]>([r('a'), r('b')]);
    const changed = useChangedRows(rows, (x) => x.id);
    const stringify = vi.spyOn(JSON, 'stringify');
    rows.value = next;
    await nextTick();
    const calls = stringify.mock.calls.length;
    stringify.mockRestore();
    expect([[...changed.value].sort(), calls]).toEqual([expected, texts]);
  });
});

describe('SyncHealthNotice', () => {
  it('shows the notice while lagging with a pending sync and spaces announcements 5 s apart', async () => {
    const w = mount(SyncHealthNotice, { props: { lagging: true, syncPending: false } });
    const region = () => w.get('[aria-live="polite"]').text();
    await w.setProps({ syncPending: true });
    expect(w.text()).toContain('任务已完成，正在同步');
    expect(region()).toBe('任务已完成，正在同步');
    await w.setProps({ syncPending: false });
    expect(region()).toBe('任务已完成，正在同步');
    await w.setProps({ syncPending: true });
    await w.setProps({ syncPending: false });
    await vi.advanceTimersByTimeAsync(5000);
    expect(region()).toBe('同步完成，数据已更新');
    expect(w.find('.sync-health__badge').exists()).toBe(false);
    w.unmount();
  });
});

describe('NewResultsChip and RefreshButton', () => {
  it('emits goto-first only when visible', async () => {
    const w = mount(NewResultsChip, { props: { visible: false } });
    expect(w.find('button').exists()).toBe(false);
    await w.setProps({ visible: true });
    await w.get('button').trigger('click');
    expect(w.get('button').text()).toBe('有新结果——回到第 1 页查看');
    expect(w.emitted('goto-first')).toHaveLength(1);
  });

  it('refreshes on click with one spin, and is disabled while loading', async () => {
    const w = mount(RefreshButton, { props: { loading: false } });
    await w.get('button').trigger('click');
    expect(w.emitted('refresh')).toHaveLength(1);
    expect(w.get('.refresh-button__icon').classes()).toContain('is-spin-once');
    await w.setProps({ loading: true });
    expect(w.get('button').attributes('aria-label')).toBe('刷新中');
    expect(w.get('button').attributes('disabled')).toBeDefined();
    expect(w.get('.refresh-button__icon').classes()).toEqual(expect.arrayContaining(['is-spinning']));
    expect(w.get('.refresh-button__icon').classes()).not.toContain('is-spin-once');
  });
});
