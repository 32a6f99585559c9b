// The page-wide selection basket: up to 2,000 company ids with a small
// snapshot each, kept in local storage; plus the select-all and ignore
// requests that its users share.

import { computed, readonly, shallowRef } from 'vue';
import { useDataService } from '@/data/dataService';
import { parseShape, SelectAllShape, type LeadRow, type SelectAll } from '@/data/shapes';
import { leadsQuery, type IgnoreReason, type LeadsFilters } from './leadsData';

const TAG = '[useSelectionBasket]';
export const BASKET_STORAGE_KEY = 'tirn.leads.selection-basket.v1';
export const BASKET_CAP = 2000;
const META_FIELDS = ['company_name', 'status', 'product', 'task_id', 'product_line_id'] as const;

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

/** The snapshot the leads view keeps of a row. */
export function basketMetaOfRow(row: Pick<LeadRow, 'company_name' | 'status' | 'product' | 'task_id' | 'product_line_id'>): BasketMeta {
  const meta: BasketMeta = { company_name: row.company_name };
  if (row.status) meta.status = row.status;
  if (row.product) meta.product = row.product;
  if (row.task_id) meta.task_id = row.task_id;
  if (row.product_line_id) meta.product_line_id = row.product_line_id;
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

export type SelectAllRow = SelectAll['rows'][number];

export async function selectAllLeads(
  filters: LeadsFilters,
  cap = BASKET_CAP,
): Promise<{ ids: string[]; rows: SelectAllRow[]; total: number; truncated: boolean }> {
  const limit = Math.max(1, Math.floor(cap));
  const query = leadsQuery(filters);
  const path = `/api/v1/workspace/leads/select-all${query ? `?${query}` : ''}`;
  const body = parseShape('select-all', SelectAllShape, await useDataService().getData(path));
  const ids = body.company_ids.slice(0, limit);
  return { ids, rows: body.rows.slice(0, limit), total: body.total, truncated: body.total > ids.length };
}

export interface BasketTarget {
  company_id: string;
  company_name: string;
  row?: LeadRow;
}

export function resolveBasketTargets(
  b: Pick<SelectionBasket, 'ids' | 'describe'>,
  pageRows: readonly LeadRow[],
): { targets: BasketTarget[]; unresolvableIds: string[] } {
  const byId = new Map(pageRows.map((r) => [r.company_id, r]));
  const targets: BasketTarget[] = [];
  const unresolvableIds: string[] = [];
  for (const id of b.ids.value) {
    const row = byId.get(id);
    const name = row ? row.company_name : b.describe(id)?.company_name;
    if (!name) {
      unresolvableIds.push(id);
      continue;
    }
    targets.push(row ? { company_id: id, company_name: name, row } : { company_id: id, company_name: name });
  }
  return { targets, unresolvableIds };
}

export const unresolvableNote = (n: number) => `${n} 条待发清单条目缺少公司名快照，已跳过（重新勾选该行后可再试）`;

export type ActionResult = { ok: true } | { ok: false; error: string };

export function failureText(error: unknown): string {
  if (error && typeof error === 'object' && 'detail' in error && typeof error.detail === 'string' && error.detail) return error.detail;
  return error instanceof Error ? error.message : String(error);
}

async function post(path: string, body: unknown): Promise<ActionResult> {
  try {
    await useDataService().postData(path, body);
    return { ok: true };
  } catch (error) {
    return { ok: false, error: failureText(error) };
  }
}

export const leadIgnoreActions = {
  ignore: (input: { company_id: string; reason: IgnoreReason }) =>
    post('/api/v1/leads/ignore', { company_id: input.company_id, reason: input.reason }),
  recover: (input: { company_id: string }) => post('/api/v1/leads/ignore-recover', { company_id: input.company_id }),
};
