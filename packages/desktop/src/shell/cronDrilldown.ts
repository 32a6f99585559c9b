// The runs of one scheduled job, fetched page by page from the data
// service for the drawer. Only the newest request may write, and an answer
// for a job no longer shown is dropped.

import { computed, readonly, ref, shallowRef } from 'vue';
import { commands } from '@/bindings/commands';
import type { DataServiceError } from '@/bindings/records';
import { readDataToken } from '@/bindings/vaultAuth';
import { resolveDataServiceUrl } from '@/data/dataService';
import { optional, s, validate, type Infer } from '@/data/schema';
import { errorMessage } from './errors';
import type { CronJob } from './sessionList';

export const RUNS_PAGE_SIZE = 20;
export const RUNS_REFRESH_MAX = 100;
export const MISSING_JOB_ID = '该任务缺少 job id，无法查询执行历史';

const whole = s.refine(s.number(), Number.isInteger, 'whole number');
const maybeText = optional(s.nullable(s.string()));

export const CronExecutionShape = s.object({
  id: s.string(),
  job_id: s.string(),
  status: s.oneOf('claimed', 'running', 'completed', 'failed', 'unknown'),
  claimed_at: s.string(),
  started_at: maybeText,
  finished: maybeText,
  error: maybeText,
});
export type CronExecution = Infer<typeof CronExecutionShape>;

export const CronExecutionPageShape = s.object({
  executions: s.array(CronExecutionShape),
  total: whole,
  limit: whole,
  offset: whole,
});

export type FetchExecutions = (
  baseUrl: string,
  jobId: string,
  limit: number,
  offset: number,
  token: string | null,
) => Promise<{ status: 'ok'; data: string } | { status: 'error'; error: DataServiceError | string }>;

export interface CronDrilldownDeps {
  fetch?: FetchExecutions;
  resolveAddress?: () => Promise<string>;
  readToken?: () => Promise<string | null>;
}

/** "[kind] detail"; a failure that names neither still reads as a sentence. */
export function cronFailureText(error: DataServiceError | string | null | undefined): string {
  const record = typeof error === 'object' && error !== null ? error : null;
  const kind = typeof record?.kind === 'string' && record.kind.trim() ? record.kind.trim() : 'unknown';
  const raw = record ? record.detail : error;
  const detail = typeof raw === 'string' && raw.trim() ? raw.trim() : '数据服务未说明原因';
  return `[${kind}] ${detail}`;
}

function parsePage(text: string) {
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch (error) {
    throw new Error(errorMessage(error), { cause: error });
  }
  const checked = validate(CronExecutionPageShape, body);
  if (!checked.ok) throw new Error(`cron 执行历史数据结构不匹配: ${checked.message}`);
  return checked.value;
}

export function createCronDrilldown(deps: CronDrilldownDeps = {}) {
  const fetch: FetchExecutions = deps.fetch ?? commands.fetchCronExecutions;
  const resolveAddress = deps.resolveAddress ?? resolveDataServiceUrl;
  const readToken = deps.readToken ?? (() => readDataToken('useCronDrilldown'));

  const selectedJob = shallowRef<CronJob | null>(null);
  const loading = ref(false);
  const error = ref<string | null>(null);
  const executions = shallowRef<CronExecution[]>([]);
  const total = ref(0);
  // An empty page ends the history even when the total promised more.
  const ended = ref(false);
  // Rows the service has handed over from offset 0, duplicates included: the
  // next page starts here. The shown list drops repeats (rows shift while new
  // runs arrive), so its length would ask for the same page again and again.
  const fetched = ref(0);
  let requestNumber = 0;

  const open = computed(() => selectedJob.value !== null);
  const exhausted = computed(() => ended.value || fetched.value >= total.value);

  async function request(limit: number, offset: number, append: boolean): Promise<void> {
    const job = selectedJob.value;
    const jobId = job?.id;
    if (!job || !jobId) return;
    const mine = ++requestNumber;
    loading.value = true;
    error.value = null;
    const current = () => mine === requestNumber && selectedJob.value === job;
    try {
      const base = await resolveAddress();
      const token = await readToken();
      const reply = await fetch(base, jobId, limit, offset, token);
      if (!current()) return;
      if (reply.status === 'error') throw new Error(cronFailureText(reply.error));
      const page = parsePage(reply.data);
      total.value = page.total;
      // A run is listed once, however often the pages hand it over.
      const seen = new Set(append ? executions.value.map((e) => e.id) : []);
      const fresh = page.executions.filter((e) => !seen.has(e.id) && seen.add(e.id));
      if (append) {
        if (page.executions.length === 0) ended.value = true;
        executions.value = [...executions.value, ...fresh];
      } else {
        ended.value = page.executions.length === 0;
        executions.value = fresh;
      }
      fetched.value = offset + page.executions.length;
    } catch (failure) {
      if (current()) error.value = errorMessage(failure) || cronFailureText(null);
    } finally {
      if (mine === requestNumber) loading.value = false;
    }
  }

  function select(job: CronJob): void {
    selectedJob.value = job;
    executions.value = [];
    total.value = 0;
    ended.value = false;
    fetched.value = 0;
    error.value = null;
    if (job.id) {
      void request(RUNS_PAGE_SIZE, 0, false);
    } else {
      // A pending request of the previous job must not clear the flag later.
      requestNumber++;
      loading.value = false;
      error.value = MISSING_JOB_ID;
    }
  }

  function refresh(): Promise<void> {
    if (!selectedJob.value?.id) return Promise.resolve();
    const limit = Math.min(RUNS_REFRESH_MAX, Math.max(RUNS_PAGE_SIZE, fetched.value));
    return request(limit, 0, false);
  }

  function loadMore(): Promise<void> {
    if (!selectedJob.value?.id || loading.value || exhausted.value) return Promise.resolve();
    return request(RUNS_PAGE_SIZE, fetched.value, true);
  }

  function close(): void {
    requestNumber++;
    selectedJob.value = null;
    loading.value = false;
    error.value = null;
    executions.value = [];
    total.value = 0;
    ended.value = false;
    fetched.value = 0;
  }

  return {
    selectedJob: readonly(selectedJob),
    open,
    loading: readonly(loading),
    error: readonly(error),
    executions: readonly(executions),
    total: readonly(total),
    exhausted,
    select,
    refresh,
    loadMore,
    close,
  };
}

export type CronDrilldown = ReturnType<typeof createCronDrilldown>;

let instance: CronDrilldown | null = null;

export function useCronDrilldown(): CronDrilldown {
  instance ??= createCronDrilldown();
  return instance;
}
