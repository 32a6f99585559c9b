// Keeps rows from jumping under the user's pointer: arrival buffering, the
// changed-row highlight and the new-results prompt.

import { computed, getCurrentScope, onScopeDispose, ref, shallowRef, watch, type Ref } from 'vue';

const BUSY_AFTER_INTERACTION_MS = 2000;
const CHANGED_HIGHLIGHT_MS = 1000;

export interface ArrivalBufferOptions<T> {
  rows: Readonly<Ref<readonly T[]>>;
  getRowId: (row: T) => string;
  page: Readonly<Ref<number>>;
  /**
   * Whether the rows last set came from a revision signal's refresh. Only
   * those may be held back: the answer to the user's own sort, page or
   * filter change is what the user asked to see.
   */
  fromSignal: Readonly<Ref<boolean>>;
  capMs?: number;
}

export function useArrivalBuffer<T>(options: ArrivalBufferOptions<T>) {
  const capMs = options.capMs ?? 2000;
  const displayRows = shallowRef<readonly T[]>(options.rows.value);
  const pendingArrival = ref(false);
  let hovering = false;
  let focused = false;
  let lastInteraction = -Infinity;
  let held: readonly T[] | null = null;
  let capTimer: ReturnType<typeof setTimeout> | null = null;

  const busy = () => hovering || focused || Date.now() - lastInteraction < BUSY_AFTER_INTERACTION_MS;

  function showDirect(rows: readonly T[]) {
    displayRows.value = rows;
    held = null;
    if (capTimer) clearTimeout(capTimer);
    capTimer = null;
    pendingArrival.value = false;
  }

  function onRows(next: readonly T[]) {
    if (!options.fromSignal.value || !busy()) {
      showDirect(next);
      return;
    }
    const id = options.getRowId;
    const shownIds = displayRows.value.map(id);
    const nextById = new Map(next.map((row) => [id(row), row]));
    const shownSet = new Set(shownIds);
    const appeared = next.some((row) => !shownSet.has(id(row)));
    const remaining = shownIds.filter((rowId) => nextById.has(rowId));
    const remainingSet = new Set(remaining);
    const nextOrder = next.map(id).filter((rowId) => remainingSet.has(rowId));
    const orderKept = remaining.every((rowId, i) => nextOrder[i] === rowId);
    // With none of the shown rows left there is no order to keep, and holding
    // would show an empty list while the service has rows.
    if ((!appeared && orderKept) || remaining.length === 0) {
      showDirect(next);
      return;
    }
    displayRows.value = remaining.map((rowId) => nextById.get(rowId)!);
    held = next;
    pendingArrival.value = appeared && options.page.value > 1;
    if (capTimer) clearTimeout(capTimer);
    capTimer = setTimeout(() => showDirect(held ?? next), capMs);
  }

  const stopWatch = watch(options.rows, onRows);

  function stop() {
    stopWatch();
    held = null;
    if (capTimer) clearTimeout(capTimer);
    capTimer = null;
    pendingArrival.value = false;
  }
  if (getCurrentScope()) onScopeDispose(stop);

  return {
    displayRows,
    pendingArrival,
    noteHoverEnter: () => (hovering = true),
    noteHoverLeave: () => (hovering = false),
    noteFocusEnter: () => (focused = true),
    noteFocusLeave: () => (focused = false),
    noteInteraction: () => (lastInteraction = Date.now()),
    stop,
  };
}

/** The ids of the rows that changed in the last update, for 1 s. */
export function useChangedRows<T>(rows: Readonly<Ref<readonly T[]>>, rowId: (row: T) => string) {
  const changed = shallowRef<ReadonlySet<string>>(new Set());
  // A row's JSON text is made only when a row of the same id follows it, once
  // per row object: the rows of a new page (new ids) need none. Rows are
  // never changed in place, so the text made later is the text it had.
  const texts = new WeakMap<object, string>();
  const textOf = (row: T): string => {
    if (typeof row !== 'object' || row === null) return JSON.stringify(row);
    let text = texts.get(row);
    if (text === undefined) {
      text = JSON.stringify(row);
      texts.set(row, text);
    }
    return text;
  };
  let timer: ReturnType<typeof setTimeout> | null = null;

  function byId(list: readonly T[]) {
    const next = new Map<string, T>();
    for (const row of list) {
      const id = rowId(row);
      if (id) next.set(id, row);
    }
    return next;
  }

  let shown = byId(rows.value);
  watch(rows, (list) => {
    const next = byId(list);
    const diff = new Set<string>();
    for (const [id, row] of next) {
      const before = shown.get(id);
      if (before === undefined || (before !== row && textOf(before) !== textOf(row))) diff.add(id);
    }
    shown = next;
    if (diff.size === 0) return;
    changed.value = diff;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      changed.value = new Set();
    }, CHANGED_HIGHLIGHT_MS);
  });
  if (getCurrentScope()) onScopeDispose(() => timer && clearTimeout(timer));
  return changed;
}

export function useNewResultsPrompt(pendingArrival: Readonly<Ref<boolean>>, page: Readonly<Ref<number>>, gotoFirst: () => void) {
  return {
    visible: computed(() => pendingArrival.value && page.value > 1),
    gotoFirstPage: () => gotoFirst(),
  };
}
