// The background-check report as the page receives it: readers for its
// JSON-in-text fields, the risk-tier vocabulary every risk badge uses, and
// the radar's geometry.

import { OctagonAlert, OctagonX, ShieldAlert, ShieldCheck, ShieldQuestionMark, ShieldX } from 'lucide-vue-next';
import type { FunctionalComponent } from 'vue';
import { formatDaysAgo } from '@/shared/format';

export interface ProfilingReportRow {
  company_id: string | null;
  company_name: string;
  country: string | null;
  risk_tier: string | null;
  overall_rating: number | null;
  veto_reason: string | null;
  name_set: string | null;
  name_change_status: string | null;
  data_confidence: string | null;
  needs_manual_review: number | null;
  risk_factors: string | null;
  summary_stats: string | null;
  report_md: string | null;
  report_json: string | null;
  depth: string | null;
  created_at: string | null;
  [extra: string]: unknown;
}

export type Tone = 'success' | 'info' | 'warn' | 'danger' | 'muted';

export type RiskDimensionKey = 'legal' | 'procurement' | 'financial' | 'industry' | 'news' | 'reviews';

export const riskDimensions: readonly { key: RiskDimensionKey; short: string; full: string }[] = [
  { key: 'legal', short: '法律', full: '法律合规' },
  { key: 'procurement', short: '采购', full: '采购情况' },
  { key: 'financial', short: '财务', full: '财务情况' },
  { key: 'industry', short: '业内', full: '业内评价' },
  { key: 'news', short: '新闻', full: '行业新闻' },
  { key: 'reviews', short: '评价', full: '客户评价' },
];

export type Sufficiency = 'sufficient' | 'insufficient' | 'not_searched';

export interface DimensionScore {
  score: number | null;
  sufficiency: Sufficiency | null;
}

export type DimensionScores = Partial<Record<RiskDimensionKey, DimensionScore>>;

export interface RiskTierInfo {
  key: string;
  label: string;
  short: string;
  tone: Tone;
  icon: FunctionalComponent | null;
  strong: boolean;
  advice: string | null;
  placeholder: string;
}

const NO_DIMENSIONS = '本次未获取到维度数据';

const RISK_TIERS: Record<string, Omit<RiskTierInfo, 'key'>> = {
  low: { label: '低风险', short: '低', tone: 'success', icon: ShieldCheck, strong: false, advice: '可正常深度接触，按标准流程推进', placeholder: NO_DIMENSIONS },
  medium_low: { label: '中低风险', short: '中低', tone: 'info', icon: ShieldAlert, strong: false, advice: '可接触，关注提示风险点，建议小额合作起步', placeholder: NO_DIMENSIONS },
  medium_high: { label: '中高风险', short: '中高', tone: 'warn', icon: ShieldAlert, strong: false, advice: '谨慎接触，需人工复核风险点，建议预付款/信用证等保障', placeholder: NO_DIMENSIONS },
  high: { label: '高风险', short: '高', tone: 'danger', icon: ShieldX, strong: true, advice: '不建议深度接触；如必须合作需高层审批+严格风控', placeholder: NO_DIMENSIONS },
  vetoed: { label: '高风险（否决）', short: '否决', tone: 'danger', icon: OctagonX, strong: true, advice: '禁止接触，直接排除', placeholder: '因命中一票否决，不展示维度评分' },
  limited: { label: '评估受限', short: '受限', tone: 'warn', icon: ShieldQuestionMark, strong: false, advice: '综合分 N/A；先人工核实身份/补信息后重新调查', placeholder: '评估受限：身份待核实，暂不评分' },
};

export function isKnownRiskTier(key: string | null | undefined): boolean {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(RISK_TIERS, key);
}

export function riskTierInfo(key: string | null | undefined): RiskTierInfo {
  const k = key ?? '';
  const known = isKnownRiskTier(k) ? RISK_TIERS[k] : undefined;
  if (known) return { key: k, ...known };
  return { key: k, label: k, short: '', tone: 'muted', icon: null, strong: false, advice: null, placeholder: NO_DIMENSIONS };
}

export const vetoIcon = OctagonAlert;

function parseJson(text: string | null | undefined): unknown {
  if (typeof text !== 'string' || text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const textOf = (value: unknown): string => (typeof value === 'string' ? value : '');

function scoreOf(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const SUFFICIENCIES: readonly string[] = ['sufficient', 'insufficient', 'not_searched'];

export function readDimensionScores(summaryStats: string | null | undefined): DimensionScores {
  const parsed = parseJson(summaryStats);
  const dims = isObject(parsed) ? parsed['dimensions'] : undefined;
  const out: DimensionScores = {};
  if (!isObject(dims)) return out;
  for (const { key } of riskDimensions) {
    const entry = dims[key];
    if (!isObject(entry)) continue;
    const suff = entry['sufficiency'];
    out[key] = {
      score: scoreOf(entry['score']),
      sufficiency: typeof suff === 'string' && SUFFICIENCIES.includes(suff) ? (suff as Sufficiency) : null,
    };
  }
  return out;
}

export interface RiskFactor {
  dimension: string;
  dimensionLabel: string;
  type: string;
  severity: string;
  summary: string;
  sourceUrl: string;
  sourceTier: string;
  nameUsed: string;
}

export function readRiskFactors(riskFactors: string | null | undefined): RiskFactor[] {
  const parsed = parseJson(riskFactors);
  if (!Array.isArray(parsed)) return [];
  return parsed.map((item) => {
    const f = isObject(item) ? item : {};
    const dimension = textOf(f['dimension']);
    return {
      dimension,
      dimensionLabel: textOf(f['dimension_label']) || dimension,
      type: textOf(f['type']),
      severity: textOf(f['severity']),
      summary: textOf(f['summary']),
      sourceUrl: textOf(f['source_url']),
      sourceTier: textOf(f['source_tier']),
      nameUsed: textOf(f['name_used']),
    };
  });
}

function reportJson(row: Pick<ProfilingReportRow, 'report_json'>): Record<string, unknown> {
  const parsed = parseJson(row.report_json);
  return isObject(parsed) ? parsed : {};
}

export function isUnverified(row: Pick<ProfilingReportRow, 'report_json'>): boolean {
  return reportJson(row)['verification_status'] === 'unverified';
}

export function reportWebsite(row: Pick<ProfilingReportRow, 'report_json'>): string | null {
  const site = reportJson(row)['website'];
  return typeof site === 'string' && site.trim() !== '' ? site : null;
}

export function safeLink(text: string | null | undefined): string {
  if (typeof text !== 'string' || text === '') return '';
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? text : '';
  } catch {
    return '';
  }
}

export interface DisambiguationCandidate {
  name: string;
  address: string;
  registrationNumber: string;
  source: string;
  matchReason: string;
}

export function readCandidates(row: Pick<ProfilingReportRow, 'report_json'>): DisambiguationCandidate[] {
  const list = reportJson(row)['disambiguation_candidates'];
  if (!Array.isArray(list)) return [];
  const out: DisambiguationCandidate[] = [];
  for (const item of list) {
    const c = isObject(item) ? item : {};
    const name = textOf(c['name']).trim();
    if (!name) continue;
    out.push({
      name,
      address: textOf(c['address']),
      registrationNumber: textOf(c['registration_number']),
      source: safeLink(textOf(c['source'])),
      matchReason: textOf(c['match_reason']),
    });
  }
  return out;
}

export interface NameSet {
  currentName: string;
  formerNames: string[];
  aliases: string[];
  abbreviations: string[];
  sources: Record<string, string>;
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);

export function readNameSet(nameSet: string | null | undefined): NameSet | null {
  const parsed = parseJson(nameSet);
  if (!isObject(parsed)) return null;
  const current = parsed['current_name'];
  if (typeof current !== 'string' || current === '') return null;
  const sources: Record<string, string> = {};
  const raw = parsed['sources'];
  if (isObject(raw)) for (const [k, v] of Object.entries(raw)) if (typeof v === 'string') sources[k] = v;
  return {
    currentName: current,
    formerNames: texts(parsed['former_names']),
    aliases: texts(parsed['aliases']),
    abbreviations: texts(parsed['abbreviations']),
    sources,
  };
}

export function vetoText(vetoReason: string | null | undefined): string | null {
  if (typeof vetoReason !== 'string' || vetoReason.trim() === '') return null;
  const parsed = parseJson(vetoReason);
  if (Array.isArray(parsed)) {
    const labels = parsed
      .map((item) => (isObject(item) && typeof item['label'] === 'string' ? item['label'] : ''))
      .filter((label) => label !== '');
    return labels.length ? labels.join('；') : null;
  }
  return vetoReason;
}

export interface Chip {
  tone: Tone;
  label: string;
}

export function dataConfidenceChip(value: string | null | undefined): Chip | null {
  if (value === 'adequate') return { tone: 'success', label: '数据充分' };
  if (value === 'partial') return { tone: 'warn', label: '部分可用' };
  if (value === 'insufficient') return { tone: 'muted', label: '数据不足' };
  return null;
}

export function severityChip(value: string | null | undefined): Chip {
  if (value === 'high') return { tone: 'danger', label: '高' };
  if (value === 'medium') return { tone: 'warn', label: '中' };
  if (value === 'low') return { tone: 'muted', label: '低' };
  if (value === 'positive') return { tone: 'success', label: '正面' };
  return { tone: 'muted', label: value ? value : '—' };
}

export function hostName(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    return new URL(url).hostname || null;
  } catch {
    return null;
  }
}

export function dimensionLabel(key: string, given?: string | null): string {
  const dim = riskDimensions.find((d) => d.key === key);
  if (dim) return dim.short;
  return given ? given : key;
}

export const REUSE_WINDOW_MS = 604_800_000;

function parsedTime(createdAt: string | null | undefined): number | null {
  if (typeof createdAt !== 'string' || createdAt === '') return null;
  const t = Date.parse(createdAt);
  return Number.isNaN(t) ? null : t;
}

export function isWithinReuseWindow(createdAt: string | null | undefined, now: number = Date.now()): boolean {
  const t = parsedTime(createdAt);
  return t !== null && now - t <= REUSE_WINDOW_MS;
}

export function isExpired(createdAt: string | null | undefined, now: number = Date.now()): boolean {
  const t = parsedTime(createdAt);
  return t !== null && now - t > REUSE_WINDOW_MS;
}

export function surveyAge(createdAt: string | null | undefined, now: number = Date.now()): string | null {
  if (parsedTime(createdAt) === null) return null;
  return formatDaysAgo(createdAt, new Date(now));
}

// Radar geometry, in the chart's 300 x 320 view box.
export const RADAR_CENTER = { x: 150, y: 152 } as const;
export const RADAR_RADIUS = 100;
const LABEL_RADIUS = 136;

const round2 = (n: number) => Math.round(n * 100) / 100;
const fmt = (n: number) => round2(n).toFixed(2);

function axisAngle(n: number): number {
  return ((-90 + 60 * n) * Math.PI) / 180;
}

export function axisPoint(n: number, r: number): { x: number; y: number } {
  const a = axisAngle(n);
  return { x: RADAR_CENTER.x + r * Math.cos(a), y: RADAR_CENTER.y + r * Math.sin(a) };
}

export function polygonPoints(radii: readonly number[]): string {
  return radii.map((r, n) => {
    const p = axisPoint(n, r);
    return `${fmt(p.x)},${fmt(p.y)}`;
  }).join(' ');
}

export const radarRings: readonly string[] = [0.25, 0.5, 0.75].map((f) => polygonPoints(new Array(6).fill(RADAR_RADIUS * f)));

export const radarSpokes: readonly { x: number; y: number }[] = [0, 1, 2, 3, 4, 5].map((n) => {
  const p = axisPoint(n, RADAR_RADIUS);
  return { x: round2(p.x), y: round2(p.y) };
});

export function pointRadius(score: number | null): number {
  if (score === null) return 0;
  return (Math.min(100, Math.max(0, score)) / 100) * RADAR_RADIUS;
}

export type TextAnchor = 'start' | 'middle' | 'end';

export interface RadarAxis {
  key: RiskDimensionKey;
  short: string;
  full: string;
  scoreText: string;
  point: { x: number; y: number };
  label: { x: number; y: number };
  score: { x: number; y: number };
  anchor: TextAnchor;
  dimmed: boolean;
  note: string | null;
  ariaLabel: string;
  title: string;
}

function dimNote(sufficiency: Sufficiency | null | undefined): string | null {
  if (sufficiency === 'insufficient') return '数据不足，分值偏保守';
  if (sufficiency === 'not_searched') return '本次调查未查询该维度';
  return null;
}

export function radarAxes(dimensions: DimensionScores | null | undefined): RadarAxis[] {
  return riskDimensions.map((dim, n) => {
    const entry = dimensions?.[dim.key];
    const score = entry?.score ?? null;
    const scoreText = score === null ? '—' : String(score);
    const p = axisPoint(n, pointRadius(score));
    const l = axisPoint(n, LABEL_RADIUS);
    const cos = Math.cos(axisAngle(n));
    const anchor: TextAnchor = n === 0 || n === 3 ? 'middle' : cos > 0 ? 'start' : 'end';
    const bottom = n === 3;
    const note = dimNote(entry?.sufficiency);
    const title = `${dim.full} ${scoreText} 分`;
    return {
      key: dim.key,
      short: dim.short,
      full: dim.full,
      scoreText,
      point: { x: round2(p.x), y: round2(p.y) },
      label: bottom ? { x: 150, y: 302 } : { x: round2(l.x), y: round2(l.y + 4) },
      score: bottom ? { x: 150, y: 288 } : { x: round2(l.x), y: round2(l.y + 17) },
      anchor,
      dimmed: entry?.sufficiency !== 'sufficient',
      note,
      ariaLabel: note ? `${title}（${note}）` : title,
      title,
    };
  });
}

export function radarDataPolygon(dimensions: DimensionScores | null | undefined): string {
  return polygonPoints(riskDimensions.map((d) => pointRadius(dimensions?.[d.key]?.score ?? null)));
}

export function hasAnyDimension(dimensions: DimensionScores | null | undefined): boolean {
  return !!dimensions && riskDimensions.some((d) => dimensions[d.key] !== undefined);
}

export function radarAriaLabel(axes: readonly RadarAxis[]): string {
  return `六维风险雷达，分值越高风险越低。${axes.map((a) => a.title).join('，')}`;
}

export function radarTooltipPosition(point: { x: number; y: number }): { x: number; y: number } {
  return { x: Math.min(point.x + 12, 170), y: point.y - 10 };
}
