import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiPath, buildQuery, encodeDataValue } from '@/data/encode';
import {
  clearTaskInFlight,
  hasTasksInFlight,
  markTaskInFlight,
  onInFlightChange,
  resetInFlightForTests,
  resetInFlightRegistry,
  syncInFlightFromRows,
} from '@/data/inFlight';

describe('in-flight registry', () => {
  let reports: boolean[];
  beforeEach(() => {
    vi.useFakeTimers();
    resetInFlightForTests();
    reports = [];
    onInFlightChange((v) => reports.push(v));
  });
  afterEach(() => vi.useRealTimers());

  it('marks, then a row list reading completed leaves nothing and reports false once', () => {
    markTaskInFlight('t1');
    syncInFlightFromRows([{ task_id: 't1', status: 'completed' }]);
    syncInFlightFromRows([{ task_id: 't1', status: 'completed' }]);
    expect(hasTasksInFlight()).toBe(false);
    expect(reports).toEqual([true, false]);
  });

  it.each([
    ['queued', true], ['accepted', true], ['running', true],
    ['completed', false], ['failed', false], ['cancelled', false],
  ])('a row with status %s counts as in flight: %s', (status, inFlight) => {
    markTaskInFlight('t1');
    syncInFlightFromRows([{ task_id: 't1', status }]);
    expect(hasTasksInFlight()).toBe(inFlight);
  });

  it('leaves an entry alone for other statuses and skips rows without the fields', () => {
    markTaskInFlight('t1');
    syncInFlightFromRows([{ task_id: 't1', status: 'paused' }, { task_id: '', status: 'completed' }, { status: 'completed' }, null, 'x']);
    expect(hasTasksInFlight()).toBe(true);
  });

  it('forgets a task 10 minutes after it was last seen, and renews it on a running row', async () => {
    markTaskInFlight('t1');
    await vi.advanceTimersByTimeAsync(500_000);
    syncInFlightFromRows([{ task_id: 't1', status: 'running' }]);
    await vi.advanceTimersByTimeAsync(500_000);
    expect(hasTasksInFlight()).toBe(true);
    await vi.advanceTimersByTimeAsync(100_000);
    expect(hasTasksInFlight()).toBe(false);
    expect(reports).toEqual([true, false]);
  });

  it('ignores empty ids and clears and resets', () => {
    markTaskInFlight('');
    expect(hasTasksInFlight()).toBe(false);
    markTaskInFlight('a');
    markTaskInFlight('b');
    clearTaskInFlight('a');
    expect(hasTasksInFlight()).toBe(true);
    resetInFlightRegistry();
    expect(hasTasksInFlight()).toBe(false);
    expect(reports).toEqual([true, false]);
  });

  it('stops telling a listener that unsubscribed', () => {
    const fn = vi.fn();
    const off = onInFlightChange(fn);
    off();
    markTaskInFlight('t');
    expect(fn).not.toHaveBeenCalled();
  });
});

describe('percent-encoding of values from data', () => {
  it.each([
    ['plain-Value_1.2~', 'plain-Value_1.2~'],
    ['a b', 'a%20b'],
    ['a+b&c=d/e?f#g', 'a%2Bb%26c%3Dd%2Fe%3Ff%23g'],
    ["it's (new)!*", 'it%27s%20%28new%29%21%2A'],
    ['深圳', '%E6%B7%B1%E5%9C%B3'],
    ['100%', '100%25'],
    ['😀', '%F0%9F%98%80'],
  ])('%j → %s', (value, encoded) => expect(encodeDataValue(value)).toBe(encoded));

  it('builds queries and paths that stay inside the characters the backend accepts', () => {
    expect(buildQuery({ q: 'São Paulo', tier: null, page: 2, all: true, x: undefined })).toBe('q=S%C3%A3o%20Paulo&page=2&all=true');
    expect(buildQuery([['a b', '1']])).toBe('a%20b=1');
    const path = apiPath`/api/v1/workspace/leads/${'ACME/../x?y'}/review`;
    expect(path).toBe('/api/v1/workspace/leads/ACME%2F..%2Fx%3Fy/review');
    expect(/^[A-Za-z0-9/=?&%._~-]+$/.test(path)).toBe(true);
  });
});
