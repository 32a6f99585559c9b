import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref } from 'vue';
import DataTable from '@/shared/components/DataTable.vue';
import type { DataTableColumn } from '@/shared/dataTable';

interface R {
  id: string;
  name: string | null;
  score: number;
}
const rows: R[] = [
  { id: 'a', name: 'Alpha', score: 1 },
  { id: 'b', name: null, score: 2 },
];
const columns: DataTableColumn<R>[] = [
  { key: 'name', label: '公司', minWidth: 140, sortable: true, value: (r) => r.name },
  { key: 'tier', label: '等级', width: 56, sortable: true, defaultOrder: 'asc', value: () => '' },
  { key: 'score', label: '评分', width: 64, align: 'right', value: (r) => r.score, cellTitle: () => null },
  { key: 'free', label: '备注', value: () => 'x' },
];

function table(props: Record<string, unknown> = {}, slots = {}) {
  return mount(DataTable<R>, { props: { columns, rows, getRowId: (r: R) => r.id, ...props }, slots });
}

describe('DataTable', () => {
  it('sums fixed and minimum widths, plus the check-box column when selectable', () => {
    expect(table().find('table').attributes('style')).toContain('min-width: 260px');
    expect(table({ selectable: true }).find('table').attributes('style')).toContain('min-width: 296px');
  });

  it('formats missing values as — and gives hover text unless the column says none', () => {
    const w = table();
    const cells = w.findAll('tbody tr')[1]!.findAll('td');
    expect(cells.map((c) => c.find('.data-table__text').text())).toEqual(['—', '—', '2', 'x']);
    expect(cells[2]!.find('[role="tooltip"]').exists()).toBe(false);
    expect(w.findAll('tbody tr')[0]!.findAll('td')[0]!.text()).toContain('Alpha');
  });

  it('flips the order on the sorted column and starts another at its default order', async () => {
    const w = table({ sort: { key: 'name', order: 'desc' } });
    const headers = w.findAll('th button');
    await headers[0]!.trigger('click');
    await headers[1]!.trigger('click');
    await w.setProps({ sort: { key: 'name', order: 'asc' } });
    await headers[0]!.trigger('click');
    expect(w.emitted('sort-change')).toEqual([[{ key: 'name', order: 'asc' }], [{ key: 'tier', order: 'asc' }], [{ key: 'name', order: 'desc' }]]);
    expect(w.findAll('th').map((th) => th.attributes('aria-sort') ?? null)).toEqual(['ascending', null, null, null]);
  });

  it('ticks the page box only when every row is ticked and raises the ids with the new state', async () => {
    const w = table({ selectable: true, checkedIds: new Set(['a']) });
    const page = w.find('thead input').element as HTMLInputElement;
    expect([page.checked, page.indeterminate]).toEqual([false, true]);
    await w.find('thead input').trigger('click');
    await w.setProps({ checkedIds: new Set(['a', 'b']) });
    expect((w.find('thead input').element as HTMLInputElement).checked).toBe(true);
    await w.find('thead input').trigger('click');
    expect(w.emitted('page-check')).toEqual([[{ ids: ['a', 'b'], checked: true }], [{ ids: ['a', 'b'], checked: false }]]);
  });

  it('raises page-check with no ids for an empty page; a row box never clicks the row', async () => {
    const w = table({ rows: [], selectable: true });
    const page = w.find('thead input').element as HTMLInputElement;
    expect([page.checked, page.indeterminate]).toEqual([false, false]);
    await w.find('thead input').trigger('click');
    expect(w.emitted('page-check')).toEqual([[{ ids: [], checked: true }]]);
    const r = table({ selectable: true, checkedIds: new Set(['b']) });
    await r.findAll('tbody input')[1]!.trigger('click');
    expect(r.emitted('row-check')).toEqual([[{ id: 'b', checked: false }]]);
    expect(r.emitted('row-click')).toBeUndefined();
  });

  // An owner keeping the ticked ids the way the leads view keeps its basket; `refuse` makes it ignore ticks (a full basket).
  function owned(initial: string[], refuse = false) {
    const Owner = defineComponent(() => {
      const ids = ref(new Set(initial));
      const apply = (changed: string[], on: boolean) => {
        if (refuse && on) return;
        const next = new Set(ids.value);
        for (const id of changed) if (on) next.add(id);
        else next.delete(id);
        ids.value = next;
      };
      return () =>
        h(DataTable<R>, {
          columns,
          rows,
          getRowId: (r: R) => r.id,
          selectable: true,
          checkedIds: ids.value,
          onRowCheck: (c: { id: string; checked: boolean }) => apply([c.id], c.checked),
          onPageCheck: (c: { ids: string[]; checked: boolean }) => apply(c.ids, c.checked),
        });
    });
    const w = mount(Owner);
    const boxes = () => w.findAll('input').map((i) => i.element as HTMLInputElement);
    // A pointer click: cancelling it would make the web view put the box back after the tick was painted.
    const click = async (box: HTMLInputElement) => {
      const kept = box.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
      await nextTick();
      await nextTick();
      return kept;
    };
    const states = () => boxes().map((b) => (b.indeterminate ? '−' : b.checked ? '✓' : ' ')).join('');
    return { boxes, click, states };
  }

  it.each([
    { name: 'a row ticked', initial: [], refuse: false, press: 1, after: '−✓ ' },
    { name: 'a row unticked', initial: ['a', 'b'], refuse: false, press: 2, after: '−✓ ' },
    { name: 'a tick the owner refuses', initial: [], refuse: true, press: 1, after: '   ' },
    { name: 'the page box after a picked row', initial: ['a'], refuse: false, press: 0, after: '✓✓✓' },
    { name: 'the page box the owner refuses', initial: ['a'], refuse: true, press: 0, after: '−✓ ' },
  ])('lets the click through and shows the owner\'s ticks: $name', async ({ initial, refuse, press, after }) => {
    const t = owned(initial, refuse);
    expect(await t.click(t.boxes()[press]!)).toBe(true);
    expect(t.states()).toBe(after);
  });

  it('raises row-click on Enter on the row but not on a button inside it', async () => {
    const w = table({}, { 'cell-free': () => h('button', { class: 'inner' }, 'go') });
    await w.find('.inner').trigger('keydown', { key: 'Enter' });
    expect(w.emitted('row-click')).toBeUndefined();
    await w.findAll('tbody tr')[0]!.trigger('keydown', { key: 'Enter' });
    await w.findAll('tbody tr')[1]!.trigger('click');
    expect(w.emitted('row-click')).toEqual([[rows[0]], [rows[1]]]);
  });

  it('patches the rows of a new page in place, and keeps the element of a row that stays', async () => {
    const row = (id: string): R => ({ id, name: id, score: 0 });
    const w = table({ rows: ['a', 'b', 'c'].map(row) });
    const elements = () => new Map(w.findAll('tbody tr').map((tr) => [tr.attributes('data-row-id')!, tr.element]));
    const first = elements();
    await w.setProps({ rows: ['x', 'y', 'z'].map(row) });
    const second = elements();
    expect([...second.keys()]).toEqual(['x', 'y', 'z']);
    expect(new Set(second.values())).toEqual(new Set(first.values()));
    await w.setProps({ rows: ['z', 'n', 'x'].map(row) });
    const third = elements();
    expect([...third.keys()]).toEqual(['z', 'n', 'x']);
    expect([third.get('z'), third.get('x'), third.get('n')]).toEqual([second.get('z'), second.get('x'), second.get('y')]);
    expect(w.findAll('tbody td:first-child').map((td) => td.text())).toEqual(['z', 'n', 'x']);
  });

  it('keeps the element of a row that moves to another group, and lets a new row of either group take over one that went', async () => {
    const row = (id: string): R => ({ id, name: id, score: 0 });
    const grouped = (full: string[], coarse: string[]) => ({
      rows: [...full, ...coarse].map(row),
      groups: [
        { label: '全维评分', rows: full.map(row) },
        { label: '粗筛评分', rows: coarse.map(row) },
      ].filter((g) => g.rows.length > 0),
    });
    const w = table(grouped(['a', 'b'], ['c', 'd']));
    const elements = () => new Map(w.findAll('tbody tr.data-table__row').map((tr) => [tr.attributes('data-row-id')!, tr.element]));
    const first = elements();
    await w.setProps(grouped(['c'], ['a', 'x', 'y']));
    const second = elements();
    expect(w.findAll('tbody tr').map((tr) => tr.attributes('data-row-id') ?? tr.text())).toEqual(['全维评分', 'c', '粗筛评分', 'a', 'x', 'y']);
    expect([second.get('c'), second.get('a')]).toEqual([first.get('c'), first.get('a')]);
    expect(new Set(second.values())).toEqual(new Set(first.values()));
  });

  it('patches a new page of grouped rows where they stand, moving no row element', async () => {
    // Rows arrive in score order; the groups show them mined first, so the two orders differ.
    const page = (ids: string[], mined: (i: number) => boolean) => {
      const list = ids.map((id): R => ({ id, name: id, score: 0 }));
      const groups = [
        { label: '全维评分', rows: list.filter((_, i) => mined(i)) },
        { label: '粗筛评分', rows: list.filter((_, i) => !mined(i)) },
      ];
      return { rows: list, groups };
    };
    const w = table(page(['a', 'b', 'c', 'd', 'e'], (i) => i % 2 === 0));
    const shown = () => w.findAll('tbody tr').map((tr) => tr.element);
    const before = shown();
    await w.setProps(page(['f', 'g', 'h', 'i', 'j'], (i) => i % 2 === 1 || i === 4));
    expect(w.findAll('tbody tr').map((tr) => tr.attributes('data-row-id') ?? tr.text())).toEqual(['全维评分', 'g', 'i', 'j', '粗筛评分', 'f', 'h']);
    expect(shown()).toEqual(before);
  });

  it('starts the highlight again for each new set of pulsing rows, on an element still pulsing too', async () => {
    const w = table({ pulseIds: new Set(['a']) });
    const classes = () => w.findAll('tbody tr').map((tr) => ['is-pulsing', 'is-pulse-again'].filter((c) => tr.classes().includes(c)).join(' '));
    expect(classes()).toEqual(['is-pulsing', '']);
    await w.setProps({ pulseIds: new Set(['a', 'b']) });
    expect(classes()).toEqual(['is-pulsing is-pulse-again', 'is-pulsing is-pulse-again']);
    await w.setProps({ pulseIds: new Set(['b']) });
    expect(classes()).toEqual(['', 'is-pulsing']);
  });

  it('renders group label rows spanning every column and marks the selected row', () => {
    const w = table({ selectable: true, selectedId: 'b', groups: [{ label: '全维评分', rows: [rows[0]] }, { label: '', rows: [rows[1]] }] });
    const group = w.find('.data-table__group td');
    expect([group.text(), group.attributes('colspan')]).toEqual(['全维评分', '5']);
    expect(w.findAll('tr.is-selected').map((r) => r.attributes('data-row-id'))).toEqual(['b']);
    expect(w.find('tr.is-selected').attributes('aria-selected')).toBe('true');
  });
});

describe('DataTable cell hover texts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  const many: R[] = Array.from({ length: 20 }, (_, i) => ({ id: `r${i}`, name: `公司 ${i}`, score: i }));
  const mounted = () => mount(DataTable<R>, { props: { columns, rows: many, getRowId: (r: R) => r.id }, attachTo: document.body });
  const cell = (w: ReturnType<typeof mounted>, row: number, col: number) => w.findAll('tbody tr')[row]!.findAll('td')[col]!;
  const bubbles = (w: ReturnType<typeof mounted>) => w.findAll('[role="tooltip"]');

  it('makes no tooltip for a page of rows until the pointer enters a cell', () => {
    expect(bubbles(mounted())).toHaveLength(0);
  });

  it.each([
    ['a plain cell shows its formatted value', 0, '公司 3'],
    ['a cell whose column gives no hover text shows none', 2, null],
    ['an empty value shows —', 1, '—'],
  ] as const)('%s, 300 ms after the pointer entered', async (_label, col, text) => {
    const w = mounted();
    await cell(w, 3, col).trigger('mouseenter', { clientX: 40, clientY: 60 });
    await vi.advanceTimersByTimeAsync(299);
    expect(bubbles(w).filter((b) => b.isVisible())).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const shown = bubbles(w).filter((b) => b.isVisible());
    expect(shown.map((b) => b.text())).toEqual(text === null ? [] : [text]);
    // The cell clips its content; the one holding a tooltip lets the bubble out.
    if (text !== null) expect([cell(w, 3, col).find('[role="tooltip"]').exists(), cell(w, 3, col).classes('has-tip')]).toEqual([true, true]);
  });

  it('keeps the tooltip of the cell left last so it closes on its own delay, and drops older ones', async () => {
    const w = mounted();
    await cell(w, 0, 0).trigger('mouseenter');
    await vi.advanceTimersByTimeAsync(300);
    await cell(w, 0, 0).trigger('mouseleave');
    await cell(w, 1, 0).trigger('mouseenter');
    expect(bubbles(w).map((b) => b.text())).toEqual(['公司 0', '公司 1']);
    expect(bubbles(w)[0]!.isVisible()).toBe(true);
    await vi.advanceTimersByTimeAsync(120);
    expect(bubbles(w)[0]!.isVisible()).toBe(false);
    await cell(w, 2, 0).trigger('mouseenter');
    expect(bubbles(w).map((b) => b.text())).toEqual(['公司 1', '公司 2']);
  });

  it('opens at once when keyboard focus comes into a cell', async () => {
    const w = mount(DataTable<R>, {
      props: { columns, rows: many, getRowId: (r: R) => r.id },
      slots: { 'cell-name': () => h('button', { class: 'inner' }, 'go') },
      attachTo: document.body,
    });
    const inner = w.findAll('.inner')[4]!.element as HTMLElement;
    const matches = inner.matches.bind(inner);
    vi.spyOn(inner, 'matches').mockImplementation((sel: string) => sel === ':focus-visible' || matches(sel));
    inner.focus();
    await w.findAll('.inner')[4]!.trigger('focusin');
    const shown = bubbles(w).filter((b) => b.isVisible());
    expect(shown.map((b) => b.text())).toEqual(['公司 4']);
  });
});
