// Column descriptions and sort state of `DataTable`.

export interface DataTableColumn<R> {
  key: string;
  label: string;
  width?: number;
  minWidth?: number;
  sortable?: boolean;
  defaultOrder?: 'asc' | 'desc';
  align?: 'center' | 'right';
  value: (row: R) => unknown;
  /** Absent: the formatted value; null or "" from it: no hover text. */
  cellTitle?: (row: R) => string | null;
}

export interface DataTableSort {
  key: string;
  order: 'asc' | 'desc';
}

export interface DataTableGroup<R> {
  label: string;
  rows: readonly R[];
}

export function formatCell(value: unknown): string {
  return value === null || value === undefined || value === '' ? '—' : String(value);
}
