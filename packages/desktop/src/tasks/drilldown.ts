// What the task drill-down derives from a task's leads payload: market
// intelligence read leniently, and the review count of its leads.

import { useDataService, type DataServiceClient } from '@/data/dataService';
import { encodeDataValue } from '@/data/encode';
import { LeadsListShape, parseShape } from '@/data/shapes';
import { formatDateTime } from '@/shared/format';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

function textValue(v: unknown): string | null {
  if (typeof v === 'string') return v !== '' ? v : null;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return null;
}
const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

const GROWTH_SOURCES: Record<string, string> = { world_bank: '世界银行', global_median: '全球中位数' };

export interface MarketIntelRows {
  marketSize: string;
  growth: string;
  competitors: string;
  confidence: string;
  collectedAt: string;
  scale: string;
}

export function marketIntelRows(intel: Obj | null | undefined, taskCreatedAt: string | null | undefined): MarketIntelRows | null {
  if (!intel) return null;
  const market = isObj(intel.market_data) ? intel.market_data : {};
  const competitorData = isObj(intel.competitor_data) ? intel.competitor_data : {};
  const cagr = textValue(market.cagr);
  const rate = finite(intel.growth_rate);
  const sourceKey = textValue(intel.growth_rate_source);
  const source = sourceKey ? GROWTH_SOURCES[sourceKey] : undefined;
  const growthParts: string[] = [];
  if (cagr) growthParts.push(cagr);
  if (rate !== null) growthParts.push(source ? `${rate}%（${source}）` : `${rate}%`);
  const competitors = Array.isArray(competitorData.top_competitors)
    ? competitorData.top_competitors.map(textValue).filter((t): t is string => t !== null)
    : [];
  const c = finite(intel.confidence);
  const confidence = c === null ? '—' : c >= 0 && c <= 1 ? `${Math.round(c * 100)}%` : String(c);
  const collected = textValue(intel.collected_at) ?? (taskCreatedAt || null);
  const queries = textValue(intel.search_queries_executed);
  const snippets = textValue(intel.snippets_collected);
  const scale = [queries && `${queries} 次查询`, snippets && `${snippets} 条片段`].filter(Boolean).join(' / ');
  return {
    marketSize: textValue(market.market_size) ?? '—',
    growth: growthParts.length ? growthParts.join(' · ') : '—',
    competitors: competitors.length ? competitors.map((n) => `· ${n}`).join('\n') : '无',
    confidence,
    collectedAt: collected ? formatDateTime(collected) : '—',
    scale: scale || '—',
  };
}

export function producedNote(produced: unknown, total: unknown): string | null {
  if (typeof produced !== 'number' || typeof total !== 'number' || !Number.isFinite(produced) || !Number.isFinite(total)) return null;
  const n = Math.max(0, produced);
  return n !== total ? `本任务累计产出 ${n}` : null;
}

/** Leads of a task still waiting for review: one list request, reading its total. */
export async function countReviewLeads(taskId: string, ds: Pick<DataServiceClient, 'fetchView'> = useDataService()): Promise<number> {
  const query = `status=needs_review&task_id=${encodeDataValue(taskId)}&offset=0&limit=1&sort=score&order=desc`;
  const envelope = await ds.fetchView('leads_list', { query });
  return parseShape('leads_list', LeadsListShape, envelope.data).total;
}
