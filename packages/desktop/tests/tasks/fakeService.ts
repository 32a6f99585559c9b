// A data service in memory for the task followers: each path answers with a
// queue of scripted replies (the last one repeats); every call is recorded.

import { DataViewError } from '@/data/dataService';

export type Reply = unknown | DataViewError | (() => unknown);

export const notFound = (detail = 'task not found') => new DataViewError('not-found', false, detail);
export const unreachable = (detail = 'connection refused') => new DataViewError('unreachable', true, detail);

export class FakeService {
  readonly calls: { method: 'GET' | 'POST'; path: string; body?: unknown; at: number }[] = [];
  private readonly replies = new Map<string, Reply[]>();
  /** Paths whose calls wait until `release` is called. */
  private readonly held = new Map<string, (() => void)[]>();

  on(path: string, ...replies: Reply[]): this {
    this.replies.set(path, replies);
    return this;
  }

  hold(path: string): this {
    this.held.set(path, []);
    return this;
  }

  release(path: string): void {
    const waiting = this.held.get(path) ?? [];
    this.held.delete(path);
    for (const go of waiting) go();
  }

  private async answer(method: 'GET' | 'POST', path: string, body?: unknown): Promise<unknown> {
    this.calls.push({ method, path, body, at: Date.now() });
    const waiting = this.held.get(path);
    if (waiting) await new Promise<void>((resolve) => waiting.push(resolve));
    const queue = this.replies.get(path);
    if (!queue || queue.length === 0) throw new DataViewError('not-found', false, `no reply for ${path}`);
    const next = queue.length > 1 ? queue.shift() : queue[0];
    const value = typeof next === 'function' ? (next as () => unknown)() : next;
    if (value instanceof Error) throw value;
    return structuredClone(value);
  }

  getData = (path: string) => this.answer('GET', path);
  postData = (path: string, body: unknown) => this.answer('POST', path, body);

  paths(method?: 'GET' | 'POST'): string[] {
    return this.calls.filter((c) => !method || c.method === method).map((c) => c.path);
  }
}

export function reportRow(fields: Record<string, unknown> = {}) {
  return {
    company_id: 'c-1',
    company_name: 'Acme Pumps',
    country: 'DE',
    risk_tier: 'low',
    overall_rating: 80,
    veto_reason: null,
    name_set: null,
    name_change_status: null,
    data_confidence: 'adequate',
    needs_manual_review: 0,
    risk_factors: null,
    summary_stats: null,
    report_md: null,
    report_json: null,
    depth: 'standard',
    created_at: '2026-03-01T08:00:00Z',
    ...fields,
  };
}

export const statusRecord = (status: string, fields: Record<string, unknown> = {}) => ({
  task_id: 'p-1',
  status,
  queue_position: null,
  error_message: null,
  error_step: null,
  ...fields,
});
