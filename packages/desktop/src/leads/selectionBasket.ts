// What the leads view does around the page's selection basket: the snapshot
// it keeps of a row, select-all over a filter, resolving the basket to
// targets, and the ignore requests that its users share.

import { DataViewError, useDataService } from '@/data/dataService';
import { dataErrorLine } from '@/data/errorText';
import { parseShape, SelectAllShape, type LeadRow, type SelectAll } from '@/data/shapes';
import { BASKET_CAP, type BasketMeta, type SelectionBasket } from '@/shared/selectionBasket';
import { leadsQuery, type IgnoreReason, type LeadsFilters } from './leadsData';

/** The snapshot the leads view keeps of a row. */
export function basketMetaOfRow(
  row: Pick<LeadRow, 'company_name' | 'status' | 'product' | 'task_id' | 'product_line_id'> & { has_email?: boolean },
): BasketMeta {
  const meta: BasketMeta = { company_name: row.company_name };
  if (row.has_email === false) meta.has_email = 'false';
  if (row.status) meta.status = row.status;
  if (row.product) meta.product = row.product;
  if (row.task_id) meta.task_id = row.task_id;
  if (row.product_line_id) meta.product_line_id = row.product_line_id;
  return meta;
}

export type SelectAllRow = SelectAll['rows'][number];

export async function selectAllLeads(
  filters: LeadsFilters,
  cap = BASKET_CAP,
): Promise<{ ids: string[]; rows: SelectAllRow[]; total: number; truncated: boolean }> {
  const limit = Math.max(1, Math.floor(cap));
  const query = leadsQuery(filters);
  const path = `/api/v1/workspace/leads/select-all${query ? `?${query}` : ''}`;
  const body = parseShape('select-all', SelectAllShape, await useDataService().getData(path));
  const ids = body.company_ids.slice(0, limit);
  return { ids, rows: body.rows.slice(0, limit), total: body.total, truncated: body.total > ids.length };
}

export interface BasketTarget {
  company_id: string;
  company_name: string;
  row?: LeadRow;
}

export function resolveBasketTargets(
  b: Pick<SelectionBasket, 'ids' | 'describe'>,
  pageRows: readonly LeadRow[],
): { targets: BasketTarget[]; unresolvableIds: string[] } {
  const byId = new Map(pageRows.map((r) => [r.company_id, r]));
  const targets: BasketTarget[] = [];
  const unresolvableIds: string[] = [];
  for (const id of b.ids.value) {
    const row = byId.get(id);
    const name = row ? row.company_name : b.describe(id)?.company_name;
    if (!name) {
      unresolvableIds.push(id);
      continue;
    }
    targets.push(row ? { company_id: id, company_name: name, row } : { company_id: id, company_name: name });
  }
  return { targets, unresolvableIds };
}

export const unresolvableNote = (n: number) => `${n} 条待发清单条目缺少公司名快照，已跳过（重新勾选该行后可再试）`;

export type ActionResult = { ok: true } | { ok: false; error: string };

export function failureText(error: unknown): string {
  if (error instanceof DataViewError) return dataErrorLine(error.kind, error.detail);
  if (error && typeof error === 'object' && 'detail' in error && typeof error.detail === 'string' && error.detail) return error.detail;
  return error instanceof Error ? error.message : String(error);
}

async function post(path: string, body: unknown): Promise<ActionResult> {
  try {
    await useDataService().postData(path, body);
    return { ok: true };
  } catch (error) {
    return { ok: false, error: failureText(error) };
  }
}

export const leadIgnoreActions = {
  ignore: (input: { company_id: string; reason: IgnoreReason }) =>
    post('/api/v1/leads/ignore', { company_id: input.company_id, reason: input.reason }),
  recover: (input: { company_id: string }) => post('/api/v1/leads/ignore-recover', { company_id: input.company_id }),
};

/**
 * Why an entry of the basket will not be mailed as it stands, from what the list showed when it
 * was added; null when nothing says so. The preview decides in the end.
 */
export function basketMailBlock(meta: BasketMeta | null | undefined): string | null {
  if (!meta) return null;
  if (meta.status === 'needs_review') return '待复核，复核通过前不会发送';
  if (meta.status === 'rejected' || meta.status === 'ignored' || meta.status === 'suppressed' || meta.status === 'bounced') return '不会发送';
  if (meta.has_email === 'false') return '无邮箱，不会发送';
  return null;
}
