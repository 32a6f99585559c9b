// Module-level pieces of the leads view that the workspace and other panels
// use, and the view's small stored preferences.

import type { Component } from 'vue';
import { formatDateTime, formatDaysAgo } from '@/shared/format';
import { isKnownRiskTier, REUSE_WINDOW_MS, riskTierInfo } from '@/tasks/profilingReport';
import type { DataTableColumn } from '@/shared/dataTable';
import { defaultLeadsFilters, type LeadRow, type LeadsFilters, type LeadStatus } from './leadsData';

export function leadStubRow(company: { company_id: string; company_name: string }, overrides: Partial<LeadRow> = {}): LeadRow {
  const stub = {
    task_id: '',
    company_id: company.company_id,
    company_name: company.company_name,
    tier: '',
    composite_score: null,
    country_city: '',
    product: '',
    market: '',
    created_at: '',
    ignore_reason: null,
    score_breakdown: null,
  } as unknown as LeadRow;
  // A stub has no status of its own: the drill-down reads it from the detail.
  delete (stub as Partial<LeadRow>).status;
  return { ...stub, ...overrides };
}

export interface QueuedLeadsFilter {
  task_id: string;
  status?: LeadStatus | '';
}

let queued: QueuedLeadsFilter | null = null;

export function queueLeadsFilter(request: QueuedLeadsFilter): void {
  queued = { ...request };
}

export function takeQueuedLeadsFilter(): QueuedLeadsFilter | null {
  const taken = queued;
  queued = null;
  return taken;
}

export function filtersOfQueued(request: QueuedLeadsFilter): LeadsFilters {
  return { ...defaultLeadsFilters(), task_id: request.task_id, status: request.status ?? '' };
}

export type LeadsViewMode = 'list' | 'quadrant';
export const VIEW_MODE_KEY = 'leads-view-mode';
export const SCORE_NOTICE_KEY = 'leads-score-v2-seen';

export function readViewMode(): LeadsViewMode {
  try {
    return sessionStorage.getItem(VIEW_MODE_KEY) === 'quadrant' ? 'quadrant' : 'list';
  } catch {
    return 'list';
  }
}

export function writeViewMode(mode: LeadsViewMode): void {
  try {
    sessionStorage.setItem(VIEW_MODE_KEY, mode);
  } catch {
    // storage unavailable: the mode still applies for this view's life
  }
}

export function scoreNoticeDismissed(): boolean {
  try {
    return localStorage.getItem(SCORE_NOTICE_KEY) !== null;
  } catch {
    return false;
  }
}

export function dismissScoreNotice(): void {
  try {
    localStorage.setItem(SCORE_NOTICE_KEY, '1');
  } catch {
    // a failed write only means the notice shows again next time
  }
}

export function hasScoreV2(rows: readonly LeadRow[]): boolean {
  return rows.some((r) => {
    const b = r.score_breakdown as Record<string, unknown> | null;
    return !!b && b['schema_version'] === 2;
  });
}

export const SCORE_GROUPS = {
  full: '全维评分',
  coarse: '粗筛评分（未完成联系人挖掘，与全维分不直接可比）',
} as const;

export function scoreGroups(rows: readonly LeadRow[]): { label: string; rows: LeadRow[] }[] {
  const full = rows.filter((r) => r.contact_mined);
  const coarse = rows.filter((r) => !r.contact_mined);
  return [
    { label: SCORE_GROUPS.full, rows: full },
    { label: SCORE_GROUPS.coarse, rows: coarse },
  ].filter((g) => g.rows.length > 0);
}

export function riskBadge(tier: string | null | undefined, profiledAt: string | null | undefined, now: number = Date.now()) {
  if (!tier) return { text: '—', tone: 'muted', strong: false, title: '' };
  // A tier outside the vocabulary is named by its own text and gets the same survey notes.
  const known = isKnownRiskTier(tier);
  const info = known ? riskTierInfo(tier) : { label: tier, short: tier, tone: 'muted', strong: false };
  const parts = [info.label];
  const t = profiledAt ? Date.parse(profiledAt) : Number.NaN;
  if (!Number.isNaN(t)) {
    parts.push(`调查于 ${formatDaysAgo(profiledAt, new Date(now))}（${formatDateTime(profiledAt!)}）`);
    if (now - t > REUSE_WINDOW_MS) parts.push('已超 7 天复用窗口，数据可能过期，建议重新调查');
  } else {
    parts.push('调查时间未知');
  }
  return { text: info.short, tone: info.tone, strong: info.strong, title: parts.join(' · ') };
}

export function stepProgressText(progress: string | null | undefined): string | null {
  if (!progress) return null;
  return `第 ${progress.replace('/', ' / ')} 封`;
}

// One function for good: a new one per render would re-render the whole table with it.
export const leadRowId = (row: LeadRow) => row.company_id;

export const leadColumns: DataTableColumn<LeadRow>[] = [
  { key: 'company_name', label: '公司', minWidth: 140, sortable: true, value: (r) => r.company_name },
  { key: 'tier', label: '等级', width: 56, sortable: true, defaultOrder: 'asc', value: (r) => r.tier },
  { key: 'score', label: '评分', width: 64, align: 'right', sortable: true, value: (r) => r.composite_score },
  { key: 'profiling', label: '背调', width: 64, sortable: true, defaultOrder: 'asc', value: (r) => r.risk_tier, cellTitle: () => null },
  { key: 'status', label: '状态', minWidth: 150, value: (r) => r.status, cellTitle: () => null },
  { key: 'country_city', label: '国家城市', width: 120, value: (r) => r.country_city },
  {
    key: 'product',
    label: '来源任务',
    width: 140,
    value: (r) => r.product,
    cellTitle: (r) => [r.product, r.market].filter((p) => p).join(' · '),
  },
  { key: 'created_at', label: '获取时间', width: 164, sortable: true, value: (r) => r.created_at },
];

/**
 * Panels the leads view opens over itself, registered by their areas as
 * they are built: the review queue (input `baseFilters`, event `close`) and
 * the enrolment wizard (input `entries`).
 */
export const leadsViewPanels: { reviewQueue?: Component; enrollWizard?: Component } = {};

/** What the lead drill-down panel receives when the leads view opens a lead. */
export type { LeadDrilldownSelection } from './leadDrilldown';
