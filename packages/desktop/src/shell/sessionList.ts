// The agent's stored sessions and its scheduled jobs, read through the
// gateway's HTTP API with the chat's connection record. Every call of the
// `use` functions has its own state.

import { readonly, ref, shallowRef } from 'vue';
import { optional, s, validate, type Schema } from '@/data/schema';
import type { ChatApiAuth } from './chatPort';
import { commands, type CommandResult } from '@/bindings/commands';
import type {
  CronJob,
  CronJobList,
  SessionListBody,
  SessionSearchBody,
  SessionSearchHit,
  SessionSummary,
} from '@/bindings/records';
import { errorMessage, sleep as realSleep } from './errors';

export const RECENT_WINDOW_MS = 2_592_000_000;
export const RECENT_WINDOW_DAYS = 30;
export const SEARCH_DEBOUNCE_MS = 300;
export const LIST_RETRY_MS = 500;
export const NOT_CONNECTED = '尚未连接到 ostrel serve';
export const UNTITLED = '未命名会话';

const integer = s.refine(s.number(), Number.isInteger, 'integer');
const maybe = <T>(inner: Parameters<typeof s.nullable<T>>[0]) => optional(s.nullable(inner));

export type { CronJob, SessionSearchHit, SessionSummary };

// Each shape is typed as its record, so the two cannot drift apart.
export const SessionSummaryShape: Schema<SessionSummary> = s.object({
  id: s.string(),
  title: maybe(s.string()),
  started_at: maybe(s.number()),
  message_count: maybe(integer),
  preview: maybe(s.string()),
});
const SessionsBodyShape: Schema<SessionListBody> = s.object({ sessions: s.array(SessionSummaryShape), total: s.number() });

export const SessionSearchHitShape: Schema<SessionSearchHit> = s.object({
  session_id: s.string(),
  snippet: s.string(),
  title: maybe(s.string()),
  started_at: maybe(s.number()),
  message_count: maybe(integer),
});
const SearchBodyShape: Schema<SessionSearchBody> = s.object({ results: s.array(SessionSearchHitShape) });

export const CronJobShape: Schema<CronJob> = s.object({
  id: maybe(s.string()),
  name: s.string(),
  schedule_display: maybe(s.string()),
  state: maybe(s.string()),
  last_run_at: maybe(s.string()),
  last_status: maybe(s.string()),
  last_error: maybe(s.string()),
  enabled: maybe(s.boolean()),
});
const CronBodyShape: Schema<CronJobList> = s.array(CronJobShape);

const DAY_MS = 86_400_000;
const pad2 = (n: number) => String(n).padStart(2, '0');

function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** The day heading of a session start (epoch seconds). */
export function sessionDayLabel(startedAt: number | null | undefined, now: Date = new Date()): string {
  if (!startedAt) return '未知时间';
  const ms = startedAt * 1000;
  // Rounded: a day with a daylight-saving change is 23 or 25 hours long.
  const days = Math.round((localMidnight(now.getTime()) - localMidnight(ms)) / DAY_MS);
  if (days === 0) return '今天';
  if (days === 1) return '昨天';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export function isRecentSession(session: SessionSummary, now: Date = new Date()): boolean {
  if (!session.started_at) return true;
  return now.getTime() - session.started_at * 1000 < RECENT_WINDOW_MS;
}

export interface SessionGroup {
  label: string;
  sessions: SessionSummary[];
}

/** Recent sessions by day, groups in the order of their first session, sessions in the given order. */
export function groupRecentSessions(sessions: readonly SessionSummary[], now: Date = new Date()): SessionGroup[] {
  const groups = new Map<string, SessionSummary[]>();
  for (const session of sessions) {
    if (!isRecentSession(session, now)) continue;
    const label = sessionDayLabel(session.started_at, now);
    const group = groups.get(label);
    if (group) group.push(session);
    else groups.set(label, [session]);
  }
  return [...groups].map(([label, list]) => ({ label, sessions: list }));
}

export function sessionTitle(session: { title?: string | null }): string {
  return session.title?.trim() || UNTITLED;
}

export function hitTitle(hit: SessionSearchHit): string {
  return hit.title?.trim() || hit.snippet.split('\n')[0]!.trim() || UNTITLED;
}

/** Loaded sessions whose title or preview holds the query, then the gateway's hits; one per session. */
export function mergeSearchHits(
  query: string,
  loaded: readonly SessionSummary[],
  remote: readonly SessionSearchHit[],
): SessionSearchHit[] {
  const needle = query.toLowerCase();
  const local: SessionSearchHit[] = loaded
    .filter(
      (session) =>
        (session.title ?? '').toLowerCase().includes(needle) || (session.preview ?? '').toLowerCase().includes(needle),
    )
    .map((session) => ({
      session_id: session.id,
      snippet: session.title || session.preview || UNTITLED,
      title: session.title,
      started_at: session.started_at,
      message_count: session.message_count ?? null,
    }));
  const seen = new Set<string>();
  return [...local, ...remote].filter((hit) => {
    if (seen.has(hit.session_id)) return false;
    seen.add(hit.session_id);
    return true;
  });
}

function parseBody<T>(body: string, shape: Parameters<typeof validate<T>>[0], mismatch: string): T {
  const parsed: unknown = JSON.parse(body);
  const checked = validate(shape, parsed);
  if (!checked.ok) throw new Error(`${mismatch}${checked.message}`);
  return checked.value;
}

const REFUSED = /\bHTTP 401\b/;

async function withOneRetry(
  auth: ChatApiAuth,
  run: (auth: ChatApiAuth) => Promise<CommandResult<string>>,
  deps: GatewayListDeps,
  wait: (ms: number) => Promise<void>,
) {
  let reply = await run(auth);
  if (reply.status === 'error') {
    // A refused token may have been replaced meanwhile: the retry takes the one in use now.
    const renewed = REFUSED.test(errorMessage(reply.error)) && deps.renewAuth ? await deps.renewAuth() : false;
    if (!renewed) await wait(LIST_RETRY_MS);
    reply = await run(deps.auth() ?? auth);
  }
  if (reply.status === 'error') throw new Error(errorMessage(reply.error));
  return reply.data;
}

export interface GatewayListDeps {
  auth: () => ChatApiAuth | null;
  /** Takes the token that the local tool holds now after a refusal; true when it changed. */
  renewAuth?: () => Promise<boolean>;
  sleep?: (ms: number) => Promise<void>;
}

export function useSessionList(deps: GatewayListDeps) {
  const wait = deps.sleep ?? realSleep;
  const sessions = shallowRef<SessionSummary[]>([]);
  const total = ref(0);
  const loading = ref(false);
  const error = ref<string | null>(null);
  const searchResults = shallowRef<SessionSearchHit[]>([]);
  const searching = ref(false);
  const searchError = ref<string | null>(null);
  // A slower earlier answer never replaces a later one.
  let listSeq = 0;
  let searchSeq = 0;

  async function fetchSessions(): Promise<void> {
    const auth = deps.auth();
    if (!auth) {
      error.value = NOT_CONNECTED;
      return;
    }
    const seq = ++listSeq;
    loading.value = true;
    error.value = null;
    try {
      const body = await withOneRetry(
        auth,
        (a) => commands.fetchSessions(a.gatewayUrl, a.token, a.mode, a.profile),
        deps,
        wait,
      );
      const parsed = parseBody(body, SessionsBodyShape, 'sessions 数据结构不匹配: ');
      if (seq !== listSeq) return;
      sessions.value = parsed.sessions;
      total.value = parsed.total;
    } catch (e) {
      if (seq === listSeq) error.value = errorMessage(e);
    } finally {
      if (seq === listSeq) loading.value = false;
    }
  }

  function clearSearch(): void {
    searchSeq++;
    searchResults.value = [];
    searchError.value = null;
    searching.value = false;
  }

  async function searchSessions(query: string): Promise<void> {
    const q = query.trim();
    if (!q) {
      clearSearch();
      return;
    }
    const auth = deps.auth();
    if (!auth) {
      searchSeq++;
      searching.value = false;
      searchError.value = NOT_CONNECTED;
      return;
    }
    const seq = ++searchSeq;
    searching.value = true;
    searchError.value = null;
    try {
      const reply = await commands.fetchSessionSearch(auth.gatewayUrl, auth.token, auth.mode, q, auth.profile);
      if (reply.status === 'error') throw new Error(errorMessage(reply.error));
      const parsed = parseBody(reply.data, SearchBodyShape, '搜索结果数据结构不匹配: ');
      if (seq !== searchSeq) return;
      searchResults.value = mergeSearchHits(q, sessions.value, parsed.results);
    } catch (e) {
      if (seq === searchSeq) searchError.value = errorMessage(e);
    } finally {
      if (seq === searchSeq) searching.value = false;
    }
  }

  return {
    sessions: readonly(sessions),
    total: readonly(total),
    loading: readonly(loading),
    error: readonly(error),
    fetchSessions,
    searchResults: readonly(searchResults),
    searching: readonly(searching),
    searchError: readonly(searchError),
    searchSessions,
    clearSearch,
  };
}

export function useCronJobs(deps: GatewayListDeps) {
  const wait = deps.sleep ?? realSleep;
  const jobs = shallowRef<CronJob[]>([]);
  const loading = ref(false);
  const error = ref<string | null>(null);
  let seq = 0;

  async function fetchCronJobs(): Promise<void> {
    const auth = deps.auth();
    if (!auth) {
      error.value = NOT_CONNECTED;
      return;
    }
    const mine = ++seq;
    loading.value = true;
    error.value = null;
    try {
      const body = await withOneRetry(auth, (a) => commands.fetchCronJobs(a.gatewayUrl, a.token, a.mode), deps, wait);
      const parsed = parseBody(body, CronBodyShape, 'cron 数据结构不匹配: ');
      if (mine === seq) jobs.value = parsed;
    } catch (e) {
      if (mine === seq) error.value = errorMessage(e);
    } finally {
      if (mine === seq) loading.value = false;
    }
  }

  return { jobs: readonly(jobs), loading: readonly(loading), error: readonly(error), fetchCronJobs };
}
