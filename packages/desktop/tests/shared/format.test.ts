import { afterEach, describe, expect, it } from 'vitest';
import {
  cronJobStatusClass,
  cronRunStatusClass,
  daysAgo,
  formatClockTime,
  formatDateTime,
  formatDaysAgo,
  formatDurationCompact,
  formatDurationSpaced,
  formatMonthDayTime,
  formatRelativeTime,
  parseSourceRecency,
  truncateText,
} from '@/shared/format';

const originalTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = originalTz;
});

const ZONES = ['UTC', 'Asia/Shanghai', 'America/New_York'];

describe('status classes', () => {
  it.each([
    ['ok', 'ok'], ['success', 'ok'], ['error', 'failed'], ['failed', 'failed'],
    ['running', 'unknown'], ['', 'unknown'], [null, 'unknown'],
  ])('job status %s is %s', (s, c) => expect(cronJobStatusClass(s)).toBe(c));

  it.each([
    ['completed', 'ok'], ['failed', 'failed'], ['running', 'running'], ['claimed', 'running'],
    ['ok', 'unknown'], [undefined, 'unknown'],
  ])('run status %s is %s', (s, c) => expect(cronRunStatusClass(s)).toBe(c));
});

describe('local-time formatting in several zones', () => {
  // 2026-03-07 01:05:02 UTC
  const ms = Date.UTC(2026, 2, 7, 1, 5, 2);
  it.each([
    ['UTC', '03-07 01:05', '2026-03-07 01:05:02', '01:05:02'],
    ['Asia/Shanghai', '03-07 09:05', '2026-03-07 09:05:02', '09:05:02'],
    ['America/New_York', '03-06 20:05', '2026-03-06 20:05:02', '20:05:02'],
  ])('%s', (tz, monthDay, dateTime, clock) => {
    process.env.TZ = tz;
    expect(formatMonthDayTime(ms)).toBe(monthDay);
    expect(formatDateTime(new Date(ms).toISOString())).toBe(dateTime);
    expect(formatClockTime(ms)).toBe(clock);
  });

  it.each([['not a date'], ['']])('formatDateTime returns %j unchanged', (t) => {
    expect(formatDateTime(t)).toBe(t);
  });

  it.each([[NaN], [Infinity], [-Infinity]])('formatClockTime of %s is the dash', (n) => {
    expect(formatClockTime(n)).toBe('—');
  });
});

describe('formatRelativeTime', () => {
  const now = new Date('2026-03-07T12:00:00Z');
  const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
  it.each([
    [ago(-5000), '刚刚'],
    [ago(999), '刚刚'],
    [ago(1000), '1 秒前'],
    [ago(59_900), '59 秒前'],
    [ago(60_000), '1 分钟前'],
    [ago(3_599_999), '59 分钟前'],
    [ago(3_600_000), '1 小时前'],
    [ago(23 * 3_600_000 + 59 * 60_000), '23 小时前'],
  ])('%s gives %s', (t, expected) => expect(formatRelativeTime(t, now)).toBe(expected));

  it('falls back to month-day-time after 24 hours, in local time', () => {
    process.env.TZ = 'Asia/Shanghai';
    expect(formatRelativeTime(ago(25 * 3_600_000), now)).toBe('03-06 19:00');
  });

  it('returns an unparsable time unchanged', () => {
    expect(formatRelativeTime('yesterday-ish', now)).toBe('yesterday-ish');
  });
});

describe('truncateText', () => {
  it.each([
    ['a'.repeat(40), undefined, 'a'.repeat(40)],
    ['a'.repeat(41), undefined, `${'a'.repeat(40)}…`],
    ['线索明细很长', 3, '线索明…'],
    ['😀😀😀', 2, '😀😀…'],
    ['', 5, ''],
  ])('%j max %s', (t, max, expected) => expect(truncateText(t, max)).toBe(expected));
});

describe('durations', () => {
  const at = (s: number) => new Date(Date.UTC(2026, 0, 1) + s * 1000).toISOString();
  it.each([
    [at(0), at(0), '0s', '0s'],
    [at(0), at(59), '59s', '59s'],
    [at(0), at(65), '1m05s', '1m 05s'],
    [at(0), at(3599), '59m59s', '59m 59s'],
    [at(0), at(3725), '1h02m', '1h 02m'],
    [at(0), at(7380), '2h03m', '2h 03m'],
    [at(10), at(0), '—', '—'],
    ['', at(0), '—', '—'],
    [at(0), 'later', '—', '—'],
    [null, null, '—', '—'],
  ])('%s → %s', (a, b, compact, spaced) => {
    expect(formatDurationCompact(a, b)).toBe(compact);
    expect(formatDurationSpaced(a, b)).toBe(spaced);
  });
});

describe('days ago', () => {
  const now = new Date('2026-03-07T12:00:00Z');
  it.each([
    ['2026-03-07T11:00:00Z', 0, '今天'],
    ['2026-03-08T11:00:00Z', 0, '今天'],
    ['2026-03-06T11:00:00Z', 1, '昨天'],
    ['2026-03-06T12:00:01Z', 0, '今天'],
    ['2026-02-25T12:00:00Z', 10, '10 天前'],
    [null, null, null],
    ['', null, null],
    ['garbage', null, null],
  ])('%s', (t, n, text) => {
    expect(daysAgo(t, now)).toBe(n);
    expect(formatDaysAgo(t, now)).toBe(text);
  });
});

describe('parseSourceRecency', () => {
  it.each(ZONES)('bare years and year-months are local dates (%s)', (tz) => {
    process.env.TZ = tz;
    const now = new Date(2026, 5, 1);
    const jan2023 = new Date(2023, 0, 1);
    const within = new Date(jan2023.getTime() + 1095 * 86_400_000);
    const beyond = new Date(within.getTime() + 1);
    expect(parseSourceRecency('2023', within)).toEqual({ display: '2023', visible: true, daysAgo: 1095 });
    expect(parseSourceRecency('2023', beyond).visible).toBe(false);
    expect(parseSourceRecency('2026-05', now).daysAgo).toBe(31);
    expect(parseSourceRecency('2026-05-31', now)).toEqual({ display: '2026-05-31', visible: true, daysAgo: 1 });
  });

  const now = new Date('2026-03-07T12:00:00Z');
  it.each([
    [null, { display: '', visible: true, daysAgo: null }],
    ['', { display: '', visible: true, daysAgo: null }],
    ['3 years ago', { display: '3 years ago', visible: true, daysAgo: 1095 }],
    ['4 years ago', { display: '4 years ago', visible: false, daysAgo: 1460 }],
    ['Posted 2 Weeks ago', { display: 'Posted 2 Weeks ago', visible: true, daysAgo: 14 }],
    ['1day ago', { display: '1day ago', visible: true, daysAgo: 1 }],
    ['6 months  ago', { display: '6 months  ago', visible: true, daysAgo: 180 }],
    [' Last Month ', { display: ' Last Month ', visible: true, daysAgo: 30 }],
    ['recently', { display: 'recently', visible: true, daysAgo: 14 }],
    ['a few days ago', { display: 'a few days ago', visible: true, daysAgo: 3 }],
    ['sometime soon', { display: 'sometime soon', visible: true, daysAgo: null }],
  ])('%j', (text, expected) => expect(parseSourceRecency(text, now)).toEqual(expected));

  it.each(ZONES)('month-name dates show year-month or year-month-day (%s)', (tz) => {
    process.env.TZ = tz;
    expect(parseSourceRecency('March 2024', now).display).toBe('2024-03');
    expect(parseSourceRecency('March 7, 2024', now).display).toBe('2024-03-07');
    expect(parseSourceRecency('7th Sept 2024', now).display).toBe('2024-09-07');
    expect(parseSourceRecency('Dec 2019', now).visible).toBe(false);
  });

  it.each(ZONES)('a date at midnight UTC is read in UTC, others in local time (%s)', (tz) => {
    process.env.TZ = tz;
    expect(parseSourceRecency('2024-03-07T00:00:00Z', now).display).toBe('2024-03-07');
    const local = parseSourceRecency('2024-03-07T23:30:00Z', now).display;
    expect(local).toBe(tz === 'Asia/Shanghai' ? '2024-03-08' : '2024-03-07');
  });
});
