// A short-lived cache of data-view pages: fresh for 30 s, at most 100 pages,
// never serving an entry that was marked stale.

import type { EmbedPayload } from '@/bindings/records';

export const VIEW_CACHE_FRESH_MS = 30_000;
export const VIEW_CACHE_MAX = 100;

interface Entry {
  payload: EmbedPayload;
  at: number;
  stale: boolean;
}

export interface ViewCache {
  getFresh(query: string, now: number): { payload: EmbedPayload } | null;
  put(query: string, payload: EmbedPayload, stale: boolean, at: number): void;
  invalidate(query?: string): void;
  markAllStale(): void;
  size(): number;
}

export function createViewCache(viewType: string): ViewCache {
  const entries = new Map<string, Entry>();
  const keyOf = (query: string) => `${viewType}|${query}`;
  return {
    getFresh(query, now) {
      const key = keyOf(query);
      const entry = entries.get(key);
      if (!entry) return null;
      if (entry.stale || now - entry.at > VIEW_CACHE_FRESH_MS) {
        entries.delete(key);
        return null;
      }
      return { payload: entry.payload };
    },
    put(query, payload, stale, at) {
      const key = keyOf(query);
      if (!entries.has(key) && entries.size >= VIEW_CACHE_MAX) {
        let oldest: string | null = null;
        let oldestAt = Infinity;
        for (const [k, e] of entries) {
          if (e.at < oldestAt) {
            oldestAt = e.at;
            oldest = k;
          }
        }
        if (oldest !== null) entries.delete(oldest);
      }
      entries.set(key, { payload, at, stale: stale || payload.stale === true });
    },
    invalidate(query) {
      if (query === undefined) entries.clear();
      else entries.delete(keyOf(query));
    },
    markAllStale() {
      for (const entry of entries.values()) entry.stale = true;
    },
    size: () => entries.size,
  };
}
