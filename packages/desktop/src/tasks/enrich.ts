// Contact mining of one company: its mined contacts, a run, and the
// follow-up of a running task with the local answer as the last resort.

import { DataViewError, toDataViewError, type DataServiceClient } from '@/data/dataService';
import { apiPath } from '@/data/encode';
import { s, withDefault } from '@/data/schema';
import { createLeadTask, readRunningTask, type LeadTaskKind, type LeadTaskPhase } from './leadTask';
import type { RunningTask } from './taskActions';
import { byOutcome, taskRunDisplay, type Reader, type RunDisplay, type TaskPollKind } from './taskPoll';

const text = s.string();
const textOrNull = s.nullable(text);
const numOrNull = s.nullable(s.number());

export const ContactFieldsShape = s.object({
  email: withDefault(textOrNull, null),
  is_role_address: withDefault(s.boolean(), false),
  linkedin: withDefault(textOrNull, null),
  key_decision_maker: withDefault(textOrNull, null),
  decision_maker_email: withDefault(textOrNull, null),
  decision_maker_priority: withDefault(textOrNull, null),
  decision_makers: withDefault(s.nullable(s.array(s.any())), null),
  contact_credibility_score: withDefault(numOrNull, null),
  contact_credibility_tier: withDefault(textOrNull, null),
  website: withDefault(textOrNull, null),
  contact_mined_at: withDefault(textOrNull, null),
});
export type ContactFields = ReturnType<typeof ContactFieldsShape.check>;

export interface DecisionMaker {
  displayName: string;
  grade: string;
  email: string | null;
  linkedinUrl: string | null;
  source: string;
  confidence: string;
}

function textValue(v: unknown): string | null {
  if (typeof v === 'string') return v !== '' ? v : null;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return null;
}

export function readDecisionMakers(list: readonly unknown[] | null | undefined): DecisionMaker[] {
  const out: DecisionMaker[] = [];
  for (const item of list ?? []) {
    if (typeof item !== 'object' || item === null || Array.isArray(item)) continue;
    const o = item as Record<string, unknown>;
    const name = textValue(o.name);
    const title = textValue(o.title);
    if (!name && !title) continue;
    out.push({
      displayName: name && title ? `${name} — ${title}` : (name ?? title)!,
      grade: textValue(o.influence_grade) ?? 'B',
      email: textValue(o.email),
      linkedinUrl: textValue(o.linkedin_url),
      source: textValue(o.source) ?? '',
      confidence: textValue(o.confidence) ?? 'medium',
    });
  }
  return out;
}

export const ENRICH_REUSE_MS = 2_592_000_000;

export function isRecentMining(minedAt: string | null | undefined, now = Date.now()): boolean {
  if (!minedAt) return false;
  const t = Date.parse(minedAt);
  return Number.isFinite(t) && now - t <= ENRICH_REUSE_MS;
}

export function isEmptyResult(fields: ContactFields): boolean {
  return !fields.email && !fields.linkedin && !fields.key_decision_maker && readDecisionMakers(fields.decision_makers).length === 0;
}

export function enrichRunDisplay(status: string | null | undefined, queuePosition?: number | null): RunDisplay {
  return taskRunDisplay('挖掘', status, queuePosition);
}

export const ENRICH_STAGES = '挖掘阶段：抓取官网页面 → 提取邮箱 → 挖掘决策人 → 评估可信度';
export const ENRICH_TIMEOUT = '挖掘进度轮询超时（超过 15 分钟）——任务可能仍在平台处理，可稍后重查';
export const ENRICH_GONE = '挖掘记录不可用（不存在或无权访问）';

const EnrichStateShape = s.object({
  company_id: text,
  contact_fields: s.nullable(ContactFieldsShape),
  inflight: s.nullable(s.object({ task_id: text, status: text, queue_position: numOrNull })),
});

export const EnrichStatusShape = s.object({
  task_id: text,
  status: text,
  queue_position: withDefault(numOrNull, null),
  error_message: withDefault(textOrNull, null),
  error_step: textOrNull,
  failure_kind: withDefault(s.nullable(s.oneOf('transient', 'config')), null),
});

const isNull = s.refine(s.any(), (v) => v === null, 'null');

const RunShapes = {
  reused: s.object({ contact_fields: ContactFieldsShape }),
  inflight: s.object({ task_id: text }),
  submitted: s.object({ task_id: text, status: withDefault(textOrNull, null), queue_position: withDefault(numOrNull, null), reused: withDefault(s.boolean(), false) }),
};
const ResultShapes = {
  persisted: s.object({ company_id: text, contact_fields: ContactFieldsShape, credits_used: withDefault(numOrNull, null) }),
  gone_local: s.object({ contact_fields: ContactFieldsShape }),
  not_ready: s.object({ status: text, task_id: text }),
};
const LocalShapes = {
  local: s.object({ task_id: text, company_id: withDefault(textOrNull, null), contact_fields: s.nullable(ContactFieldsShape), error_message: withDefault(textOrNull, null) }),
  terminal: s.object({ task_id: text, contact_fields: isNull, error_message: s.refine(text, (v) => v !== '', 'non-empty text') }),
  none: s.object({ task_id: text, contact_fields: isNull, error_message: withDefault(textOrNull, null) }),
};

type EnrichAnswer = { status?: string; contact_fields?: ContactFields | null; error_message?: string | null; task_id?: string; queue_position?: number | null };

const enrichPoll: TaskPollKind<ContactFields, ReturnType<typeof EnrichStatusShape.check>> = {
  statusPath: (id) => apiPath`/api/v1/leads/enrich/status/${id}`,
  statusShape: EnrichStatusShape,
  statusMismatch: '挖掘任务状态结构不匹配',
  doneStatus: 'done',
  noFailureDetail: '挖掘任务未完成（服务端未返回失败详情）',
  resultPath: (id) => apiPath`/api/v1/leads/enrich/result/${id}`,
  readResult(reply) {
    const answer = byOutcome<EnrichAnswer>(reply, ResultShapes, '挖掘结果数据结构不匹配');
    return answer.outcome === 'not_ready' ? { ready: false, status: answer.status! } : { ready: true, value: answer.contact_fields! };
  },
  runDisplay: enrichRunDisplay,
  timeoutText: ENRICH_TIMEOUT,
  /** The local answer, asked when the service no longer knows the task. */
  async settleGone(ds, id) {
    let reply: unknown;
    try {
      reply = await ds.getData(apiPath`/api/v1/leads/enrich/local/${id}`);
    } catch (failure) {
      if (toDataViewError(failure).kind === 'not-found') reply = { outcome: 'none', task_id: id, contact_fields: null };
      else throw failure;
    }
    const answer = byOutcome<EnrichAnswer>(reply, LocalShapes, '挖掘本地作答结构不匹配');
    if (answer.outcome === 'terminal') return { settled: false, message: answer.error_message! };
    if (answer.outcome !== 'local') return { settled: false, message: ENRICH_GONE };
    if (!answer.contact_fields) {
      throw new DataViewError('upstream', true, '挖掘本地作答结构不匹配: outcome=local 但 contact_fields 为 null（契约违约，拒绝渲染空已挖态）');
    }
    return { settled: true, value: answer.contact_fields };
  },
};

const enrichState = { statePath: (companyId: string) => apiPath`/api/v1/leads/${companyId}/enrich`, stateShape: EnrichStateShape };

/** The company's running mining task, or null when none runs or its state cannot be read. */
export function readRunningEnrich(ds: Reader, companyId: string): Promise<RunningTask | null> {
  return readRunningTask(ds, enrichState, companyId);
}

type EnrichResultPhase = { kind: 'mined'; fields: ContactFields; reused: boolean } | { kind: 'failed'; message: string; step: string | null; cancelled?: boolean };
export type EnrichPhase = LeadTaskPhase<EnrichResultPhase>;

const enrichKind: LeadTaskKind<ContactFields, ReturnType<typeof EnrichStatusShape.check>, ReturnType<typeof EnrichStateShape.check>, EnrichResultPhase, [force?: boolean]> = {
  poll: enrichPoll,
  ...enrichState,
  stateMismatch: '挖掘状态数据结构不匹配',
  // No record yet means nothing was ever mined.
  missingStateMeansNone: true,
  opened(state) {
    if (state.inflight) return { inflight: state.inflight };
    if (!state.contact_fields) throw new DataViewError('upstream', true, '挖掘状态数据结构不匹配: contact_fields 为 null');
    return { result: state.contact_fields };
  },
  runRequest: (companyId, _info, force = false) => ({ path: '/api/v1/leads/enrich/run', body: { company_id: companyId, force } }),
  readRun(reply) {
    const answer = byOutcome<EnrichAnswer>(reply, RunShapes, '挖掘发起响应结构不匹配');
    if (answer.outcome === 'reused') return { kind: 'reused', value: answer.contact_fields! };
    const display = answer.outcome === 'inflight' ? enrichRunDisplay('running') : enrichRunDisplay(answer.status ?? 'running', answer.queue_position);
    return { kind: 'started', taskId: answer.task_id!, display, notice: null };
  },
  resultPhase: (fields, reused) => ({ kind: 'mined', fields, reused }),
  failedPhase: (message, step, variant) => (variant === 'cancelled' ? { kind: 'failed', message, step, cancelled: true } : { kind: 'failed', message, step }),
};

export function createLeadEnrich(deps: { ds?: Pick<DataServiceClient, 'getData' | 'postData'> } = {}) {
  return createLeadTask(enrichKind, deps);
}

export type LeadEnrich = ReturnType<typeof createLeadEnrich>;
export const useLeadEnrich = createLeadEnrich;

/** A mail address as a "mailto:" URL, encoded so its text cannot add headers or recipients. */
export function mailtoUrl(address: string): string {
  return `mailto:${encodeURIComponent(address.trim()).replace(/%40/g, '@')}`;
}
