import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import LeadsQuadrant from '@/leads/components/LeadsQuadrant.vue';
import {
  bandJitter,
  CHECK_CHUNK,
  chartScale,
  fetchQuadrant,
  fnv1a,
  layoutQuadrant,
  markPaths,
  planQuadrant,
  oneDecimal,
  overlapBadges,
  clusterTooltipEntries,
  clusterTooltipLines,
  quadrantRegions,
  regionOf,
  tooltipPosition,
  xOf,
  yOf,
  type QuadrantCompany,
  type QuadrantSnapshot,
} from '@/leads/quadrant';
import { CommandFailure, type FakeFramework } from '../fakeFramework';
import { installLeadsFake } from './harness';

const T = { x: 60, y: 50 };
const company = (id: string, score: number | null, safety?: number | null, tier: string | null = null): QuadrantCompany => ({
  company_id: id,
  name: `N${id}`,
  composite_score: score,
  profiling: safety === undefined ? null : { overall_score: safety, risk_tier: tier },
});
const snap = (companies: QuadrantCompany[], threshold = T): QuadrantSnapshot => ({ companies, threshold, generated_at: 'g' });

describe('quadrant placement', () => {
  it.each([
    [55, 40, 'defer'],
    [60, 50, 'priority'],
    [60, 49.9, 'caution'],
    [59.9, 50, 'observe'],
  ])('score %d and safety %d fall in %s', (x, y, region) => expect(regionOf(x, y, T)).toBe(region));

  it('maps scores onto the plot scale, clamped, a non-number as 0', () => {
    expect([xOf(130), xOf(0), xOf(50), xOf(Number.NaN)]).toEqual([693.5, 126.5, 410, 126.5]);
    expect([yOf(-3), yOf(100)]).toEqual([350.5, 25.5]);
  });

  it('places a check without safety at 0 and labels companies with and without checks', () => {
    const { points, profiled, unprofiled, withoutCheck } = layoutQuadrant(
      snap([company('a', 70, null, 'high'), company('b', 45.25), company('c', null, 80, 'odd')]),
    );
    expect(points[0]).toMatchObject({ group: 'main', cy: 350.5, region: 'caution', ariaLabel: 'Na，拓客分 70，背调安全分 —，高风险' });
    expect(points[0]!.tooltip).toBe('Na · 拓客分 70 · 背调安全分 — · 高风险');
    expect(points[1]).toMatchObject({ group: 'band', ariaLabel: 'Nb，拓客分 45.3，未背调', tooltip: 'Nb · 拓客分 45.3 · 未背调' });
    expect(points[2]).toMatchObject({ group: 'unscored', cx: 168, cy: 437, ariaLabel: 'Nc，拓客分 —，背调安全分 80，odd' });
    expect([profiled, unprofiled, withoutCheck]).toEqual([2, 1, 1]);
  });

  it('places the first 90 unscored companies in two rows of 45 by id, counting all', () => {
    const many = Array.from({ length: 100 }, (_, i) => company(`u${String(99 - i).padStart(3, '0')}`, null));
    const layout = layoutQuadrant(snap(many));
    const unscored = layout.points.filter((p) => p.group === 'unscored');
    expect([unscored.length, layout.unscored]).toEqual([90, 100]);
    expect(unscored[0]).toMatchObject({ companyId: 'u000', cx: 168, cy: 437 });
    expect(unscored[45]).toMatchObject({ companyId: 'u045', cx: 168, cy: 455 });
    expect(unscored[89]).toMatchObject({ cx: 168 + 12 * 44, cy: 455 });
  });

  it('jitters deterministically with FNV-1a within the band', () => {
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('')).toBe(2166136261);
    const j = bandJitter('c-1001');
    expect(bandJitter('c-1001')).toEqual(j);
    expect(Math.abs(j.dx)).toBeLessThanOrEqual(5);
    expect(Math.abs(j.dy)).toBeLessThanOrEqual(17);
    const r = fnv1a('c-1001#x') / 4294967295;
    expect(j.dx).toBeCloseTo((2 * r - 1) * 5, 12);
  });

  it('names every company of a cluster in the hover text, the hovered one first, and counts beyond six', () => {
    const { points } = layoutQuadrant(snap([company('a', 50, 50, 'low'), company('b', 50.7, 50), company('c', 90, 90), company('d', 50.2)]));
    expect(clusterTooltipLines(points[1]!, points)).toEqual(['Nb · 拓客分 50.7 · 背调安全分 50', 'Na · 拓客分 50 · 背调安全分 50 · 低风险']);
    expect(clusterTooltipLines(points[2]!, points)).toEqual(['Nc · 拓客分 90 · 背调安全分 90']);
    expect(clusterTooltipLines(points[3]!, points)).toEqual(['Nd · 拓客分 50.2 · 未背调']);
    const crowd = layoutQuadrant(snap(Array.from({ length: 9 }, (_, i) => company(`k${i}`, 70, 70)))).points;
    const lines = clusterTooltipLines(crowd[0]!, crowd);
    expect([lines.length, lines[0], lines.at(-1)]).toEqual([7, 'Nk0 · 拓客分 70 · 背调安全分 70', '另有 3 家——点所在象限，在列表中逐一查看']);
    // Every named line carries its own company, so that it can open that lead.
    expect(clusterTooltipEntries(crowd[0]!, crowd).map((e) => e.point?.companyId ?? null)).toEqual(['k0', 'k1', 'k2', 'k3', 'k4', 'k5', null]);
  });

  it('gives two close companies one badge of 2 and a single company none', () => {
    const layout = layoutQuadrant(snap([company('a', 50, 50), company('b', 50.7, 50), company('c', 90, 90)]));
    const badges = overlapBadges(layout.points);
    expect(badges).toHaveLength(1);
    expect(badges[0]!.count).toBe(2);
    expect(badges[0]!.x).toBeCloseTo((410 + xOf(50.7)) / 2 + 10, 6);
  });

  it('builds the same points a range at a time as all at once, ranges past the end empty', () => {
    const companies = Array.from({ length: 23 }, (_, i) => company(`c${String(i).padStart(2, '0')}`, i % 5 === 0 ? null : i * 4, i % 3 ? 40 + i : undefined, i % 2 ? 'low' : null));
    const all = layoutQuadrant(snap(companies));
    const plan = planQuadrant(snap(companies));
    expect(plan.size).toBe(all.points.length);
    expect([plan.profiled, plan.unprofiled, plan.unscored, plan.withoutCheck]).toEqual([all.profiled, all.unprofiled, all.unscored, all.withoutCheck]);
    const ranges = [plan.points(0, 7), plan.points(7, 14), plan.points(14, 21), plan.points(21, 30)];
    expect(ranges.flat()).toEqual(all.points);
    expect(plan.points(30, 40)).toEqual([]);
  });

  it('draws the marks as one path per tone, a circle of 5 with a check and of 3 without', () => {
    const { points } = layoutQuadrant(snap([company('a', 70, 70), company('b', 10, 10), company('c', 20), company('d', null, 60), company('e', 80, 90)]));
    const paths = markPaths(points);
    expect(paths.map((p) => p.tone)).toEqual(['defer', 'priority', 'muted', 'hollow']);
    const priority = paths.find((p) => p.tone === 'priority')!.d;
    // Two companies, each two half arcs starting at its left edge.
    expect(priority.match(/M/g)).toHaveLength(2);
    expect(priority).toContain('M518.4 123a5 5 0 1 0 10 0a5 5 0 1 0 -10 0');
    const hollow = paths.find((p) => p.tone === 'hollow')!.d;
    const band = points.find((p) => p.companyId === 'c')!;
    expect(hollow).toBe(`M${Math.round((band.cx - 3) * 100) / 100} ${Math.round(band.cy * 100) / 100}a3 3 0 1 0 6 0a3 3 0 1 0 -6 0`);
    expect(paths.find((p) => p.tone === 'muted')!.d).toContain('M163 437a5 5');
    expect(markPaths([])).toEqual([]);
  });

  it('splits the frame at the thresholds and writes them with one decimal', () => {
    const regions = quadrantRegions({ x: 62.25, y: 48.04 });
    expect(regions.map((r) => r.key)).toEqual(['observe', 'priority', 'defer', 'caution']);
    expect(regions[1]!.x).toBeCloseTo(xOf(62.25));
    expect(regions[0]!.width + regions[1]!.width).toBeCloseTo(588);
    expect([oneDecimal(62.25), oneDecimal(48.04), oneDecimal(null)]).toEqual(['62.3', '48', '—']);
  });

  it('scales between 480 and 720 and keeps the tooltip inside the visible part', () => {
    expect([chartScale(0), chartScale(300), chartScale(600), chartScale(2000)]).toEqual([1, 480 / 720, 600 / 720, 1]);
    // A point at the right edge gets its card on its left, not over it.
    expect(tooltipPosition({ cx: 700, cy: 5 }, 1, 0, 720)).toEqual({ left: 466, top: 8 });
    expect(tooltipPosition({ cx: 300, cy: 100 }, 1, 0, 720)).toEqual({ left: 314, top: 86 });
    expect(tooltipPosition({ cx: 10, cy: 100 }, 1, 50, 720).left).toBe(54);
    expect(tooltipPosition({ cx: 10, cy: 100 }, 1, 0, 100).left).toBe(4);
  });

  it.each([
    ['left half', 200, 1, 0, 720, 220],
    ['just right of the middle', 420, 1, 0, 720, 220],
    ['right edge', 693.5, 1, 0, 720, 220],
    ['right edge, narrow card', 693.5, 1, 0, 720, 120],
    ['scaled down to 480', 600, 480 / 720, 0, 480, 220],
    ['scrolled chart', 500, 480 / 720, 100, 380, 220],
    ['no room on either side', 400, 1, 0, 300, 220],
  ])('never covers the point it describes: %s', (_name, cx, scale, scroll, visible, width) => {
    const cy = 200;
    const pos = tooltipPosition({ cx, cy }, scale, scroll, visible, width);
    const x = cx * scale;
    const y = cy * scale;
    const clearSideways = pos.left >= x + 13 || pos.left + width <= x - 13;
    expect(clearSideways || pos.top >= y + 13).toBe(true);
  });
});

describe('fetchQuadrant', () => {
  let fake: FakeFramework;
  beforeEach(() => (fake = installLeadsFake()));
  afterEach(() => vi.restoreAllMocks());

  /** The body as the data service's parse gives it; `touched` collects the index of every company read. */
  function serve(companies: QuadrantCompany[], touched: Set<number>) {
    const body = snap(companies.map((c, i) => new Proxy(c, { get: (t, k) => (touched.add(i), Reflect.get(t, k)) })));
    const parse = JSON.parse.bind(JSON);
    vi.spyOn(JSON, 'parse').mockImplementation((text: string, reviver) => (text === '"quadrant body"' ? body : parse(text, reviver)));
    fake.onCommand('get_data_service_raw', () => '"quadrant body"');
  }

  it('checks 2,000 companies a chunk at a time, never more than 250 in one task', async () => {
    const companies = Array.from({ length: 2000 }, (_, i) => company(`c${i}`, i % 100, i % 3 ? 40 : undefined, 'low'));
    const touched = new Set<number>();
    serve(companies, touched);
    const perTask: number[] = [];
    let before = 0;
    const cut = () => {
      perTask.push(touched.size - before);
      before = touched.size;
    };
    const got = await fetchQuadrant({ pause: async () => cut() });
    cut();
    expect(got).toEqual(snap(companies));
    expect(perTask.reduce((a, b) => a + b, 0)).toBe(2000);
    expect(Math.max(...perTask)).toBeLessThanOrEqual(CHECK_CHUNK);
  });

  it('names a faulty company by its place in the whole list', async () => {
    const companies = Array.from({ length: 2000 }, (_, i) => company(`c${i}`, 50, 50));
    (companies[1234] as { name: unknown }).name = 7;
    serve(companies, new Set());
    await expect(fetchQuadrant({ pause: async () => {} })).rejects.toThrow(
      'leads quadrant 数据结构不匹配: data.companies[1234].name: 期望 text，实际 number',
    );
  });
});

describe('LeadsQuadrant', () => {
  let fake: FakeFramework;
  beforeEach(() => (fake = installLeadsFake()));
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const answer = (companies: QuadrantCompany[]) => fake.onCommand('get_data_service_raw', () => JSON.stringify(snap(companies)));

  it('shows the empty text instead of the chart for no companies', async () => {
    answer([]);
    const w = mount(LeadsQuadrant);
    expect(w.find('.is-placeholder').exists()).toBe(true);
    await flushPromises();
    expect(w.text()).toBe('暂无评分数据——先发现公司或等待评分完成');
    expect(fake.callsOf('get_data_service_raw')[0]!.path).toBe('/api/v1/workspace/leads/quadrant');
  });

  it('shows a failure with a retry that asks again', async () => {
    fake.onCommand('get_data_service_raw', () => {
      throw new CommandFailure({ kind: 'http_error', detail: 'quadrant broke' });
    });
    const w = mount(LeadsQuadrant);
    await flushPromises();
    expect(w.text()).toContain('无法加载象限数据');
    expect(w.text()).toContain('quadrant broke');
    answer([company('a', 70, 70)]);
    await w.find('.quadrant__retry').trigger('click');
    await flushPromises();
    expect(w.find('.hit').exists()).toBe(true);
  });

  it('filters by region and band, opens checked companies and starts checks for the others', async () => {
    answer([company('a', 70, 70, 'low'), company('b', 30)]);
    const w = mount(LeadsQuadrant);
    await flushPromises();
    expect(w.find('svg[role="group"]').attributes('aria-label')).toBe('拓客分与背调安全分四象限分布：已背调 1 家，未背调 1 家，未评分 0 家');
    await w.find('.region.is-priority').trigger('click');
    await w.find('.band-area').trigger('click');
    await w.find('[data-company-id="a"]').trigger('click');
    await w.find('[data-company-id="b"]').trigger('keydown', { key: 'Enter' });
    expect(w.emitted('filter')).toEqual([[{ kind: 'quadrant', quadrant: 'priority' }], [{ kind: 'unprofiled' }]]);
    expect(w.emitted('open-lead')).toEqual([['a', 'Na']]);
    expect(w.emitted('start-profiling')).toEqual([['b', 'Nb']]);
  });

  it('draws many companies a slice per frame, and each hit circle of a later slice still answers for its own company', async () => {
    answer(Array.from({ length: 600 }, (_, i) => company(`c${i}`, i % 100, i % 2 ? undefined : 50)));
    const w = mount(LeadsQuadrant, { attachTo: document.body });
    await vi.waitFor(() => expect(w.find('.hit').exists()).toBe(true));
    const first = w.findAll('.hit').length;
    expect(first).toBeLessThan(600);
    await vi.waitFor(() => expect(w.findAll('.hit')).toHaveLength(600));
    await w.find('[data-company-id="c598"]').trigger('click');
    await w.find('[data-company-id="c599"]').trigger('keydown', { key: 'Enter' });
    await w.find('[data-company-id="c599"]').trigger('keydown', { key: 'a' });
    expect(w.emitted('open-lead')).toEqual([['c598', 'Nc598']]);
    expect(w.emitted('start-profiling')).toEqual([['c599', 'Nc599']]);
    expect(w.emitted('filter')).toBeUndefined();
    w.unmount();
  });

  it('draws one element per company, 125 companies a frame, then the badges 25 a frame', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    // Pairs of companies on the same spot: one badge per pair.
    const companies = Array.from({ length: 600 }, (_, i) => company(`c${i}`, 10 + (i >> 1) * 0.25, 10 + (i >> 1) * 0.25));
    const expected = overlapBadges(layoutQuadrant(snap(companies)).points).length;
    expect(expected).toBeGreaterThan(50);
    answer(companies);
    const w = mount(LeadsQuadrant, { attachTo: document.body });
    await vi.waitFor(() => expect(w.find('.hit').exists()).toBe(true));
    const seen: [number, number][] = [[w.findAll('.hit').length, w.findAll('.badge').length]];
    while (frames.length > 0 && seen.length < 100) {
      frames.shift()!(performance.now());
      await w.vm.$nextTick();
      seen.push([w.findAll('.hit').length, w.findAll('.badge').length]);
    }
    const badgeFrames = Math.ceil(expected / 25);
    expect(seen).toEqual([
      [125, 0],
      [250, 0],
      [375, 0],
      [500, 0],
      [600, 0],
      ...Array.from({ length: badgeFrames }, (_, k) => [600, Math.min(expected, 25 * (k + 1))]),
    ]);
    expect(w.findAll('circle.mark')).toHaveLength(0);
    expect(w.findAll('.points > *')).toHaveLength(600 + w.findAll('path.mark').length);
    w.unmount();
  });

  it('sizes the chart from the size observer, again after a retry', async () => {
    const observers: { cb: ResizeObserverCallback; observed: Element[]; disconnected: boolean }[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        entry: (typeof observers)[number];
        constructor(cb: ResizeObserverCallback) {
          this.entry = { cb, observed: [], disconnected: false };
          observers.push(this.entry);
        }
        observe(el: Element) {
          this.entry.observed.push(el);
        }
        disconnect() {
          this.entry.disconnected = true;
        }
      },
    );
    const resize = (width: number) => {
      const o = observers.at(-1)!;
      o.cb([{ contentBoxSize: [{ inlineSize: width, blockSize: 1 }] }] as unknown as ResizeObserverEntry[], {} as ResizeObserver);
    };
    fake.onCommand('get_data_service_raw', () => {
      throw new CommandFailure({ kind: 'http_error', detail: 'quadrant broke' });
    });
    const w = mount(LeadsQuadrant, { attachTo: document.body });
    await w.vm.$nextTick();
    expect(observers.map((o) => o.observed[0])).toEqual([w.find('.quadrant__scroll').element]);
    await flushPromises();
    expect(observers[0]!.disconnected).toBe(true);
    answer([company('a', 70, 70)]);
    await w.find('.quadrant__retry').trigger('click');
    await flushPromises();
    expect(observers.at(-1)!.observed).toEqual([w.find('.quadrant__scroll').element]);
    resize(600);
    await w.vm.$nextTick();
    expect(w.find('svg[role="group"]').attributes('width')).toBe('600');
    w.unmount();
    expect(observers.at(-1)!.disconnected).toBe(true);
  });

  it('shows the tooltip after 300 ms and hides it on Escape', async () => {
    vi.useFakeTimers();
    answer([company('a', 70, 70, 'low')]);
    const w = mount(LeadsQuadrant, { attachTo: document.body });
    await vi.advanceTimersByTimeAsync(0);
    await flushPromises();
    await w.find('.hit').trigger('pointerover');
    await vi.advanceTimersByTimeAsync(299);
    expect(w.find('.quadrant__tip').exists()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.find('.quadrant__tip').text()).toBe('Na · 拓客分 70 · 背调安全分 70 · 低风险');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await w.vm.$nextTick();
    expect(w.find('.quadrant__tip').exists()).toBe(false);
    w.unmount();
  });

  it('lets each line of a cluster\'s card open its own lead', async () => {
    vi.useFakeTimers();
    answer([company('a', 70, 70, 'low'), company('b', 70.2, 70), company('c', 20, 20)]);
    const w = mount(LeadsQuadrant, { attachTo: document.body });
    await vi.advanceTimersByTimeAsync(0);
    await flushPromises();
    await w.find('[data-company-id="a"]').trigger('pointerover');
    await vi.advanceTimersByTimeAsync(300);
    const lines = w.findAll('.quadrant__tip button');
    expect(lines.map((b) => b.text())).toEqual(['Na · 拓客分 70 · 背调安全分 70 · 低风险', 'Nb · 拓客分 70.2 · 背调安全分 70']);
    await lines[1]!.trigger('click');
    expect(w.emitted('open-lead')).toEqual([['b', 'Nb']]);
    // A lone company's card is plain text: the point itself is what opens it.
    await w.find('[data-company-id="c"]').trigger('pointerover');
    await vi.advanceTimersByTimeAsync(300);
    expect(w.find('.quadrant__tip button').exists()).toBe(false);
    w.unmount();
  });
});
