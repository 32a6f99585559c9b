// Handles on the page's data modules for end-to-end tests in the real
// window: a paged data view opened as a list view would open it, the
// revision events as they arrive, and the sync state. Loaded by main.ts only
// under automation; nothing here produces data of its own, it only wires the
// real modules together and reports what they hold.

import { effectScope, watch } from 'vue';
import { hideDecisionBar, showDecisionBar } from './decisionBarProbe';
import { listen } from '@/framework';
import { useDataService } from '@/data/dataService';
import { usePagedDataView, type SortState } from '@/data/pagedDataView';
import { registerRevisionSource, setListViewActive, useSyncLagging, useSyncPending } from '@/data/revisionSignal';
import { LeadsListShape, TaskBoardShape } from '@/data/shapes';

const REVISION_EVENTS = ['revision-signal', 'revision-signal-state'] as const;

interface RecordedEvent {
  event: string;
  payload: unknown;
  at: number;
}

export interface ProbeViewState {
  rows: unknown[];
  total: number;
  /** Results applied to the view, from the network or the cache. */
  loads: number;
  loading: boolean;
  error: string | null;
  signalError: string | null;
}

// The two list views' sources, with the options those views give them.
function openSource(kind: 'leads' | 'tasks', extraQuery: string) {
  const common = { extraQuery: () => extraQuery };
  if (kind === 'leads') {
    const defaultSort: SortState = { key: 'score', order: 'desc' };
    return usePagedDataView({
      ...common,
      viewType: 'leads_list',
      label: 'useLeads',
      schema: LeadsListShape,
      rowsKey: 'leads',
      pageSize: 20,
      sortKeys: ['score', 'created_at', 'company_name', 'tier', 'profiling'],
      defaultSort,
    });
  }
  const defaultSort: SortState = { key: 'created_at', order: 'desc' };
  return usePagedDataView({
    ...common,
    viewType: 'task_board',
    label: 'useTasks',
    schema: TaskBoardShape,
    rowsKey: 'tasks',
    pageSize: 10,
    sortKeys: ['created_at', 'lead_count', 'status', 'duration', 'task_type'],
    defaultSort,
  });
}

export function installProbes(): void {
  const events: RecordedEvent[] = [];
  for (const name of REVISION_EVENTS) {
    listen(name, (e) => events.push({ event: name, payload: e.payload, at: Date.now() })).catch((error: unknown) =>
      console.warn('[probes] listen failed:', name, error),
    );
  }

  const views = new Map<number, { state: () => ProbeViewState; close: () => void }>();
  let nextId = 1;

  function openView(kind: 'leads' | 'tasks', extraQuery = ''): number {
    const scope = effectScope(true);
    const id = nextId++;
    scope.run(() => {
      const source = openSource(kind, extraQuery);
      let loads = 0;
      watch(source.rows, () => (loads += 1), { flush: 'sync' });
      const unregister = registerRevisionSource({
        isActive: () => true,
        invalidateAll: source.invalidateAll,
        markAllStale: source.markAllStale,
        revalidateIfStale: source.revalidateIfStale,
        revalidateOnSignal: source.revalidateOnSignal,
      });
      setListViewActive(true);
      void source.fetch();
      views.set(id, {
        state: () => ({
          // Plain copies: the view holds read-only proxies.
          rows: JSON.parse(JSON.stringify(source.rows.value)) as unknown[],
          total: source.total.value,
          loads,
          loading: source.loading.value,
          error: source.error.value?.message ?? null,
          signalError: source.signalError.value?.message ?? null,
        }),
        close: () => {
          unregister();
          setListViewActive(false);
          scope.stop();
        },
      });
    });
    return id;
  }

  const lagging = useSyncLagging();
  const syncPending = useSyncPending();
  const probes = {
    showDecisionBar,
    hideDecisionBar,
    events: () => [...events],
    openView,
    view: (id: number) => views.get(id)?.state() ?? null,
    closeView: (id: number) => {
      views.get(id)?.close();
      views.delete(id);
    },
    sync: () => ({ lagging: lagging.value, syncPending: syncPending.value }),
    post: (path: string, body: unknown) => useDataService().postData(path, body),
  };
  Object.defineProperty(window, '__tirn_probes', { value: probes, enumerable: false });
}
