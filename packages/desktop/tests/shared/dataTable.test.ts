import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { h } from 'vue';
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

  it('raises row-click on Enter on the row but not on a button inside it', async () => {
    const w = table({}, { 'cell-free': () => h('button', { class: 'inner' }, 'go') });
    await w.find('.inner').trigger('keydown', { key: 'Enter' });
    expect(w.emitted('row-click')).toBeUndefined();
    await w.findAll('tbody tr')[0]!.trigger('keydown', { key: 'Enter' });
    await w.findAll('tbody tr')[1]!.trigger('click');
    expect(w.emitted('row-click')).toEqual([[rows[0]], [rows[1]]]);
  });

  it('renders group label rows spanning every column and marks the selected row', () => {
    const w = table({ selectable: true, selectedId: 'b', groups: [{ label: '全维评分', rows: [rows[0]] }, { label: '', rows: [rows[1]] }] });
    const group = w.find('.data-table__group td');
    expect([group.text(), group.attributes('colspan')]).toEqual(['全维评分', '5']);
    expect(w.findAll('tr.is-selected').map((r) => r.attributes('data-row-id'))).toEqual(['b']);
    expect(w.find('tr.is-selected').attributes('aria-selected')).toBe('true');
  });
});
