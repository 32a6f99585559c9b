// Times, durations, run states and long texts as the views show them.
// All local time unless stated; `now` defaults to the current time.

const DASH = '—';
const DAY_MS = 86_400_000;
const RECENCY_WINDOW_DAYS = 1095;

const pad2 = (n: number) => String(n).padStart(2, '0');

function parseTime(text: string | null | undefined): number | null {
  if (text === null || text === undefined || text === '') return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

export type CronStatusClass = 'ok' | 'failed' | 'unknown';

export function cronJobStatusClass(status: string | null | undefined): CronStatusClass {
  if (status === 'ok' || status === 'success') return 'ok';
  if (status === 'error' || status === 'failed') return 'failed';
  return 'unknown';
}

export function cronRunStatusClass(status: string | null | undefined): CronStatusClass | 'running' {
  if (status === 'completed') return 'ok';
  if (status === 'failed') return 'failed';
  if (status === 'running' || status === 'claimed') return 'running';
  return 'unknown';
}

export function formatMonthDayTime(ms: number): string {
  const d = new Date(ms);
  return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function formatRelativeTime(time: string, now: Date = new Date()): string {
  const t = parseTime(time);
  if (t === null) return time;
  const d = now.getTime() - t;
  if (d < 1000) return '刚刚';
  if (d < 60_000) return `${Math.floor(d / 1000)} 秒前`;
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} 分钟前`;
  if (d < DAY_MS) return `${Math.floor(d / 3_600_000)} 小时前`;
  return formatMonthDayTime(t);
}

/** Counts characters as code points, so a cut never splits a surrogate pair. */
export function truncateText(text: string, max = 40): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : `${chars.slice(0, max).join('')}…`;
}

function durationSeconds(start: string | null | undefined, end: string | null | undefined): number | null {
  const a = parseTime(start);
  const b = parseTime(end);
  if (a === null || b === null || b < a) return null;
  return Math.floor((b - a) / 1000);
}

function formatDuration(start: string | null | undefined, end: string | null | undefined, gap: string): string {
  const s = durationSeconds(start, end);
  if (s === null) return DASH;
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m${gap}${pad2(s % 60)}s`;
  return `${Math.floor(s / 3600)}h${gap}${pad2(Math.floor((s % 3600) / 60))}m`;
}

export function formatDurationCompact(start: string | null | undefined, end: string | null | undefined): string {
  return formatDuration(start, end, '');
}

export function formatDurationSpaced(start: string | null | undefined, end: string | null | undefined): string {
  return formatDuration(start, end, ' ');
}

export function formatDateTime(time: string): string {
  const t = parseTime(time);
  if (t === null) return time;
  const d = new Date(t);
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

export function formatClockTime(ms: number): string {
  if (!Number.isFinite(ms)) return DASH;
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

export function daysAgo(time: string | null | undefined, now: Date = new Date()): number | null {
  const t = parseTime(time);
  if (t === null) return null;
  return Math.max(0, Math.floor((now.getTime() - t) / DAY_MS));
}

export function formatDaysAgo(time: string | null | undefined, now: Date = new Date()): string | null {
  const n = daysAgo(time, now);
  if (n === null) return null;
  if (n === 0) return '今天';
  if (n === 1) return '昨天';
  return `${n} 天前`;
}

export interface SourceRecency {
  display: string;
  visible: boolean;
  daysAgo: number | null;
}

const UNIT_DAYS: Record<string, number> = { day: 1, week: 7, month: 30, year: 365 };

const RECENCY_WORDS: Record<string, number> = {
  yesterday: 1,
  today: 0,
  'last week': 7,
  'last month': 30,
  'last year': 365,
  recently: 14,
  recent: 14,
  'this week': 3,
  'this month': 14,
  'a few days ago': 3,
  'a week ago': 7,
  'a month ago': 30,
};

const MONTHS = [
  'january', 'february', 'march', 'april', 'may', 'june',
  'july', 'august', 'september', 'october', 'november', 'december',
];

/** A month name or its abbreviation of at least three letters ("Mar", "Sept", "March"). */
function monthIndex(token: string): number | null {
  if (token.length < 3) return null;
  const index = MONTHS.findIndex((name) => name.startsWith(token));
  return index < 0 ? null : index;
}

/**
 * English month-name dates ("March 7, 2026", "7th Mar 2026", "Sept 2025"),
 * read the same way in every engine; a missing day is the 1st, local time.
 */
function parseMonthNameDate(text: string): number | null {
  const tokens = text.toLowerCase().match(/[a-z]+|\d+/g);
  if (!tokens) return null;
  let month: number | null = null;
  let year: number | null = null;
  let day: number | null = null;
  for (const token of tokens) {
    if (/^\d+$/.test(token)) {
      if (token.length === 4 && year === null) year = Number(token);
      else if (token.length <= 2 && day === null) day = Number(token);
      else return null;
    } else if (month === null && monthIndex(token) !== null) {
      month = monthIndex(token);
    } else if (!/^(st|nd|rd|th|of)$/.test(token)) {
      return null;
    }
  }
  if (month === null || year === null) return null;
  const d = day ?? 1;
  if (d < 1 || d > 31) return null;
  const date = new Date(year, month, d);
  return date.getMonth() === month ? date.getTime() : null;
}

function dateFields(t: number): { y: number; m: number; d: number } {
  const date = new Date(t);
  // A date-only text that an engine read as midnight UTC is shown in UTC, or it would slip a day west of Greenwich.
  if (date.getUTCHours() === 0 && date.getUTCMinutes() === 0 && date.getUTCSeconds() === 0 && date.getUTCMilliseconds() === 0) {
    return { y: date.getUTCFullYear(), m: date.getUTCMonth() + 1, d: date.getUTCDate() };
  }
  return { y: date.getFullYear(), m: date.getMonth() + 1, d: date.getDate() };
}

export function parseSourceRecency(text: string | null | undefined, now: Date = new Date()): SourceRecency {
  if (text === null || text === undefined || text === '') return { display: '', visible: true, daysAgo: null };
  const within = (days: number) => days <= RECENCY_WINDOW_DAYS;

  const ymd = /^(\d{4})(?:-(\d{2})(?:-(\d{2}))?)?$/.exec(text);
  if (ymd) {
    const date = new Date(Number(ymd[1]), ymd[2] ? Number(ymd[2]) - 1 : 0, ymd[3] ? Number(ymd[3]) : 1);
    const days = (now.getTime() - date.getTime()) / DAY_MS;
    return { display: text, visible: within(days), daysAgo: days };
  }

  const ago = /(\d+(?:\.\d+)?)\s*(day|week|month|year)s?\s*ago/i.exec(text);
  if (ago) {
    const days = Number(ago[1]) * UNIT_DAYS[ago[2]!.toLowerCase()]!;
    return { display: text, visible: within(days), daysAgo: days };
  }

  const word = RECENCY_WORDS[text.trim().toLowerCase()];
  if (word !== undefined) return { display: text, visible: true, daysAgo: word };

  const t = parseMonthNameDate(text) ?? parseTime(text);
  if (t === null) return { display: text, visible: true, daysAgo: null };
  const { y, m, d } = dateFields(t);
  const withDay = /\b\d{1,2}(?:st|nd|rd|th)?\b/i.test(text);
  const days = (now.getTime() - t) / DAY_MS;
  return {
    display: withDay ? `${y}-${pad2(m)}-${pad2(d)}` : `${y}-${pad2(m)}`,
    visible: within(days),
    daysAgo: days,
  };
}
