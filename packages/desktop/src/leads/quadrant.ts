// The quadrant chart's data and geometry: where each company lands, which
// region it belongs to, the band jitter and the overlap badges.

import { useDataService } from '@/data/dataService';
import { s } from '@/data/schema';
import { parseShape } from '@/data/shapes';
import { nextTask } from '@/shared/afterPaint';
import { riskTierInfo, isKnownRiskTier } from '@/tasks/profilingReport';
import type { QuadrantKey } from './leadsData';

export const QUADRANT_PATH = '/api/v1/workspace/leads/quadrant';

const QUADRANT_LABEL = 'leads quadrant';
const CompanyShape = s.object({
  company_id: s.string(),
  name: s.string(),
  composite_score: s.nullable(s.number()),
  profiling: s.nullable(s.object({ overall_score: s.nullable(s.number()), risk_tier: s.nullable(s.string()) })),
});
// The snapshot is checked in the order one schema over all of it would
// check it, so a fault is named the same way: the list first, its companies
// a chunk at a time, then the rest.
const CompanyListShape = s.object({ companies: s.array(s.any()) });
const RestShape = s.object({ threshold: s.object({ x: s.number(), y: s.number() }), generated_at: s.string() });

export type QuadrantCompany = ReturnType<typeof CompanyShape.check>;
export type QuadrantSnapshot = { companies: QuadrantCompany[] } & ReturnType<typeof RestShape.check>;

/** Companies checked per task: thousands checked in one task held the page up. */
export const CHECK_CHUNK = 250;

export async function fetchQuadrant(options: { pause?: () => Promise<void> } = {}): Promise<QuadrantSnapshot> {
  const pause = options.pause ?? nextTask;
  const body = await useDataService().getData(QUADRANT_PATH);
  const listed = parseShape(QUADRANT_LABEL, CompanyListShape, body).companies;
  const companies: QuadrantCompany[] = [];
  for (let start = 0; start < listed.length; start += CHECK_CHUNK) {
    if (start > 0) await pause();
    for (let i = start; i < Math.min(listed.length, start + CHECK_CHUNK); i++) {
      companies.push(parseShape(QUADRANT_LABEL, CompanyShape, listed[i], `data.companies[${i}]`));
    }
  }
  return { companies, ...parseShape(QUADRANT_LABEL, RestShape, body) };
}

export const VIEW = { width: 720, height: 508 } as const;
export const FRAME = { x0: 116, x1: 704, y0: 20, y1: 356 } as const;
export const SCALE = { x0: 126.5, x1: 693.5, y0: 25.5, y1: 350.5 } as const;
export const BAND = { y0: 372, y1: 424, mid: 398 } as const;
export const STRIP = { y0: 428, y1: 464, mid: 446 } as const;
export const TICKS = [0, 50, 100] as const;
const UNSCORED_LIMIT = 90;
const UNSCORED_COLUMNS = 45;

const clampScore = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : 0);
export const xOf = (v: unknown) => 126.5 + (clampScore(v) / 100) * 567;
export const yOf = (v: unknown) => 350.5 - (clampScore(v) / 100) * 325;

/** 32-bit FNV-1a over UTF-16 code units. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function bandJitter(id: string): { dx: number; dy: number } {
  const r = fnv1a(`${id}#x`) / 4294967295;
  const t = fnv1a(`${id}#y`) / 4294967295;
  return { dx: (2 * r - 1) * 5, dy: (2 * t - 1) * 17 };
}

export function regionOf(score: number, safety: number, threshold: { x: number; y: number }): Exclude<QuadrantKey, 'unprofiled'> {
  const right = score >= threshold.x;
  const top = safety >= threshold.y;
  if (right && top) return 'priority';
  if (right) return 'caution';
  if (top) return 'observe';
  return 'defer';
}

/** Half up to one decimal. */
export function oneDecimal(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  const r = Math.sign(v) * Math.floor(Math.abs(v) * 10 + 0.5 + 1e-9) / 10;
  return String(r);
}

export interface QuadrantPoint {
  companyId: string;
  name: string;
  solid: boolean;
  xScoreText: string;
  safetyText: string | null;
  tierLabel: string;
  group: 'main' | 'band' | 'unscored';
  cx: number;
  cy: number;
  region: Exclude<QuadrantKey, 'unprofiled'> | null;
  ariaLabel: string;
  tooltip: string;
}

function tierLabelOf(tier: string | null | undefined): string {
  if (!tier) return '';
  return isKnownRiskTier(tier) ? riskTierInfo(tier).label : tier;
}

function describe(c: QuadrantCompany, xText: string, safety: string | null, tier: string) {
  const suffix = tier ? `，${tier}` : '';
  const aria = c.profiling ? `${c.name}，拓客分 ${xText}，背调安全分 ${safety ?? '—'}${suffix}` : `${c.name}，拓客分 ${xText}，未背调${suffix}`;
  const tip = c.profiling
    ? `${c.name} · 拓客分 ${xText} · 背调安全分 ${safety ?? '—'}${tier ? ` · ${tier}` : ''}`
    : `${c.name} · 拓客分 ${xText} · 未背调`;
  return { aria, tip };
}

export interface QuadrantCounts {
  profiled: number;
  unprofiled: number;
  unscored: number;
  /** Companies without a check (the band's count). */
  withoutCheck: number;
}

export interface QuadrantLayout extends QuadrantCounts {
  points: QuadrantPoint[];
}

/**
 * The chart's counts at once and its points on demand: the companies with a
 * score in the order received, then the first unscored ones by id. Building
 * the points of thousands of companies takes long, so a caller can build
 * them a range at a time.
 */
export interface QuadrantPlan extends QuadrantCounts {
  /** How many points the chart draws. */
  size: number;
  /** The points from index `start` up to, not including, `end`. */
  points(start: number, end: number): QuadrantPoint[];
}

function scoredPoint(c: QuadrantCompany, score: number, threshold: { x: number; y: number }): QuadrantPoint {
  const xText = oneDecimal(score);
  const safety = c.profiling ? oneDecimal(c.profiling.overall_score) : null;
  const tier = tierLabelOf(c.profiling?.risk_tier);
  const { aria, tip } = describe(c, xText, safety, tier);
  const base = { companyId: c.company_id, name: c.name, solid: !!c.profiling, xScoreText: xText, safetyText: safety, tierLabel: tier, ariaLabel: aria, tooltip: tip };
  if (c.profiling) {
    const safe = c.profiling.overall_score ?? 0;
    return { ...base, group: 'main', cx: xOf(score), cy: yOf(safe), region: regionOf(score, safe, threshold) };
  }
  const { dx, dy } = bandJitter(c.company_id);
  return { ...base, group: 'band', cx: xOf(score) + dx, cy: BAND.mid + dy, region: null };
}

function unscoredPoint(c: QuadrantCompany, k: number): QuadrantPoint {
  const safety = c.profiling ? oneDecimal(c.profiling.overall_score) : null;
  const tier = tierLabelOf(c.profiling?.risk_tier);
  const suffix = tier ? `，${tier}` : '';
  const aria = `${c.name}，拓客分 —，${c.profiling ? `背调安全分 ${safety}` : '未背调'}${suffix}`;
  const tip = describe(c, '—', safety, tier).tip;
  return {
    companyId: c.company_id,
    name: c.name,
    solid: !!c.profiling,
    xScoreText: '—',
    safetyText: safety,
    tierLabel: tier,
    group: 'unscored',
    cx: 168 + 12 * (k % UNSCORED_COLUMNS),
    cy: 437 + 18 * Math.floor(k / UNSCORED_COLUMNS),
    region: null,
    ariaLabel: aria,
    tooltip: tip,
  };
}

export function planQuadrant(snapshot: QuadrantSnapshot): QuadrantPlan {
  const scored: QuadrantCompany[] = [];
  const unscoredCompanies: QuadrantCompany[] = [];
  let profiled = 0;
  for (const c of snapshot.companies) {
    if (c.profiling) profiled += 1;
    if (c.composite_score === null) unscoredCompanies.push(c);
    else scored.push(c);
  }
  const placed = [...unscoredCompanies]
    .sort((a, b) => (a.company_id < b.company_id ? -1 : a.company_id > b.company_id ? 1 : 0))
    .slice(0, UNSCORED_LIMIT);
  const size = scored.length + placed.length;
  const total = snapshot.companies.length;
  return {
    profiled,
    unprofiled: total - profiled,
    unscored: unscoredCompanies.length,
    withoutCheck: total - profiled,
    size,
    points(start, end) {
      const out: QuadrantPoint[] = [];
      for (let i = Math.max(0, start); i < Math.min(end, size); i++) {
        const c = i < scored.length ? scored[i]! : null;
        out.push(c ? scoredPoint(c, c.composite_score!, snapshot.threshold) : unscoredPoint(placed[i - scored.length]!, i - scored.length));
      }
      return out;
    },
  };
}

export function layoutQuadrant(snapshot: QuadrantSnapshot): QuadrantLayout {
  const { points, size, ...counts } = planQuadrant(snapshot);
  return { ...counts, points: points(0, size) };
}

export type MarkTone = Exclude<QuadrantKey, 'unprofiled'> | 'muted' | 'hollow';

/** A main point in its region's tone, a checked company without score muted, one without a check a hollow ring. */
export function markTone(p: Pick<QuadrantPoint, 'group' | 'region' | 'solid'>): MarkTone {
  if (p.group === 'main' && p.region) return p.region;
  return p.solid ? 'muted' : 'hollow';
}

const MARK_TONES: readonly MarkTone[] = ['defer', 'observe', 'caution', 'priority', 'muted', 'hollow'];
const r2 = (v: number) => Math.round(v * 100) / 100;

/**
 * The marks of the given points as one path per tone (in a fixed order),
 * each mark a circle of radius 5 for a company with a check and 3 without,
 * written as two half arcs.
 */
export function markPaths(points: readonly QuadrantPoint[]): { tone: MarkTone; d: string }[] {
  const parts = new Map<MarkTone, string[]>();
  for (const p of points) {
    const tone = markTone(p);
    const r = p.solid ? 5 : 3;
    let list = parts.get(tone);
    if (!list) parts.set(tone, (list = []));
    list.push(`M${r2(p.cx - r)} ${r2(p.cy)}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`);
  }
  return MARK_TONES.filter((t) => parts.has(t)).map((tone) => ({ tone, d: parts.get(tone)!.join('') }));
}

export interface OverlapBadge {
  x: number;
  y: number;
  count: number;
}

/** Main points with the same key overlap on screen: they are one cluster with a count badge. */
const clusterKey = (p: Pick<QuadrantPoint, 'cx' | 'cy'>) => `${Math.round(p.cx / 10)}:${Math.round(p.cy / 10)}`;

export function overlapBadges(points: readonly QuadrantPoint[]): OverlapBadge[] {
  const buckets = new Map<string, { x: number; y: number; count: number }>();
  for (const p of points) {
    if (p.group !== 'main') continue;
    const key = clusterKey(p);
    const b = buckets.get(key);
    if (!b) {
      buckets.set(key, { x: p.cx, y: p.cy, count: 1 });
    } else {
      b.count += 1;
      b.x += (p.cx - b.x) / b.count;
      b.y += (p.cy - b.y) / b.count;
    }
  }
  return [...buckets.values()].filter((b) => b.count >= 2).map((b) => ({ x: b.x + 10, y: b.y - 10, count: b.count }));
}

/** At most this many companies are named in a cluster's hover text; the rest are counted. */
export const CLUSTER_TIP_LINES = 6;

/**
 * The hover text of a point as lines: a point alone has its own text; a point
 * in a cluster names every company of the cluster, the hovered one first, so
 * that the companies hidden under it can be found.
 */
export interface TooltipEntry {
  text: string;
  /** The company the line names; none for the count of the companies left unnamed. */
  point: QuadrantPoint | null;
}

export function clusterTooltipEntries(point: QuadrantPoint, points: readonly QuadrantPoint[]): TooltipEntry[] {
  if (point.group !== 'main') return [{ text: point.tooltip, point }];
  const key = clusterKey(point);
  const others = points.filter((p) => p !== point && p.group === 'main' && clusterKey(p) === key);
  const named = [point, ...others].slice(0, CLUSTER_TIP_LINES).map((p) => ({ text: p.tooltip, point: p }));
  const rest = others.length + 1 - named.length;
  return rest > 0 ? [...named, { text: `另有 ${rest} 家——点所在象限，在列表中逐一查看`, point: null }] : named;
}

export function clusterTooltipLines(point: QuadrantPoint, points: readonly QuadrantPoint[]): string[] {
  return clusterTooltipEntries(point, points).map((e) => e.text);
}

export interface RegionRect {
  key: Exclude<QuadrantKey, 'unprofiled'>;
  x: number;
  y: number;
  width: number;
  height: number;
  labelX: number;
  labelY: number;
  anchor: 'start' | 'end';
}

export function quadrantRegions(threshold: { x: number; y: number }): RegionRect[] {
  const tx = xOf(threshold.x);
  const ty = yOf(threshold.y);
  const { x0, x1, y0, y1 } = FRAME;
  return [
    { key: 'observe', x: x0, y: y0, width: tx - x0, height: ty - y0, labelX: x0 + 10, labelY: y0 + 18, anchor: 'start' },
    { key: 'priority', x: tx, y: y0, width: x1 - tx, height: ty - y0, labelX: x1 - 10, labelY: y0 + 18, anchor: 'end' },
    { key: 'defer', x: x0, y: ty, width: tx - x0, height: y1 - ty, labelX: x0 + 10, labelY: y1 - 10, anchor: 'start' },
    { key: 'caution', x: tx, y: ty, width: x1 - tx, height: y1 - ty, labelX: x1 - 10, labelY: y1 - 10, anchor: 'end' },
  ];
}

export function thresholdText(v: number): string {
  return oneDecimal(v);
}

export function chartScale(width: number | null | undefined): number {
  if (typeof width !== 'number' || !(width > 0)) return 1;
  return Math.min(720, Math.max(480, width)) / 720;
}

/** Distance from a point's centre to the hover card: clear of its hit circle (13 px). */
const TIP_GAP = 14;

/**
 * The hover card's place in the scrolled container. It goes right of the
 * point when it fits there, else left of it; when neither side has room it
 * is clamped into view and drops below the point. It never covers the
 * point, so the point under it can still be clicked.
 */
export function tooltipPosition(
  point: { cx: number; cy: number },
  scale: number,
  scroll: number,
  visibleWidth: number | null,
  tipWidth = 220,
): { left: number; top: number } {
  const visible = visibleWidth ?? 720 * scale;
  const lower = scroll + 4;
  const upper = scroll + visible - tipWidth;
  const x = point.cx * scale;
  const y = point.cy * scale;
  const top = Math.max(8, y - TIP_GAP);
  if (!Number.isFinite(x)) return { left: lower, top };
  const right = x + TIP_GAP;
  if (right >= lower && right <= upper) return { left: right, top };
  const left = x - TIP_GAP - tipWidth;
  if (left >= lower && left <= upper) return { left, top };
  return { left: lower > upper ? lower : Math.min(Math.max(right, lower), upper), top: y + TIP_GAP };
}
