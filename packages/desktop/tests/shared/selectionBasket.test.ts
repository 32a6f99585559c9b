import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSelectionBasket } from '@/shared/selectionBasket';

const KEY = 'tirn.leads.selection-basket.v1';

class MemoryStorage implements Storage {
  map = new Map<string, string>();
  failWrites = false;
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('quota');
    this.map.set(key, value);
  }
}

let storage: MemoryStorage;
const stored = () => JSON.parse(storage.getItem(KEY)!) as unknown[];
const ids = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `c${from + i}`);

beforeEach(() => {
  storage = new MemoryStorage();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('reading the stored basket', () => {
  it('takes texts and objects with text ids, skipping empties, repeats and foreign snapshot fields', () => {
    storage.setItem(KEY, JSON.stringify(['a', '', { id: 'b', company_name: 'B', status: 3 }, 'a', { company_name: 'X' }]));
    const basket = createSelectionBasket({ storage });
    expect(basket.ids.value).toEqual(['a', 'b']);
    expect(basket.describe('b')).toEqual({ company_name: 'B' });
    expect(basket.describe('a')).toBeNull();
  });

  it.each([['{broken'], ['{"a":1}'], ['"text"'], ['null']])('reads %s as an empty basket', (text) => {
    storage.setItem(KEY, text);
    expect(createSelectionBasket({ storage }).count.value).toBe(0);
  });

  it('warns on unparsable text and stops at 2,000 ids', () => {
    storage.setItem(KEY, '{broken');
    createSelectionBasket({ storage });
    expect(console.warn).toHaveBeenCalledWith('[useSelectionBasket] 读取本地待发清单失败（降级空篮）:', expect.anything());
    storage.setItem(KEY, JSON.stringify(ids(2100)));
    expect(createSelectionBasket({ storage }).count.value).toBe(2000);
  });

  it('works without storage', () => {
    const basket = createSelectionBasket({ storage: null });
    expect(basket.add(['a'])).toEqual({ added: 1, truncated: false });
  });
});

describe('changing the basket', () => {
  it('appends up to the cap and says it truncated', () => {
    const basket = createSelectionBasket({ storage });
    basket.add(ids(1995));
    expect(basket.add(ids(10, 5000))).toEqual({ added: 5, truncated: true });
    expect(stored()).toHaveLength(2000);
  });

  it('keeps the position of a present id and replaces its snapshot; writes the stored form in field order', () => {
    const basket = createSelectionBasket({ storage });
    basket.add(['a', { id: 'b', meta: { company_name: 'B', status: 'untouched' } }]);
    basket.add([{ id: 'a', meta: { product_line_id: 'pl', company_name: 'A' } }]);
    expect(basket.ids.value).toEqual(['a', 'b']);
    expect(storage.getItem(KEY)).toBe('[{"id":"a","company_name":"A","product_line_id":"pl"},{"id":"b","company_name":"B","status":"untouched"}]');
  });

  it('rewrites on a remove of an absent id, toggles and replaces', () => {
    const basket = createSelectionBasket({ storage });
    basket.add([{ id: 'a', meta: { company_name: 'A' } }]);
    storage.removeItem(KEY);
    basket.remove(['zz']);
    expect(stored()).toEqual([{ id: 'a', company_name: 'A' }]);
    basket.toggle('a');
    basket.toggle('c');
    expect(stored()).toEqual(['c']);
    basket.replace([{ id: 'd', meta: { company_name: 'D' } }, 'c', '']);
    expect(basket.ids.value).toEqual(['d', 'c']);
    expect(basket.describe('c')).toBeNull();
  });

  it('keeps working in memory when storage refuses writes', () => {
    storage.failWrites = true;
    const basket = createSelectionBasket({ storage });
    basket.add(['a']);
    expect(basket.has('a')).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('[useSelectionBasket] 持久化本地待发清单失败（本次仅内存态）:', expect.any(Error));
  });
});
