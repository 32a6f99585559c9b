// What the card says: the fields' names and badges, and the texts of a
// failed tool run.

import type { CommandResult } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import { timedOutText } from '@/settings/cliOutcome';
import { friendlyToolError, parseToolErrorPayload, type ToolErrorPayload } from '@/shared/toolErrors';
import type { AdaptationEntry, AdaptationStatus } from './report';

export type AdaptationRunState = 'idle' | 'generating' | 'draft' | 'failed' | 'canceled';

export const STATUS_LABELS: Record<AdaptationStatus, string> = {
  identity: '无需翻译',
  missing: '待生成',
  stale: '源画像已变化',
  draft: '待确认',
  ready: '已确认',
  ready_with_draft: '已确认，另有新草稿',
};
const RUN_LABELS: Partial<Record<AdaptationRunState, string>> = { generating: '生成中…', failed: '生成失败', canceled: '已取消' };

export function fieldBadge(status: AdaptationStatus, run: AdaptationRunState | undefined): string {
  return (run && RUN_LABELS[run]) || STATUS_LABELS[status];
}

export function fieldName(entry: Pick<AdaptationEntry, 'key' | 'source'>): string {
  if (entry.key === 'brand_short') return '品牌名称';
  if (entry.key === 'business_description') return '主营业务描述';
  const advantage = /^advantages:(\d+)$/.exec(entry.key);
  if (advantage) return `竞争优势 ${Number(advantage[1]) + 1}`;
  if (entry.key.startsWith('product_line:')) return entry.source.trim() ? `产品线「${entry.source.trim()}」` : '未命名产品线';
  return '其他英文内容';
}

export const FAILED = '英文开发信版本操作失败。';
export const GENERATE_FAILED = '英文开发信版本生成失败。';

export const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** A whole standard error that is one JSON object with the two code texts; anything else is plain text. */
function payloadOf(text: string): ToolErrorPayload | null {
  const payload = parseToolErrorPayload(text);
  return payload ? { ...payload, message: payload.message ?? FAILED } : null;
}

/** The text a failed run shows and the tool's error record, when its standard error held one. */
export function runFailure(result: CommandResult<CliSpawnOutcome>): { text: string; payload: ToolErrorPayload | null } {
  const timedOut = result.status === 'ok' ? timedOutText(result.data) : null;
  if (timedOut) return { text: timedOut, payload: null };
  const raw = result.status === 'error' ? String(result.error) : result.data.stderr;
  const payload = payloadOf(raw);
  return { text: friendlyToolError(payload ? payload.message : raw, FAILED), payload };
}
