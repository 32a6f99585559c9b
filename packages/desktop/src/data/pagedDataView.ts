// One page of a data view at a time, with a per-source cache
// (stale-while-revalidate) and the refreshes the revision signal asks for.

import { computed, getCurrentScope, onScopeDispose, readonly, ref, shallowRef, type Ref } from 'vue';
import type { DataViewType, EmbedPayload } from '@/bindings/records';
import { createRequestGeneration, toDataViewError, useDataService, type DataViewError } from './dataService';
import { isRunningStatus, syncInFlightFromRows } from './inFlight';
import { createLoadRecovery } from './loadRecovery';
import { validate, type Schema } from './schema';
import { parseShape } from './shapes';
import { createSignalPacer } from './signalPacing';
import { createViewCache } from './viewCache';

export type SortOrder = 'asc' | 'desc';
export interface SortState {
  key: string;
  order: SortOrder;
}

type RowsOf<D, K extends keyof D> = D[K] extends readonly (infer R)[] | undefined ? R : never;

export interface PagedDataViewOptions<D extends { total: number }, K extends keyof D> {
  viewType: DataViewType;
  label: string;
  schema: Schema<D>;
  rowsKey: K;
  pageSize: number;
  sortKeys: readonly string[];
  defaultSort: SortState;
  sortStorageKey?: string;
  /** The filter part of the query, already encoded; empty for none. */
  extraQuery?: () => string;
}

/** "recover": asking again by itself after a failed load; the failure stays shown until an answer replaces it. */
type LoadMode = 'blocking' | 'revalidate' | 'signal-revalidate' | 'recover';
/** Why rows are read: the user's own query (its answer shows at once), or a change the revision signal reported. */
type LoadCause = 'query' | 'signal';

export const SIGNAL_RETRY_MS = 5000;

function isSort(value: unknown, keys: readonly string[]): value is SortState {
  if (typeof value !== 'object' || value === null) return false;
  const { key, order } = value as Record<string, unknown>;
  return typeof key === 'string' && keys.includes(key) && (order === 'asc' || order === 'desc');
}

function readStoredSort(storageKey: string | undefined, keys: readonly string[], fallback: SortState): SortState {
  if (!storageKey) return { ...fallback };
  try {
    const raw = sessionStorage.getItem(storageKey);
    const parsed: unknown = raw === null ? null : JSON.parse(raw);
    if (isSort(parsed, keys)) return { key: parsed.key, order: parsed.order };
  } catch {
    // unreadable storage or a broken value: the default applies
  }
  return { ...fallback };
}

export function usePagedDataView<D extends { total: number }, K extends keyof D>(options: PagedDataViewOptions<D, K>) {
  type Row = RowsOf<D, K>;
  const ds = useDataService();
  const cache = createViewCache(options.viewType);
  const generation = createRequestGeneration();

  const rows = shallowRef<Row[]>([]);
  const total = ref(0);
  const page = ref(1);
  const sort = ref<SortState>(readStoredSort(options.sortStorageKey, options.sortKeys, options.defaultSort));
  const loading = ref(false);
  const error = shallowRef<DataViewError | null>(null);
  const signalError = shallowRef<DataViewError | null>(null);
  const stale = ref(false);
  const staleSince = ref<string | null>(null);
  // Whether the rows shown are a signal's refresh of the query shown before
  // them; the list may hold only those back under the user's pointer.
  const rowsFromSignal = ref(false);
  // The query the rows on screen answer; while another is asked they are not current.
  const shownQuery = ref<string | null>(null);
  let recovering = false;
  let signalRetry: ReturnType<typeof setTimeout> | null = null;
  let signalRetryScheduled = false;

  function queryText(): string {
    const { key, order } = sort.value;
    const base = `offset=${(page.value - 1) * options.pageSize}&limit=${options.pageSize}&sort=${key}&order=${order}`;
    const extra = options.extraQuery?.() ?? '';
    return extra ? `${extra}&${base}` : base;
  }

  function cancelSignalRetry() {
    if (signalRetry) clearTimeout(signalRetry);
    signalRetry = null;
    signalRetryScheduled = false;
  }

  function rowsOf(data: D): Row[] {
    const list = data[options.rowsKey];
    return Array.isArray(list) ? (list as Row[]) : [];
  }

  function apply(envelope: EmbedPayload, data: D, query: string, cause: LoadCause) {
    rowsFromSignal.value = cause === 'signal' && query === shownQuery.value;
    shownQuery.value = query;
    rows.value = rowsOf(data);
    total.value = data.total;
    stale.value = envelope.stale === true;
    staleSince.value = envelope.stale_since ?? null;
  }

  async function load(mode: LoadMode, gen: number, cause: LoadCause = mode === 'signal-revalidate' ? 'signal' : 'query'): Promise<void> {
    if (mode !== 'signal-revalidate') cancelSignalRetry();
    if (mode === 'blocking' || mode === 'revalidate') recovery.settled();
    const query = queryText();
    // The loading state shows once the request has left: rendering it first
    // would hold the request back by a render and a frame.
    const sent = () => {
      if (!generation.isCurrent(gen)) return;
      if (mode === 'blocking') loading.value = true;
      if (mode === 'signal-revalidate') signalError.value = null;
      else if (mode !== 'recover') error.value = null;
    };
    try {
      const envelope = await ds.fetchView(options.viewType, { query, sent });
      if (!generation.isCurrent(gen)) return;
      const data = parseShape(options.viewType, options.schema, envelope.data);
      apply(envelope, data, query, cause);
      const list = rowsOf(data);
      const running = list.some((r) => isRunningStatus((r as { status?: unknown }).status));
      // Pages with running tasks are never cached, so their progress is always fetched.
      if (running) cache.invalidate(query);
      else cache.put(query, envelope, envelope.stale === true, Date.now());
      syncInFlightFromRows(list);
      signalError.value = null;
      cancelSignalRetry();
      if (mode === 'signal-revalidate' || mode === 'recover') error.value = null;
      recovery.settled();
    } catch (failure) {
      if (!generation.isCurrent(gen)) return;
      const err = toDataViewError(failure);
      if (mode === 'signal-revalidate') {
        signalError.value = err;
        if (!signalRetryScheduled) {
          signalRetryScheduled = true;
          signalRetry = setTimeout(() => {
            signalRetry = null;
            signalRetryScheduled = false;
            signalRefresh();
          }, SIGNAL_RETRY_MS);
        }
      } else {
        error.value = err;
        recovery.failed(err);
      }
    } finally {
      if (generation.isCurrent(gen)) loading.value = false;
      if (mode === 'recover') recovering = false;
    }
  }

  function hasFresh(): boolean {
    return cache.getFresh(queryText(), Date.now()) !== null;
  }

  async function fetch(): Promise<void> {
    const query = queryText();
    const hit = cache.getFresh(query, Date.now());
    if (hit) {
      const checked = validate(options.schema, hit.payload.data);
      if (checked.ok) {
        apply(hit.payload, checked.value, query, 'query');
        void load('revalidate', generation.begin());
        return;
      }
    }
    await load('blocking', generation.begin());
  }

  function signalRefresh() {
    if (hasFresh()) return;
    void load('signal-revalidate', generation.begin());
  }

  function recover() {
    if (recovering || !error.value) return;
    recovering = true;
    void load('recover', generation.begin(), 'query');
  }
  const recovery = createLoadRecovery(recover);

  // Catching up with changes signalled while the view was hidden or the page away.
  function revalidateIfStale() {
    if (error.value) return recover();
    if (hasFresh()) return;
    void load('revalidate', generation.begin(), 'signal');
  }

  // Signals of a burst share one read after the first.
  const signalPacer = createSignalPacer(signalRefresh);

  function revalidateOnSignal() {
    cancelSignalRetry();
    signalPacer.signal();
  }

  async function refresh(): Promise<void> {
    cache.invalidate(queryText());
    await load('blocking', generation.begin());
  }

  async function setPage(n: number): Promise<void> {
    if (!Number.isInteger(n) || n < 1 || n === page.value) return;
    page.value = n;
    await fetch();
  }

  async function setSort(next: SortState): Promise<void> {
    if (!isSort(next, options.sortKeys)) {
      throw new Error(`${options.label}: 非法排序参数 ${JSON.stringify(next)}（白名单 ${options.sortKeys.join('|')}）`);
    }
    if (next.key === sort.value.key && next.order === sort.value.order) return;
    sort.value = { key: next.key, order: next.order };
    if (options.sortStorageKey) {
      try {
        sessionStorage.setItem(options.sortStorageKey, JSON.stringify(sort.value));
      } catch {
        // storage full or unavailable: the sort still applies for this page life
      }
    }
    page.value = 1;
    await fetch();
  }

  if (getCurrentScope()) {
    onScopeDispose(() => {
      cancelSignalRetry();
      signalPacer.cancel();
    });
  }

  return {
    rows: readonly(rows) as Readonly<Ref<readonly Row[]>>,
    total: readonly(total),
    page: readonly(page),
    sort: readonly(sort),
    loading: readonly(loading),
    error: readonly(error) as Readonly<Ref<DataViewError | null>>,
    signalError: readonly(signalError) as Readonly<Ref<DataViewError | null>>,
    stale: readonly(stale),
    staleSince: readonly(staleSince),
    rowsFromSignal: readonly(rowsFromSignal),
    /** Whether the rows on screen answer the page, sort and filter asked for now (none asked is current). */
    rowsCurrent: computed(() => shownQuery.value === null ? rows.value.length === 0 : shownQuery.value === queryText()),
    fetch,
    refresh,
    setPage,
    setSort,
    revalidateIfStale,
    revalidateOnSignal,
    invalidateAll: () => cache.invalidate(),
    markAllStale: () => cache.markAllStale(),
  };
}

export type PagedDataView = ReturnType<typeof usePagedDataView>;
