import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandFailure, installFake, type FakeFramework } from '../../tests/fakeFramework';
import type { ChatApiAuth } from './chatPort';
import {
  groupRecentSessions,
  hitTitle,
  mergeSearchHits,
  NOT_CONNECTED,
  sessionDayLabel,
  useCronJobs,
  useSessionList,
  type SessionSummary,
} from './sessionList';
import { recordingSleep } from './testSupport';

let fake: FakeFramework;
const AUTH: ChatApiAuth = { gatewayUrl: 'http://gw:9119', token: 'tok', mode: 'gated', profile: 'tirn-agent' };
// Local noon of 2025-03-10.
const NOW = new Date(2025, 2, 10, 12, 0, 0);
const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime() / 1000;

beforeEach(() => {
  fake = installFake();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

describe('sessions by day', () => {
  it.each<[string, number | null | undefined, string]>([
    ['no start time', undefined, '未知时间'],
    ['a null start', null, '未知时间'],
    ['a zero start', 0, '未知时间'],
    ['earlier today', at(2025, 3, 10, 0, 1), '今天'],
    ['yesterday at 23:59, under 24 hours ago', at(2025, 3, 9, 23, 59), '昨天'],
    ['yesterday just after midnight', at(2025, 3, 9, 0, 1), '昨天'],
    ['two days ago', at(2025, 3, 8, 23, 0), '2025-03-08'],
    ['another year', at(2024, 12, 31), '2024-12-31'],
  ])('labels %s', (_name, startedAt, label) => {
    expect(sessionDayLabel(startedAt, NOW)).toBe(label);
  });

  it('groups the last 30 days in the order of their first session and keeps the given order', () => {
    const sessions: SessionSummary[] = [
      { id: 'a', title: '今天一', started_at: at(2025, 3, 10, 11) },
      { id: 'b', title: '今天二', started_at: at(2025, 3, 10, 9) },
      { id: 'c', title: '未知', started_at: null },
      { id: 'd', title: '昨天', started_at: at(2025, 3, 9, 23, 59) },
      { id: 'e', title: '今天三', started_at: at(2025, 3, 10, 8) },
      { id: 'f', title: '29 天前', started_at: at(2025, 2, 9, 13) },
      { id: 'g', title: '31 天前', started_at: at(2025, 2, 7) },
      { id: 'h', title: '无时间' },
    ];
    const groups = groupRecentSessions(sessions, NOW).map((g) => [g.label, g.sessions.map((s) => s.id)]);
    expect(groups).toEqual([
      ['今天', ['a', 'b', 'e']],
      ['未知时间', ['c', 'h']],
      ['昨天', ['d']],
      ['2025-02-09', ['f']],
    ]);
  });

  it('titles a hit by its title, else its first snippet line, else as untitled', () => {
    expect(hitTitle({ session_id: 'x', snippet: 's', title: '  标题 ' })).toBe('标题');
    expect(hitTitle({ session_id: 'x', snippet: ' 第一行 \n第二行', title: '  ' })).toBe('第一行');
    expect(hitTitle({ session_id: 'x', snippet: '', title: null })).toBe('未命名会话');
  });

  it('puts loaded matches first, case-insensitively, and lists every session once', () => {
    const loaded: SessionSummary[] = [
      { id: 'a', title: 'CNC Lathe 报价', preview: null },
      { id: 'b', title: null, preview: '询问 cnc 参数' },
      { id: 'c', title: '无关', preview: '其他' },
    ];
    const hits = mergeSearchHits('CNC', loaded, [
      { session_id: 'z', snippet: '远端', title: '远端会话' },
      { session_id: 'a', snippet: '远端也有', title: 'CNC Lathe 报价' },
    ]);
    expect(hits.map((h) => [h.session_id, h.snippet])).toEqual([
      ['a', 'CNC Lathe 报价'],
      ['b', '询问 cnc 参数'],
      ['z', '远端'],
    ]);
  });
});

describe('useSessionList', () => {
  const body = (sessions: unknown[]) => JSON.stringify({ sessions, total: sessions.length });

  it('loads with the connection record and retries once after 500 ms', async () => {
    const answers: unknown[] = [new CommandFailure('GET /api/sessions: 502'), body([{ id: 's1', title: 't' }])];
    fake.onCommand('fetch_sessions', () => {
      const next = answers.shift();
      if (next instanceof CommandFailure) throw next;
      return next;
    });
    const { sleep, waits } = recordingSleep();
    const list = useSessionList({ auth: () => AUTH, sleep });
    await list.fetchSessions();
    expect(waits).toEqual([500]);
    expect(list.sessions.value.map((s) => s.id)).toEqual(['s1']);
    expect(list.error.value).toBeNull();
    expect(fake.callsOf('fetch_sessions')[0]).toEqual({
      gatewayUrl: 'http://gw:9119',
      sessionToken: 'tok',
      mode: 'gated',
      profile: 'tirn-agent',
    });
  });

  it.each<[string, () => unknown, RegExp]>([
    ['two failures', () => { throw new CommandFailure('GET /api/sessions: 401 Unauthorized'); }, /^GET \/api\/sessions: 401 Unauthorized$/],
    ['a body that is not JSON', () => '<html>', /JSON/],
    ['a body of the wrong shape', () => JSON.stringify({ sessions: [{ title: 'x' }], total: 1 }), /^sessions 数据结构不匹配: /],
  ])('fails with %s', async (_name, answer, pattern) => {
    fake.onCommand('fetch_sessions', answer);
    const list = useSessionList({ auth: () => AUTH, sleep: recordingSleep().sleep });
    await list.fetchSessions();
    expect(list.error.value).toMatch(pattern);
    expect(list.loading.value).toBe(false);
  });

  describe('a refused token', () => {
    const REFUSED = 'ostrel /api/sessions?limit=50 failed: HTTP 401 Unauthorized';

    it.each<[string, string | null, string[], number[]]>([
      ['retries at once with the token the local tool holds now', 'new', ['old', 'new'], []],
      ['retries after 500 ms with the same token when none replaced it', null, ['old', 'old'], [500]],
    ])('%s', async (_name, renewed, tokens, expectedWaits) => {
      let auth: ChatApiAuth = { ...AUTH, mode: 'loopback', token: 'old' };
      fake.onCommand('fetch_sessions', (a) => {
        if (a.sessionToken !== 'new') throw new CommandFailure(REFUSED);
        return body([{ id: 's1' }]);
      });
      const { sleep, waits } = recordingSleep();
      const renewAuth = vi.fn(async () => {
        if (renewed === null) return false;
        auth = { ...auth, token: renewed };
        return true;
      });
      const list = useSessionList({ auth: () => auth, renewAuth, sleep });
      await list.fetchSessions();
      expect(fake.callsOf('fetch_sessions').map((c) => c.sessionToken)).toEqual(tokens);
      expect(waits).toEqual(expectedWaits);
      expect(list.error.value).toBe(renewed ? null : REFUSED);
    });

    it('asks for no new token on other failures', async () => {
      fake.onCommand('fetch_sessions', () => {
        throw new CommandFailure('ostrel /api/sessions failed: HTTP 502 Bad Gateway');
      });
      const renewAuth = vi.fn(async () => true);
      await useSessionList({ auth: () => AUTH, renewAuth, sleep: recordingSleep().sleep }).fetchSessions();
      expect(renewAuth).not.toHaveBeenCalled();
    });
  });

  it('needs a connection record', async () => {
    const list = useSessionList({ auth: () => null });
    await list.fetchSessions();
    await list.searchSessions('x');
    expect([list.error.value, list.searchError.value]).toEqual([NOT_CONNECTED, NOT_CONNECTED]);
    expect(fake.calls).toEqual([]);
  });

  it('never lets a slower earlier search answer replace a later one', async () => {
    const pending = new Map<string, (body: string) => void>();
    fake.onCommand('fetch_session_search', (a) => new Promise((r) => pending.set(String(a.q), r)));
    const list = useSessionList({ auth: () => AUTH });
    const first = list.searchSessions('报');
    const second = list.searchSessions(' 报价 ');
    await vi.waitFor(() => expect(pending.size).toBe(2));
    pending.get('报价')!(JSON.stringify({ results: [{ session_id: 'late', snippet: '报价单' }] }));
    await second;
    pending.get('报')!(JSON.stringify({ results: [{ session_id: 'early', snippet: '报' }] }));
    await first;
    expect(list.searchResults.value.map((h) => h.session_id)).toEqual(['late']);
    expect(list.searching.value).toBe(false);
  });

  it('drops an answer that arrives after the search was cleared', async () => {
    let release!: (body: string) => void;
    fake.onCommand('fetch_session_search', () => new Promise((r) => (release = r)));
    const list = useSessionList({ auth: () => AUTH });
    const search = list.searchSessions('报价');
    await vi.waitFor(() => expect(release).toBeDefined());
    await list.searchSessions('   ');
    release(JSON.stringify({ results: [{ session_id: 'x', snippet: 'y' }] }));
    await search;
    expect(list.searchResults.value).toEqual([]);
    expect(list.searching.value).toBe(false);
  });

  it('reports a search result of the wrong shape', async () => {
    fake.onCommand('fetch_session_search', () => JSON.stringify({ results: [{ session_id: 1 }] }));
    const list = useSessionList({ auth: () => AUTH });
    await list.searchSessions('x');
    expect(list.searchError.value).toMatch(/^搜索结果数据结构不匹配: /);
  });
});

describe('useCronJobs', () => {
  it('loads the jobs in loopback mode without a profile', async () => {
    fake.onCommand('fetch_cron_jobs', () =>
      JSON.stringify([{ id: null, name: '每日线索汇总', schedule_display: '每天 08:00', state: 'paused', enabled: false }]),
    );
    const jobs = useCronJobs({ auth: () => ({ ...AUTH, mode: 'loopback' }) });
    await jobs.fetchCronJobs();
    expect(jobs.jobs.value.map((j) => j.name)).toEqual(['每日线索汇总']);
    expect(fake.callsOf('fetch_cron_jobs')).toEqual([{ gatewayUrl: 'http://gw:9119', sessionToken: 'tok', mode: 'loopback' }]);
  });

  it('reports a body of the wrong shape', async () => {
    fake.onCommand('fetch_cron_jobs', () => JSON.stringify({ jobs: [] }));
    const jobs = useCronJobs({ auth: () => AUTH });
    await jobs.fetchCronJobs();
    expect(jobs.error.value).toMatch(/^cron 数据结构不匹配: /);
  });
});
