// Contact mining of one company: its mined contacts, a run, and the
// follow-up of a running task with the local answer as the last resort.

import { getCurrentScope, onScopeDispose, readonly, ref, shallowRef, type Ref } from 'vue';
import { createRequestGeneration, DataViewError, toDataViewError, useDataService, type DataServiceClient } from '@/data/dataService';
import { apiPath } from '@/data/encode';
import { markTaskInFlight } from '@/data/inFlight';
import { s, validate, withDefault, type Schema } from '@/data/schema';
import { backoffMs, errorPhase, POLL_LIMIT_MS, POLL_MS, type RunDisplay } from './profiling';
import { CANCELLED_TASK_TEXT, isTerminalDataError, type RunningTask } from './taskActions';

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
  const statusLabel = status === 'queued' ? '排队中' : status === 'accepted' ? '已受理，即将开始' : '挖掘进行中';
  const n = queuePosition;
  const queueText = typeof n === 'number' && Number.isFinite(n) && n > 0 ? `前方还有 ${n} 个挖掘任务` : null;
  return { statusLabel, queueText };
}

export const ENRICH_STAGES = '挖掘阶段：抓取官网页面 → 提取邮箱 → 挖掘决策人 → 评估可信度';
export const ENRICH_TIMEOUT = '挖掘进度轮询超时（超过 15 分钟）——任务可能仍在平台处理，可稍后重查';
export const ENRICH_GONE = '挖掘记录不可用（不存在或无权访问）';

const EnrichStateShape = s.object({
  company_id: text,
  contact_fields: s.nullable(ContactFieldsShape),
  inflight: s.nullable(s.object({ task_id: text, status: text, queue_position: numOrNull })),
});

/** The company's running mining task, or null when none runs or its state cannot be read. */
export async function readRunningEnrich(ds: Pick<DataServiceClient, 'getData'>, companyId: string): Promise<RunningTask | null> {
  const checked = validate(EnrichStateShape, await ds.getData(apiPath`/api/v1/leads/${companyId}/enrich`));
  return checked.ok && checked.value.inflight ? { task_id: checked.value.inflight.task_id, status: checked.value.inflight.status } : null;
}

export const EnrichStatusShape = s.object({
  task_id: text,
  status: text,
  queue_position: withDefault(numOrNull, null),
  error_message: withDefault(textOrNull, null),
  error_step: textOrNull,
  failure_kind: withDefault(s.nullable(s.oneOf('transient', 'config')), null),
});

const isNull = s.refine(s.any(), (v) => v === null, 'null');

function byOutcome(value: unknown, shapes: Record<string, Schema<unknown>>, label: string): Record<string, unknown> & { outcome: string } {
  const outcome = typeof value === 'object' && value !== null ? (value as { outcome?: unknown }).outcome : undefined;
  const shape = typeof outcome === 'string' ? shapes[outcome] : undefined;
  if (!shape) throw new DataViewError('upstream', true, `${label}: outcome 期望 ${Object.keys(shapes).join('|')}，实际 ${JSON.stringify(outcome ?? null)}`);
  const checked = validate(shape, value);
  if (!checked.ok) throw new DataViewError('upstream', true, `${label}: ${checked.message}`);
  return { outcome, ...(checked.value as object) } as Record<string, unknown> & { outcome: string };
}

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

export type EnrichPhase =
  | { kind: 'loading' }
  | { kind: 'idle' }
  | { kind: 'submitting' }
  | { kind: 'running' }
  | { kind: 'mined'; fields: ContactFields; reused: boolean }
  | { kind: 'failed'; message: string; step: string | null; cancelled?: boolean }
  | ReturnType<typeof errorPhase>;

export function createLeadEnrich(deps: { ds?: Pick<DataServiceClient, 'getData' | 'postData'> } = {}) {
  const ds = deps.ds ?? useDataService();
  const generation = createRequestGeneration();
  const phase = shallowRef<EnrichPhase>({ kind: 'loading' });
  const runDisplay = shallowRef<RunDisplay | null>(null);
  const runTaskId = ref<string | null>(null);
  const reusedHint = ref(false);
  let companyId: string | null = null;
  let info = { companyName: '', website: null as string | null };
  let retry: (() => Promise<void>) | null = null;
  let disposed = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let startedAt = 0;
  let failures = 0;

  function stopTimer() {
    if (timer) clearTimeout(timer);
    timer = null;
  }
  function schedule(ms: number) {
    stopTimer();
    timer = setTimeout(() => {
      timer = null;
      void poll();
    }, ms);
  }
  const stillRunning = (id: string) => !disposed && runTaskId.value === id;

  function follow(taskId: string, display: RunDisplay) {
    runTaskId.value = taskId;
    runDisplay.value = display;
    phase.value = { kind: 'running' };
    startedAt = Date.now();
    failures = 0;
    schedule(POLL_MS);
  }

  function keepRunning(status: string, queuePosition: number | null) {
    runDisplay.value = enrichRunDisplay(status, queuePosition);
    if (Date.now() - startedAt > POLL_LIMIT_MS) phase.value = errorPhase(new DataViewError('upstream', true, ENRICH_TIMEOUT));
    else schedule(POLL_MS);
  }

  async function poll(): Promise<void> {
    const id = runTaskId.value;
    if (!id) return;
    let record;
    try {
      const reply = await ds.getData(apiPath`/api/v1/leads/enrich/status/${id}`);
      if (!stillRunning(id)) return;
      const checked = validate(EnrichStatusShape, reply);
      if (!checked.ok) throw new DataViewError('upstream', true, `挖掘任务状态结构不匹配: ${checked.message}`);
      record = checked.value;
    } catch (failure) {
      if (!stillRunning(id)) return;
      const err = toDataViewError(failure);
      if (err.kind === 'not-found') return settleLocally(id, ENRICH_GONE);
      failures += 1;
      if (failures >= 3) phase.value = errorPhase(err);
      else schedule(backoffMs(failures));
      return;
    }
    failures = 0;
    if (record.status === 'done') return fetchResult(id);
    if (record.status === 'failed') {
      phase.value = { kind: 'failed', message: record.error_message || '挖掘任务未完成（服务端未返回失败详情）', step: record.error_step };
      return;
    }
    // A cancelled task never runs: following it as running would spin until the time-out.
    if (record.status === 'cancelled') {
      phase.value = { kind: 'failed', message: record.error_message || CANCELLED_TASK_TEXT, step: record.error_step, cancelled: true };
      return;
    }
    keepRunning(record.status, record.queue_position);
  }

  async function fetchResult(id: string): Promise<void> {
    try {
      const reply = await ds.getData(apiPath`/api/v1/leads/enrich/result/${id}`);
      if (!stillRunning(id)) return;
      const answer = byOutcome(reply, ResultShapes, '挖掘结果数据结构不匹配');
      if (answer.outcome === 'not_ready') return keepRunning(answer.status as string, null);
      phase.value = { kind: 'mined', fields: answer.contact_fields as ContactFields, reused: false };
    } catch (failure) {
      if (!stillRunning(id)) return;
      const err = toDataViewError(failure);
      if (!isTerminalDataError(err)) {
        phase.value = errorPhase(err);
        return;
      }
      if (err.kind === 'not-found') return settleLocally(id, ENRICH_GONE);
      phase.value = { kind: 'failed', message: err.detail, step: null };
    }
  }

  /** The local answer, asked when the service no longer knows the task. */
  async function settleLocally(id: string, unsettled: string): Promise<void> {
    try {
      let reply: unknown;
      try {
        reply = await ds.getData(apiPath`/api/v1/leads/enrich/local/${id}`);
      } catch (failure) {
        if (toDataViewError(failure).kind === 'not-found') reply = { outcome: 'none', task_id: id, contact_fields: null };
        else throw failure;
      }
      if (!stillRunning(id)) return;
      const answer = byOutcome(reply, LocalShapes, '挖掘本地作答结构不匹配');
      if (answer.outcome === 'terminal') {
        phase.value = { kind: 'failed', message: answer.error_message as string, step: null };
      } else if (answer.outcome === 'local') {
        if (!answer.contact_fields) {
          throw new DataViewError('upstream', true, '挖掘本地作答结构不匹配: outcome=local 但 contact_fields 为 null（契约违约，拒绝渲染空已挖态）');
        }
        phase.value = { kind: 'mined', fields: answer.contact_fields as ContactFields, reused: false };
      } else {
        phase.value = { kind: 'failed', message: unsettled, step: null };
      }
    } catch (failure) {
      if (stillRunning(id)) phase.value = errorPhase(failure);
    }
  }

  async function open(id: string, options: { companyName: string; website: string | null }): Promise<void> {
    if (disposed) return;
    companyId = id;
    info = { ...options };
    stopTimer();
    runTaskId.value = null;
    runDisplay.value = null;
    reusedHint.value = false;
    retry = null;
    const gen = generation.begin();
    phase.value = { kind: 'loading' };
    try {
      const reply = await ds.getData(apiPath`/api/v1/leads/${id}/enrich`);
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      const checked = validate(EnrichStateShape, reply);
      if (!checked.ok) throw new DataViewError('upstream', true, `挖掘状态数据结构不匹配: ${checked.message}`);
      const state = checked.value;
      if (state.inflight) follow(state.inflight.task_id, enrichRunDisplay(state.inflight.status, state.inflight.queue_position));
      else if (!state.contact_fields) throw new DataViewError('upstream', true, '挖掘状态数据结构不匹配: contact_fields 为 null');
      else phase.value = { kind: 'mined', fields: state.contact_fields, reused: false };
    } catch (failure) {
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      const err = toDataViewError(failure);
      if (err.kind === 'not-found') {
        phase.value = { kind: 'idle' };
        return;
      }
      retry = () => open(id, options);
      phase.value = errorPhase(err);
    }
  }

  async function submit(force = false): Promise<void> {
    const kind = phase.value.kind;
    if (disposed || kind === 'submitting' || kind === 'running' || companyId === null) return;
    const id = companyId;
    const gen = generation.begin();
    reusedHint.value = false;
    phase.value = { kind: 'submitting' };
    try {
      // Sent once: mining is charged, and a lost answer does not mean it did not start.
      const reply = await ds.postData('/api/v1/leads/enrich/run', { company_id: id, force });
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      const answer = byOutcome(reply, RunShapes, '挖掘发起响应结构不匹配');
      if (answer.outcome === 'reused') {
        phase.value = { kind: 'mined', fields: answer.contact_fields as ContactFields, reused: true };
        reusedHint.value = true;
        return;
      }
      const taskId = answer.task_id as string;
      markTaskInFlight(taskId);
      if (answer.outcome === 'inflight') follow(taskId, enrichRunDisplay('running'));
      else follow(taskId, enrichRunDisplay((answer.status as string | null) ?? 'running', answer.queue_position as number | null));
    } catch (failure) {
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      const err = toDataViewError(failure);
      if (isTerminalDataError(err)) {
        phase.value = { kind: 'failed', message: err.detail, step: null };
        return;
      }
      await afterFailedSubmit(id, gen, err, () => submit(force));
    }
  }

  /** A failed run may have started a charged task: read the state before a retry is offered. */
  async function afterFailedSubmit(id: string, gen: number, err: DataViewError, again: () => Promise<void>) {
    try {
      const checked = validate(EnrichStateShape, await ds.getData(apiPath`/api/v1/leads/${id}/enrich`));
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      const inflight = checked.ok ? checked.value.inflight : null;
      if (inflight) {
        markTaskInFlight(inflight.task_id);
        follow(inflight.task_id, enrichRunDisplay(inflight.status, inflight.queue_position));
        return;
      }
      retry = checked.ok ? again : () => open(id, info);
    } catch (failure) {
      if (disposed || !generation.isCurrent(gen) || companyId !== id) return;
      // No record yet means nothing was started.
      retry = toDataViewError(failure).kind === 'not-found' ? again : () => open(id, info);
    }
    phase.value = errorPhase(err);
  }

  const recheck = () => (companyId === null ? Promise.resolve() : open(companyId, info));

  function retryError(): Promise<void> {
    const action = retry;
    retry = null;
    return action ? action() : recheck();
  }

  function dispose() {
    disposed = true;
    generation.begin();
    stopTimer();
  }
  if (getCurrentScope()) onScopeDispose(dispose);

  return {
    phase: readonly(phase) as Readonly<Ref<EnrichPhase>>,
    runDisplay: readonly(runDisplay) as Readonly<Ref<RunDisplay | null>>,
    runTaskId: readonly(runTaskId),
    reusedHint: readonly(reusedHint),
    open,
    submit,
    recheck,
    retryError,
    dispose,
  };
}

export type LeadEnrich = ReturnType<typeof createLeadEnrich>;
export const useLeadEnrich = createLeadEnrich;

/** A mail address as a "mailto:" URL, encoded so its text cannot add headers or recipients. */
export function mailtoUrl(address: string): string {
  return `mailto:${encodeURIComponent(address.trim()).replace(/%40/g, '@')}`;
}
