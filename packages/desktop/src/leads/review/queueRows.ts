// Reading the leads under review: the service's pages, best score first,
// until the queue's limit or the last page.

import type { LeadRow } from '@/data/shapes';
import { defaultLeadsFilters, type fetchLeadsPage, type LeadsFilters } from '../leadsData';

export const QUEUE_ROW_LIMIT = 100;

/** The leads list's filters narrowed to the leads under review that may not be contacted again. */
export const queueFilters = (base?: LeadsFilters): LeadsFilters => ({
  ...(base ?? defaultLeadsFilters()),
  status: 'needs_review',
  recontactable: false,
});

export async function fetchQueueRows(
  fetchPage: typeof fetchLeadsPage,
  filters: LeadsFilters,
  rowLimit: number,
): Promise<{ rows: LeadRow[]; total: number }> {
  const rows: LeadRow[] = [];
  let total = 0;
  for (let offset = 0; rows.length < rowLimit; ) {
    const page = await fetchPage(filters, { offset, limit: rowLimit, sort: 'score', order: 'desc' });
    total = page.total;
    rows.push(...page.rows);
    offset += page.rows.length;
    if (page.rows.length === 0 || offset >= page.total) break;
  }
  return { rows, total };
}
