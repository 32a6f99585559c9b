// The page-wide selection basket: up to 2,000 company ids with a small
// snapshot each, kept in local storage. The leads view fills it; the
// enrolment wizard empties it once the leads are enrolled.

import { computed, readonly, shallowRef } from 'vue';

const TAG = '[useSelectionBasket]';
export const BASKET_STORAGE_KEY = 'tirn.leads.selection-basket.v1';
export const BASKET_CAP = 2000;
// `has_email` is "false" for a lead known to have no address (stored as text like the others).
const META_FIELDS = ['company_name', 'status', 'product', 'task_id', 'product_line_id', 'has_email'] as const;

export type BasketMeta = Partial<Record<(typeof META_FIELDS)[number], string>>;
export type BasketItem = string | { id: string; meta?: BasketMeta };

export interface BasketOptions {
  key?: string;
  storage?: Storage | null;
}

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function metaOf(source: Record<string, unknown>): BasketMeta {
  const meta: BasketMeta = {};
  for (const field of META_FIELDS) {
    const value = source[field];
    if (typeof value === 'string') meta[field] = value;
  }
  return meta;
}

function readStored(storage: Storage | null, key: string): { ids: string[]; meta: Map<string, BasketMeta> } {
  const ids: string[] = [];
  const meta = new Map<string, BasketMeta>();
  if (!storage) return { ids, meta };
  try {
    const text = storage.getItem(key);
    if (text === null) return { ids, meta };
    const parsed: unknown = JSON.parse(text);
    if (!Array.isArray(parsed)) return { ids, meta };
    const seen = new Set<string>();
    for (const element of parsed) {
      if (ids.length >= BASKET_CAP) break;
      let id: string;
      let snapshot: BasketMeta | null = null;
      if (typeof element === 'string') {
        id = element;
      } else if (typeof element === 'object' && element !== null && typeof (element as { id?: unknown }).id === 'string') {
        id = (element as { id: string }).id;
        snapshot = metaOf(element as Record<string, unknown>);
      } else {
        continue;
      }
      if (id === '' || seen.has(id)) continue;
      seen.add(id);
      ids.push(id);
      if (snapshot) meta.set(id, snapshot);
    }
  } catch (error) {
    console.warn(`${TAG} 读取本地待发清单失败（降级空篮）:`, error);
    return { ids: [], meta: new Map() };
  }
  return { ids, meta };
}

export function createSelectionBasket(options: BasketOptions = {}) {
  const key = options.key ?? BASKET_STORAGE_KEY;
  const storage = options.storage === undefined ? pageStorage() : options.storage;
  const initial = readStored(storage, key);
  const ids = shallowRef<readonly string[]>(initial.ids);
  const meta = shallowRef<ReadonlyMap<string, BasketMeta>>(initial.meta);

  function write() {
    if (!storage) return;
    const out = ids.value.map((id) => {
      const m = meta.value.get(id);
      if (!m) return id;
      const element: Record<string, string> = { id };
      for (const field of META_FIELDS) if (m[field] !== undefined) element[field] = m[field]!;
      return element;
    });
    try {
      storage.setItem(key, JSON.stringify(out));
    } catch (error) {
      console.warn(`${TAG} 持久化本地待发清单失败（本次仅内存态）:`, error);
    }
  }

  function addInto(list: string[], map: Map<string, BasketMeta>, items: readonly BasketItem[]) {
    const present = new Set(list);
    let added = 0;
    let truncated = false;
    for (const item of items) {
      const id = typeof item === 'string' ? item : item?.id;
      if (typeof id !== 'string' || id === '') continue;
      const given = typeof item === 'string' ? undefined : item.meta;
      if (!present.has(id)) {
        if (list.length >= BASKET_CAP) {
          truncated = true;
          break;
        }
        list.push(id);
        present.add(id);
        added += 1;
      }
      if (given) map.set(id, metaOf(given as Record<string, unknown>));
    }
    return { added, truncated };
  }

  function add(items: readonly BasketItem[]): { added: number; truncated: boolean } {
    const list = [...ids.value];
    const map = new Map(meta.value);
    const result = addInto(list, map, items);
    ids.value = list;
    meta.value = map;
    write();
    return result;
  }

  function remove(drop: readonly string[]) {
    const gone = new Set(drop);
    ids.value = ids.value.filter((id) => !gone.has(id));
    const map = new Map(meta.value);
    for (const id of gone) map.delete(id);
    meta.value = map;
    write();
  }

  function replace(items: readonly BasketItem[]) {
    const list: string[] = [];
    const map = new Map<string, BasketMeta>();
    addInto(list, map, items);
    ids.value = list;
    meta.value = map;
    write();
  }

  const idSet = computed(() => new Set(ids.value));

  return {
    ids: readonly(ids),
    idSet,
    count: computed(() => ids.value.length),
    cap: BASKET_CAP,
    has: (id: string) => idSet.value.has(id),
    describe: (id: string): BasketMeta | null => meta.value.get(id) ?? null,
    add,
    remove,
    toggle(id: string) {
      if (idSet.value.has(id)) remove([id]);
      else add([id]);
    },
    clear: () => replace([]),
    replace,
  };
}

export type SelectionBasket = ReturnType<typeof createSelectionBasket>;

let basket: SelectionBasket | null = null;

/** The page's one basket, created on first use. */
export function useSelectionBasket(options: BasketOptions = {}): SelectionBasket {
  if (!basket) basket = createSelectionBasket(options);
  return basket;
}

export function resetSelectionBasketForTests(): void {
  basket = null;
}
