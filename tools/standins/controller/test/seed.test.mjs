// The seeded sessions fall on the calendar days their names promise (today,
// yesterday) at any hour of the start, in the machine's own time zone.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { buildSeed } from '../lib/seed.mjs';

const dayOf = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
};

describe('seeded sessions', () => {
  const starts = [
    [0, 0, 30],
    [0, 20, 0],
    [4, 59, 0],
    [12, 0, 0],
    [23, 59, 30],
  ];
  for (const [h, m, s] of starts) {
    it(`started at ${h}:${String(m).padStart(2, '0')}: two sessions today, two yesterday, newest first`, () => {
      const now = new Date(2026, 11, 16, h, m, s).getTime();
      const sessions = buildSeed('demo', now).sessions;
      const started = (id) => sessions.find((x) => x.id === id).started_at * 1000;
      const today = dayOf(now);
      const yesterday = dayOf(new Date(2026, 11, 15, 12).getTime());
      for (const id of ['sess-0615-a', 'sess-0615-b']) {
        assert.equal(dayOf(started(id)), today, id);
        assert.ok(started(id) <= now, id);
      }
      for (const id of ['sess-0614-a', 'sess-0614-b']) assert.equal(dayOf(started(id)), yesterday, id);
      assert.ok(started('sess-0615-a') >= started('sess-0615-b'));
      assert.ok(started('sess-0614-a') > started('sess-0614-b'));
    });
  }
});
