// What a review decision will do: whether the lead's business type matches
// what its task looked for, the fee and outcome of each decision, and the
// texts of the reasons a lead is under review.

import type { ReviewReason } from '@/data/shapes';

export type MatchState = 'match' | 'mismatch' | 'type_unknown' | 'unavailable';
export type DecisionKind = 'outreach_pass' | 'business_confirm' | 'business_relabel';
export type DecisionResult = 'blocked' | 'defer' | 'charge' | 'exclude';

export const BUSINESS_TYPE_RULE = 'jev_support_low';
export const REVIEW_FEE = '10 credits';
const FREE = '不扣费';

export const matchLabels: Record<MatchState, string> = {
  match: '匹配任务目标',
  mismatch: '不匹配任务目标',
  type_unknown: '业态未分类',
  unavailable: '任务目标未记录',
};

export const decisionTitles: Record<DecisionKind, string> = {
  outreach_pass: '通过复核',
  business_confirm: '确认业态复核',
  business_relabel: '确认改业态',
};

export const REVIEW_NOTES = {
  unavailable: '暂无法获取该任务的目标客户类型，为避免误扣费，本条暂只能跳过（不扣费）',
  businessTypeUnknown: '该线索业态尚未分类，暂无法判定是否匹配任务目标——可改业态指定后再判定；确认前本条只能跳过（不扣费）',
  outreachTypeUnknown: '该线索业态尚未分类，暂无法判定是否匹配任务目标——本条暂只能跳过或拒绝（均不扣费）',
} as const;

export function deferredNote(remaining: number): string {
  return `仍有 ${remaining} 项复核原因待处理：本条暂不进入交付，暂不扣费`;
}

const normalise = (value: string) => value.trim().toLowerCase();

/** The targets when every entry is a real type, else null (the task's targets are unknown). */
export function usableTargets(targets: readonly unknown[] | null | undefined): string[] | null {
  if (!targets || targets.length === 0) return null;
  const out: string[] = [];
  for (const entry of targets) {
    if (typeof entry !== 'string') return null;
    const value = normalise(entry);
    if (value === '' || value === 'unknown') return null;
    out.push(value);
  }
  return out;
}

/** Both sides trimmed and lower-cased, so " Importer" matches "importer ". */
export function reviewMatchState(type: string | null | undefined, targets: readonly unknown[] | null | undefined): MatchState {
  const wanted = usableTargets(targets);
  if (!wanted) return 'unavailable';
  const current = normalise(type ?? '');
  if (current === '' || current === 'unknown') return 'type_unknown';
  return wanted.includes(current) ? 'match' : 'mismatch';
}

export interface DecisionOutcome {
  result: DecisionResult;
  fee: string;
  text: string;
  button: string;
}

export function reviewDecisionOutcome(kind: DecisionKind, state: MatchState, otherReasons: number): DecisionOutcome {
  const verb = kind === 'business_relabel' ? '保存' : '确认';
  if (state === 'unavailable') {
    return { result: 'blocked', fee: FREE, text: '任务目标未记录，暂无法判定是否匹配——本条暂只能跳过', button: '暂无法确认' };
  }
  if (state === 'type_unknown') {
    return { result: 'blocked', fee: FREE, text: '业态尚未分类，暂无法判定是否匹配——可改业态指定后再判定', button: '暂无法确认' };
  }
  if (state === 'mismatch') {
    return { result: 'exclude', fee: FREE, text: '不匹配任务目标——该线索将被排除，不扣费', button: `${verb}并排除（不扣费）` };
  }
  if (kind !== 'outreach_pass' && otherReasons > 0) {
    return {
      result: 'defer',
      fee: FREE,
      text: '本次完成业态复核——线索暂不交付，其余复核原因处理完毕后交付',
      button: '完成业态复核（暂不扣费）',
    };
  }
  return { result: 'charge', fee: REVIEW_FEE, text: `复核通过——线索将进入交付，扣除 ${REVIEW_FEE}`, button: `${verb}并通过（${REVIEW_FEE}）` };
}

const RULE_TEXTS: Record<string, string> = {
  COUNTRY_MISMATCH: '国家与目标市场不符',
  EXCLUSION_SERVICE_FAILED: '信息检查服务出错，保守起见转人工确认',
  LLM_CLASSIFY_FAILED: 'AI 识别网站信息时出错，保守起见转人工确认',
  MISSING_URL: '这条线索没有公司网址，无法识别类型，保守起见转人工确认',
  LLM_CLASSIFY_FAILED_EXEMPT: 'AI 识别网站信息时出错，该线索未被拦截，保守起见转人工确认',
  [BUSINESS_TYPE_RULE]: '业态第二判断把握不足，转人工复核',
};

export function reviewReasonText(reason: Pick<ReviewReason, 'kind' | 'rule' | 'summary_zh'>): string {
  if (reason.kind === 'low_confidence' && reason.summary_zh?.trim()) return reason.summary_zh;
  return RULE_TEXTS[reason.rule] ?? '需人工确认具体原因';
}

export function reviewConfidenceNote(reason: Pick<ReviewReason, 'kind' | 'confidence'>): string | null {
  if (reason.kind !== 'low_confidence' || reason.confidence === null) return null;
  return `AI 对这条采购信号只有 ${Math.round(reason.confidence * 100)}% 把握`;
}

const BASIS_LABELS: Record<string, string> = {
  customer_type: '按 AI 判断的业务类型',
  types: '按地图类目',
  llm: '按 AI 零售判定',
  default: '按默认保守规则（未判定为零售）',
};

export function businessBasisLabel(judgedBy: string | null | undefined): string {
  return (judgedBy && BASIS_LABELS[judgedBy]) || '判定来源未记录';
}

/** The map categories, when the field holds a JSON list of texts. */
export function mapCategories(raw: string | null | undefined): string[] {
  if (!raw) return [];
  try {
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) && value.every((v) => typeof v === 'string') ? value : [];
  } catch {
    return [];
  }
}

export const isBusinessTypeRow = (reasons: readonly Pick<ReviewReason, 'rule'>[]) =>
  reasons.some((r) => r.rule === BUSINESS_TYPE_RULE);
