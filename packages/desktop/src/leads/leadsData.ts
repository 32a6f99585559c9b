// The data side of the leads area: vocabularies, the filter record and the
// query text built from it, the leads-list requests and the list source.

import { readonly, ref } from 'vue';
import { useDataService } from '@/data/dataService';
import { encodeDataValue } from '@/data/encode';
import { usePagedDataView, type SortOrder, type SortState } from '@/data/pagedDataView';
import { LeadsListShape, parseShape, type LeadRow as ShapeLeadRow, type LeadsList } from '@/data/shapes';
import { downstreamBlock } from '@/tasks/profiling';

export type LeadRow = ShapeLeadRow;
export type Tone = 'danger' | 'warning' | 'success' | 'info' | 'muted';

export const leadStatuses = [
  { value: 'rejected', label: '已拒绝', tone: 'danger' },
  { value: 'needs_review', label: '待复核', tone: 'warning' },
  { value: 'bounced', label: '已退信', tone: 'warning' },
  { value: 'suppressed', label: '已退订/已抑制', tone: 'danger' },
  { value: 'replied', label: '已回复', tone: 'success' },
  { value: 'sent', label: '已发送', tone: 'info' },
  { value: 'in_sequence', label: '序列中', tone: 'info' },
  { value: 'untouched', label: '未触达', tone: 'muted' },
  { value: 'ignored', label: '已忽略', tone: 'muted' },
] as const satisfies readonly { value: string; label: string; tone: Tone }[];

export type LeadStatus = (typeof leadStatuses)[number]['value'];
const STATUS_VALUES: readonly string[] = leadStatuses.map((s) => s.value);

export function isLeadStatus(value: unknown): value is LeadStatus {
  return typeof value === 'string' && STATUS_VALUES.includes(value);
}

/** A status outside the vocabulary shows as its own text, muted. */
export function leadStatusInfo(status: string): { label: string; tone: Tone; known: boolean } {
  const found = leadStatuses.find((s) => s.value === status);
  return found ? { label: found.label, tone: found.tone, known: true } : { label: status, tone: 'muted', known: false };
}

export const IGNORABLE_STATUSES: readonly string[] = ['untouched', 'needs_review'];
export const isIgnorableStatus = (status: string | null | undefined) => !!status && IGNORABLE_STATUSES.includes(status);

export const ignoreReasons = [
  { value: 'existing_customer', short: '存量客户', long: '存量客户' },
  { value: 'non_buyer', short: '非买家', long: '非买家（竞争对手/供应商）' },
  { value: 'not_relevant', short: '不相关', long: '不相关' },
  { value: 'contacted_elsewhere', short: '已联系', long: '已通过其他渠道联系' },
  { value: 'other', short: '其他', long: '其他' },
] as const;

export type IgnoreReason = (typeof ignoreReasons)[number]['value'];

export function ignoreReasonShort(reason: string): string {
  return ignoreReasons.find((r) => r.value === reason)?.short ?? reason;
}
export function ignoreReasonLong(reason: string): string {
  return ignoreReasons.find((r) => r.value === reason)?.long ?? reason;
}

export const quadrantKeys = [
  { value: 'priority', label: '优先开发' },
  { value: 'caution', label: '谨慎评估' },
  { value: 'observe', label: '维持观察' },
  { value: 'defer', label: '暂缓接触' },
  { value: 'unprofiled', label: '未背调' },
] as const;

export type QuadrantKey = (typeof quadrantKeys)[number]['value'];
const QUADRANT_VALUES: readonly string[] = quadrantKeys.map((q) => q.value);

export function isQuadrantKey(value: unknown): value is QuadrantKey {
  return typeof value === 'string' && QUADRANT_VALUES.includes(value);
}
export function quadrantLabel(key: string): string | null {
  return quadrantKeys.find((q) => q.value === key)?.label ?? null;
}

export interface LeadsFilters {
  tier: string;
  status: LeadStatus | '';
  task_id: string;
  product: string;
  country: string;
  q: string;
  has_email: boolean;
  contact_mined: boolean;
  recontactable: boolean;
  quadrant: QuadrantKey | '';
}

export function defaultLeadsFilters(): LeadsFilters {
  return {
    tier: '',
    status: '',
    task_id: '',
    product: '',
    country: '',
    q: '',
    has_email: false,
    contact_mined: false,
    recontactable: false,
    quadrant: '',
  };
}

/** The record's fields in query order. */
const FILTER_KEYS = ['tier', 'status', 'task_id', 'product', 'country', 'q', 'has_email', 'contact_mined', 'recontactable', 'quadrant'] as const;
const FLAG_KEYS: readonly string[] = ['has_email', 'contact_mined', 'recontactable'];

export function sameLeadsFilters(a: LeadsFilters, b: LeadsFilters): boolean {
  return FILTER_KEYS.every((key) => a[key] === b[key]);
}

export function hasAnyFilter(filters: LeadsFilters): boolean {
  return !sameLeadsFilters(filters, defaultLeadsFilters());
}

export function reviewCountFilters(filters: LeadsFilters): LeadsFilters {
  return { ...filters, status: '', recontactable: false };
}

export function leadsQuery(filters: LeadsFilters, options: { includeOptions?: boolean } = {}): string {
  if (filters.status !== '' && !isLeadStatus(filters.status)) {
    throw new Error(`leadsQuery: 非法 status 过滤值 ${JSON.stringify(filters.status)}（白名单 ${STATUS_VALUES.join('|')}）`);
  }
  if (filters.quadrant !== '' && !isQuadrantKey(filters.quadrant)) {
    throw new Error(`leadsQuery: 非法 quadrant 过滤值 ${JSON.stringify(filters.quadrant)}（白名单 ${QUADRANT_VALUES.join('|')}）`);
  }
  const pairs: string[] = [];
  for (const key of FILTER_KEYS) {
    const value: unknown = filters[key];
    if (FLAG_KEYS.includes(key)) {
      if (typeof value !== 'boolean') throw new Error('leadsQuery: has_email/contact_mined/recontactable 必须为 boolean');
      if (value) pairs.push(`${key}=true`);
    } else if (typeof value === 'string' && value !== '') {
      pairs.push(`${key}=${encodeDataValue(value)}`);
    }
  }
  if (options.includeOptions) pairs.push('include_options=1');
  return pairs.join('&');
}

export const LEADS_SORT_KEYS = ['score', 'created_at', 'company_name', 'tier', 'profiling'] as const;
export type LeadsSortKey = (typeof LEADS_SORT_KEYS)[number];
export const LEADS_DEFAULT_SORT: SortState = { key: 'score', order: 'desc' };
export const LEADS_SORT_STORAGE_KEY = 'leads-sort';
export const LEADS_PAGE_SIZE = 20;

export interface LeadsPageParams {
  offset: number;
  limit: number;
  sort: LeadsSortKey;
  order: SortOrder;
}

export function leadsListQuery(filters: LeadsFilters, page: LeadsPageParams, options: { includeOptions?: boolean } = {}): string {
  const filter = leadsQuery(filters, options);
  const base = `offset=${page.offset}&limit=${page.limit}&sort=${page.sort}&order=${page.order}`;
  return filter ? `${filter}&${base}` : base;
}

async function fetchList(query: string): Promise<LeadsList> {
  const envelope = await useDataService().fetchView('leads_list', { query });
  return parseShape('leads_list', LeadsListShape, envelope.data);
}

export async function fetchLeadsPage(filters: LeadsFilters, page: LeadsPageParams): Promise<{ rows: LeadRow[]; total: number }> {
  const data = await fetchList(leadsListQuery(filters, page));
  return { rows: data.leads, total: data.total };
}

export async function countLeads(filters: LeadsFilters): Promise<number> {
  return (await fetchLeadsPage(filters, { offset: 0, limit: 1, sort: 'score', order: 'desc' })).total;
}

export interface LeadsFilterFacet {
  products: string[];
  countries: string[];
}

export async function fetchLeadsFilterFacet(): Promise<LeadsFilterFacet | null> {
  const query = leadsListQuery(defaultLeadsFilters(), { offset: 0, limit: 1, sort: 'score', order: 'desc' }, { includeOptions: true });
  const data = await fetchList(query);
  return data.filter_options ?? null;
}

export interface DownstreamInput {
  reviewState: string | null | undefined;
  needsReview: boolean | null | undefined;
  status: string | null | undefined;
  ignoreReason: string | null | undefined;
}

/** Whether a lead may still be mined or background-checked. */
export function leadDownstreamBlock(input: DownstreamInput): { message: string | null; pendingReview: boolean } {
  const { blockReason, pendingReview } = downstreamBlock(input);
  return { message: blockReason, pendingReview };
}

export function useLeads() {
  const filters = ref<LeadsFilters>(defaultLeadsFilters());
  const source = usePagedDataView({
    viewType: 'leads_list',
    label: 'useLeads',
    schema: LeadsListShape,
    rowsKey: 'leads',
    pageSize: LEADS_PAGE_SIZE,
    sortKeys: LEADS_SORT_KEYS,
    defaultSort: LEADS_DEFAULT_SORT,
    sortStorageKey: LEADS_SORT_STORAGE_KEY,
    extraQuery: () => leadsQuery(filters.value),
  });

  async function setFilters(next: LeadsFilters): Promise<void> {
    if (sameLeadsFilters(next, filters.value)) return;
    filters.value = { ...next };
    if (source.page.value === 1) await source.fetch();
    else await source.setPage(1);
  }

  return {
    leads: source.rows,
    total: source.total,
    page: source.page,
    sort: source.sort,
    loading: source.loading,
    error: source.error,
    stale: source.stale,
    staleSince: source.staleSince,
    rowsFromSignal: source.rowsFromSignal,
    rowsCurrent: source.rowsCurrent,
    signalError: source.signalError,
    setPage: source.setPage,
    setSort: source.setSort,
    fetchLeads: source.fetch,
    refresh: source.refresh,
    revalidateIfStale: source.revalidateIfStale,
    revalidateOnSignal: source.revalidateOnSignal,
    invalidateAll: source.invalidateAll,
    markAllStale: source.markAllStale,
    filters: readonly(filters),
    setFilters,
  };
}

export type LeadsSource = ReturnType<typeof useLeads>;
