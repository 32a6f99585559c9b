// The lead drill-down: which lead the drawer shows, its detail from the
// "lead_detail" view, and the readings of that detail the panel lays out.

import { computed, ref, shallowRef } from 'vue';
import { createRequestGeneration, useDataService } from '@/data/dataService';
import { templateDisplayName } from '@/data/mailVocabulary';
import { onRevisionDirty } from '@/data/revisionSignal';
import { createSignalPacer } from '@/data/signalPacing';
import { validate } from '@/data/schema';
import { LeadDetailShape, type LeadDetail, type SearchContext } from '@/data/shapes';
import { parseSourceRecency } from '@/shared/format';
import type { OutboxEntry, ReplyEntry } from '@/mail/requests';
import type { LeadRow, Tone } from './leadsData';
import { leadStubRow } from './leadsView';

export type FocusEntry = 'enrich' | 'profiling';

/** The one payload every opener hands the 'lead-drilldown' drawer panel. */
export interface LeadDrilldownSelection {
  lead: LeadRow;
  focusEntry: FocusEntry | null;
}

export function asFocusEntry(value: unknown): FocusEntry | null {
  return value === 'enrich' || value === 'profiling' ? value : null;
}

export interface LeadDetailPayload {
  type: 'lead_detail';
  generated_at: string;
  data: LeadDetail;
}

/** Checks a "lead_detail" envelope; throws the message the panel shows. */
export function readLeadDetailEnvelope(answer: unknown): LeadDetailPayload {
  const envelope = typeof answer === 'object' && answer !== null ? (answer as { data?: unknown; generated_at?: unknown }) : null;
  const checked = validate(LeadDetailShape, envelope?.data);
  if (!checked.ok) throw new Error(`lead_detail 数据结构不匹配: ${checked.message}`);
  const generatedAt = envelope?.generated_at;
  if (typeof generatedAt !== 'string' || generatedAt === '') {
    throw new Error('lead_detail envelope 缺 generated_at（数据服务契约漂移）');
  }
  return { type: 'lead_detail', generated_at: generatedAt, data: checked.value };
}

type FetchDetail = (companyId: string) => Promise<unknown>;

export function createLeadDrilldown(fetchDetail: FetchDetail = (id) => useDataService().fetchView('lead_detail', { taskId: id })) {
  const selectedLead = shallowRef<LeadRow | null>(null);
  const loading = ref(false);
  const error = ref<string | null>(null);
  const embedPayload = shallowRef<LeadDetailPayload | null>(null);
  const focusEntry = ref<FocusEntry | null>(null);
  const refreshFailed = ref(false);
  const generation = createRequestGeneration();
  let loadGeneration = 0;
  let refreshDue = false;

  const stillFor = (gen: number, id: string) => generation.isCurrent(gen) && selectedLead.value?.company_id === id;

  async function load(): Promise<void> {
    const lead = selectedLead.value;
    if (!lead) return;
    const gen = generation.begin();
    loadGeneration = gen;
    loading.value = true;
    error.value = null;
    embedPayload.value = null;
    try {
      const payload = readLeadDetailEnvelope(await fetchDetail(lead.company_id));
      if (stillFor(gen, lead.company_id)) embedPayload.value = payload;
    } catch (failure) {
      if (stillFor(gen, lead.company_id)) error.value = failure instanceof Error ? failure.message : String(failure);
    } finally {
      if (loadGeneration === gen) {
        loading.value = false;
        if (refreshDue && selectedLead.value) {
          refreshDue = false;
          void refreshQuiet();
        }
      }
    }
  }

  async function refreshQuiet(): Promise<void> {
    const lead = selectedLead.value;
    if (!lead) return;
    if (loading.value) {
      refreshDue = true;
      return;
    }
    const gen = generation.begin();
    try {
      const payload = readLeadDetailEnvelope(await fetchDetail(lead.company_id));
      if (!stillFor(gen, lead.company_id)) return;
      embedPayload.value = payload;
      refreshFailed.value = false;
    } catch (failure) {
      if (!stillFor(gen, lead.company_id)) return;
      refreshFailed.value = true;
      console.warn('[useLeadDrilldown] 联动刷新失败，保留当前面板数据：', failure);
    }
  }

  function select(row: LeadRow, options: { focusEntry?: unknown } = {}): Promise<void> {
    selectedLead.value = row;
    refreshFailed.value = false;
    refreshDue = false;
    focusEntry.value = asFocusEntry(options.focusEntry);
    return load();
  }

  function close(): void {
    generation.begin();
    selectedLead.value = null;
    loading.value = false;
    error.value = null;
    embedPayload.value = null;
    focusEntry.value = null;
    refreshFailed.value = false;
    refreshDue = false;
  }

  return {
    selectedLead: computed(() => selectedLead.value),
    loading: computed(() => loading.value),
    error: computed(() => error.value),
    embedPayload: computed(() => embedPayload.value),
    focusEntry: computed(() => focusEntry.value),
    refreshFailed: computed(() => refreshFailed.value),
    select,
    retry: load,
    close,
    refreshQuiet,
  };
}

export type LeadDrilldownSource = ReturnType<typeof createLeadDrilldown>;

let workspaceDrilldown: LeadDrilldownSource | null = null;

/** One per workspace; quietly refreshed on every change the data service reports. */
export function useLeadDrilldown(): LeadDrilldownSource {
  if (!workspaceDrilldown) {
    const source = createLeadDrilldown();
    // A burst of changes refreshes the open lead once after the first.
    const pacer = createSignalPacer(() => {
      if (source.selectedLead.value) void source.refreshQuiet();
    });
    onRevisionDirty(() => {
      if (source.selectedLead.value) pacer.signal();
    });
    workspaceDrilldown = source;
  }
  return workspaceDrilldown;
}

// ---- readings of the detail ----

export const TOUCH_STATES: Readonly<Record<string, { label: string; tone: Tone }>> = {
  replied: { label: '已回复', tone: 'success' },
  sent: { label: '已发送', tone: 'info' },
  suppressed: { label: '已抑制', tone: 'danger' },
  invalid_mx: { label: '邮箱不可达', tone: 'warning' },
  none: { label: '未触达', tone: 'muted' },
  pending: { label: '未触达', tone: 'muted' },
};

export function touchState(detail: Pick<LeadDetail, 'mail_status' | 'mail_sent_at' | 'mail_replied_at'>): string {
  if (detail.mail_replied_at) return 'replied';
  if (detail.mail_sent_at) return 'sent';
  return detail.mail_status;
}

export function touchBadge(state: string): { label: string; tone: Tone } {
  return Object.hasOwn(TOUCH_STATES, state) ? TOUCH_STATES[state]! : { label: state, tone: 'muted' };
}

const SIGNAL_TYPES: Readonly<Record<string, string>> = {
  order_contract: '订单/中标',
  expansion: '扩产',
  funding: '融资',
  hiring: '招聘',
  procurement_notice: '采购公告',
  partnership: '合作',
  product: '产品',
  acquisition: '收购',
};

export const signalTypeLabel = (type: string) => (Object.hasOwn(SIGNAL_TYPES, type) ? SIGNAL_TYPES[type]! : type);

export function tierTone(tier: string): Tone {
  return tier === 'A' ? 'success' : tier === 'B' ? 'info' : tier === 'C' ? 'warning' : 'muted';
}

const SCORE_DIMENSIONS: readonly (readonly [string, string])[] = [
  ['category_fit', '品类匹配'],
  ['company_scale', '规模指标'],
  ['procurement_signal', '采购信号'],
  ['growth_signal', '增长信号'],
  ['contact_credibility', '联系可信度'],
];

export interface ScoreDimension {
  key: string;
  label: string;
  score: number;
  weight: number;
  placeholder: boolean;
  coverageNotes: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function parseScoreBreakdown(breakdown: unknown): ScoreDimension[] {
  if (!isObject(breakdown)) return [];
  const source = isObject(breakdown.dimensions) ? breakdown.dimensions : breakdown;
  const known = SCORE_DIMENSIONS.map(([k]) => k);
  const keys = [...known.filter((k) => Object.hasOwn(source, k)), ...Object.keys(source).filter((k) => !known.includes(k))];
  const dims: ScoreDimension[] = [];
  for (const key of keys) {
    const value = source[key];
    if (!isObject(value) || !finite(value.score) || !finite(value.weight)) continue;
    dims.push({
      key,
      label: SCORE_DIMENSIONS.find(([k]) => k === key)?.[1] ?? key,
      score: value.score,
      weight: value.weight,
      placeholder: value.placeholder === true,
      coverageNotes: typeof value.coverage_notes === 'string' ? value.coverage_notes : '',
    });
  }
  // Array.prototype.sort is stable, so equal weights keep their order.
  return dims.sort((a, b) => b.weight - a.weight);
}

export function competitorPenaltyLine(breakdown: unknown, isCompetitor: boolean): string | null {
  const penalty = isObject(breakdown) && isObject(breakdown.competitor_penalty) ? breakdown.competitor_penalty : null;
  const applied = penalty?.applied === true;
  if (!applied && !isCompetitor) return null;
  const factor = finite(penalty?.factor) ? penalty.factor : null;
  return `同行降权${factor !== null ? ` ×${factor}` : ''} 已应用`;
}

export function scoreSource(breakdown: unknown): string {
  return isObject(breakdown) && typeof breakdown.score_source === 'string' && breakdown.score_source ? breakdown.score_source : 'rule_based';
}

const textOf = (v: unknown): string => (typeof v === 'number' ? String(v) : typeof v === 'string' ? v : '');

export interface ShownSignal {
  title: string;
  type: string;
  typeLabel: string;
  date: string;
  display: string;
  daysAgo: number | null;
  visible: boolean;
  snippet: string;
  url: string;
}

export function normalizeSignal(raw: Record<string, unknown>, now: Date = new Date()): ShownSignal | null {
  const title = textOf(raw.title_zh) || textOf(raw.title) || textOf(raw.type);
  if (!title) return null;
  const type = textOf(raw.type);
  const date = textOf(raw.date);
  const recency = parseSourceRecency(date, now);
  return {
    title,
    type,
    typeLabel: signalTypeLabel(type),
    date,
    display: recency.display,
    daysAgo: recency.daysAgo,
    visible: recency.visible,
    snippet: textOf(raw.snippet),
    url: textOf(raw.url),
  };
}

/** The order signals still worth showing, most recent first; null while the service collected none. */
export function orderSignals(signals: readonly Record<string, unknown>[] | null, now: Date = new Date()): ShownSignal[] | null {
  if (signals === null) return null;
  const kept = signals
    .map((s) => normalizeSignal(s, now))
    .filter((s): s is ShownSignal => s !== null && s.type === 'order_contract' && s.visible);
  return kept.sort((a, b) => {
    if (a.daysAgo === null) return b.daysAgo === null ? 0 : 1;
    if (b.daysAgo === null) return -1;
    return a.daysAgo - b.daysAgo;
  });
}

export interface ShownEvent {
  summary: string;
  typeLabel: string;
  detail: string;
  url: string;
}

export function normalizeCompanyEvent(raw: Record<string, unknown>): ShownEvent | null {
  const date = textOf(raw.date);
  const plain = textOf(raw.description) || textOf(raw.title);
  const summary = textOf(raw.summary_zh) || textOf(raw.summary) || (plain ? (date ? `${date} ${plain}` : plain) : '');
  if (!summary) return null;
  return {
    summary,
    typeLabel: signalTypeLabel(textOf(raw.type)),
    detail: textOf(raw.snippet) || textOf(raw.description) || '无详情',
    url: textOf(raw.source_url),
  };
}

export interface TimelineEntry {
  kind: 'sent' | 'reply';
  key: string;
  heading: string;
  meta: string;
  time: string;
  subject: string;
  body: string;
}

export function timelineTime(text: string): string {
  const t = Date.parse(text);
  if (!text || Number.isNaN(t)) return text;
  return new Date(t).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function sentMeta(entry: Pick<OutboxEntry, 'campaign_round' | 'sequence_step' | 'template' | 'template_display_name'>): string {
  const round = entry.campaign_round <= 1 ? '首轮' : `第 ${entry.campaign_round} 轮`;
  const step = entry.sequence_step > 0 ? `第 ${entry.sequence_step} 步` : '';
  const template = templateDisplayName(entry.template, entry.template_display_name);
  return [round, step, template].filter((p) => p).join(' · ');
}

export function timelineEntries(outbox: readonly OutboxEntry[], replies: readonly ReplyEntry[]): TimelineEntry[] {
  const entries: (TimelineEntry & { sort: string })[] = [
    ...outbox.map((o) => ({
      kind: 'sent' as const,
      key: `sent-${o.id}`,
      heading: '已发送',
      meta: sentMeta(o),
      sort: o.sent_at ?? '',
      time: timelineTime(o.sent_at ?? ''),
      subject: o.subject ?? '',
      body: o.body_text || '（无正文存档——旧路径发送）',
    })),
    ...replies.map((r) => ({
      kind: 'reply' as const,
      key: `reply-${r.id}`,
      heading: '收到回复',
      meta: r.classification ? (r.classification === 'auto_reply' ? '自动回复' : '真人回复') : '',
      sort: r.received_at ?? '',
      time: timelineTime(r.received_at ?? ''),
      subject: r.subject ?? '',
      body: r.body_text || '（无正文存档）',
    })),
  ];
  // Stable sort on the time texts, latest first.
  return entries.sort((a, b) => (a.sort < b.sort ? 1 : a.sort > b.sort ? -1 : 0)).map(({ sort: _sort, ...e }) => e);
}

export interface SourceTaskTarget {
  task_id: string;
  product: string;
  market: string;
  search_context: SearchContext | null;
}

export function sourceTaskOf(lead: Pick<LeadRow, 'task_id' | 'product' | 'market'>, detail: LeadDetail | null): SourceTaskTarget {
  return {
    task_id: detail?.task_id || lead.task_id || '',
    product: detail?.product || lead.product || '',
    market: detail?.market || lead.market || '',
    search_context: detail?.search_context ?? null,
  };
}

/** A lead reference as the other panels pass it, with whatever row fields they know. */
export interface LeadRefLike {
  company_id: string;
  company_name?: string | null;
  tier?: string | null;
  composite_score?: number | null;
  country_city?: string | null;
  ignore_reason?: string | null;
}

/** The drawer payload for a lead opened from outside the leads list: a stub row with what the opener knew. */
export function leadSelectionOf(lead: LeadRow | LeadRefLike, focusEntry: unknown = null): LeadDrilldownSelection {
  if ('task_id' in lead && 'product' in lead) {
    return { lead: lead as LeadRow, focusEntry: asFocusEntry(focusEntry) };
  }
  const ref = lead as LeadRefLike;
  const overrides: Partial<LeadRow> = {};
  if (typeof ref.tier === 'string') overrides.tier = ref.tier;
  if (typeof ref.composite_score === 'number') overrides.composite_score = ref.composite_score;
  if (typeof ref.country_city === 'string') overrides.country_city = ref.country_city;
  if ('ignore_reason' in ref) overrides.ignore_reason = ref.ignore_reason ?? null;
  return {
    lead: leadStubRow({ company_id: ref.company_id, company_name: ref.company_name ?? '' }, overrides),
    focusEntry: asFocusEntry(focusEntry),
  };
}
