import { mount } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ProfilingRadarChart from '@/tasks/components/ProfilingRadarChart.vue';
import ProfilingSummaryCard from '@/tasks/components/ProfilingSummaryCard.vue';
import {
  dataConfidenceChip,
  dimensionLabel,
  hostName,
  isExpired,
  isWithinReuseWindow,
  radarAxes,
  radarDataPolygon,
  radarRings,
  radarSpokes,
  readCandidates,
  readDimensionScores,
  readNameSet,
  readRiskFactors,
  riskTierInfo,
  safeLink,
  severityChip,
  vetoText,
  type ProfilingReportRow,
} from '@/tasks/profilingReport';

const stats = (dimensions: unknown) => JSON.stringify({ dimensions });

function report(over: Partial<ProfilingReportRow> = {}): ProfilingReportRow {
  return {
    company_id: 'c-1',
    company_name: 'Acme',
    country: 'VN',
    risk_tier: 'low',
    overall_rating: 82,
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
    created_at: null,
    ...over,
  };
}

describe('report readers', () => {
  it('reads dimension scores leniently: text scores, unknown sufficiency, foreign keys', () => {
    expect(
      readDimensionScores(
        stats({
          legal: { score: '72', sufficiency: 'sufficient' },
          news: { score: ' ', sufficiency: 'maybe' },
          financial: 'not an object',
          weather: { score: 10, sufficiency: 'sufficient' },
        }),
      ),
    ).toEqual({ legal: { score: 72, sufficiency: 'sufficient' }, news: { score: null, sufficiency: null } });
    for (const bad of [null, '', '{', '[1]', '{"dimensions":[]}']) expect(readDimensionScores(bad)).toEqual({});
  });

  it('reads risk factors, a non-object element as empty and the dimension as fallback label', () => {
    expect(readRiskFactors('{"a":1}')).toEqual([]);
    const [first, second] = readRiskFactors(JSON.stringify([{ dimension: 'legal', severity: 'high', summary: 's' }, 7]));
    expect(first).toMatchObject({ dimension: 'legal', dimensionLabel: 'legal', severity: 'high', summary: 's', sourceUrl: '' });
    expect(second).toMatchObject({ dimension: '', dimensionLabel: '', type: '' });
  });

  it.each([
    [null, null],
    ['  ', null],
    [JSON.stringify([{ label: '失信名单' }, { label: '制裁' }]), '失信名单；制裁'],
    ['[]', null],
    ['涉嫌欺诈', '涉嫌欺诈'],
  ])('veto reason %j reads as %j', (raw, text) => expect(vetoText(raw)).toBe(text));

  it('keeps only http and https links and skips nameless candidates', () => {
    expect(['https://a.example/x', 'http://b.example', 'javascript:alert(1)', 'ftp://c', 'www.d.example', ''].map(safeLink)).toEqual([
      'https://a.example/x',
      'http://b.example',
      '',
      '',
      '',
      '',
    ]);
    const row = report({
      report_json: JSON.stringify({
        disambiguation_candidates: [
          { name: ' A ', source: 'javascript:alert(1)', registration_number: 'R1' },
          { name: '  ', source: 'https://x.example' },
        ],
      }),
    });
    expect(readCandidates(row)).toEqual([{ name: 'A', address: '', registrationNumber: 'R1', source: '', matchReason: '' }]);
  });

  it('reads a name set only with a current name, keeping texts', () => {
    expect(readNameSet(JSON.stringify({ former_names: ['x'] }))).toBeNull();
    expect(readNameSet(JSON.stringify({ current_name: 'A', former_names: ['x', 3], sources: { r: 'u', n: 1 } }))).toEqual({
      currentName: 'A',
      formerNames: ['x'],
      aliases: [],
      abbreviations: [],
      sources: { r: 'u' },
    });
  });

  it('names chips, hosts and dimensions', () => {
    expect([dataConfidenceChip('partial'), dataConfidenceChip('x')]).toEqual([{ tone: 'warn', label: '部分可用' }, null]);
    expect([severityChip('positive'), severityChip('odd'), severityChip('')]).toEqual([
      { tone: 'success', label: '正面' },
      { tone: 'muted', label: 'odd' },
      { tone: 'muted', label: '—' },
    ]);
    expect([hostName('https://www.a.example/p'), hostName('nope'), hostName('')]).toEqual(['www.a.example', null, null]);
    expect([dimensionLabel('legal', 'x'), dimensionLabel('esg', 'ESG'), dimensionLabel('esg', '')]).toEqual(['法律', 'ESG', 'esg']);
  });

  it('treats exactly 7 days as fresh and one millisecond more as expired', () => {
    const now = Date.parse('2026-03-10T12:00:00Z');
    const at = (ms: number) => new Date(now - ms).toISOString();
    const week = 604_800_000;
    expect([isWithinReuseWindow(at(week), now), isExpired(at(week), now)]).toEqual([true, false]);
    expect([isWithinReuseWindow(at(week + 1), now), isExpired(at(week + 1), now)]).toEqual([false, true]);
    expect([isWithinReuseWindow('later', now), isExpired(null, now)]).toEqual([false, false]);
  });

  it('names an unknown tier by its key, muted and without advice', () => {
    expect(riskTierInfo('odd')).toMatchObject({ label: 'odd', short: '', tone: 'muted', icon: null, advice: null, strong: false });
    expect(riskTierInfo(null).label).toBe('');
    expect(riskTierInfo('vetoed')).toMatchObject({ short: '否决', strong: true, placeholder: '因命中一票否决，不展示维度评分' });
  });
});

describe('radar geometry', () => {
  it('draws three rings and six spokes from the centre, legal pointing up', () => {
    expect(radarRings).toHaveLength(3);
    expect(radarRings[1]!.split(' ')[0]).toBe('150.00,102.00');
    expect(radarSpokes[0]).toEqual({ x: 150, y: 52 });
    expect(radarSpokes[1]).toEqual({ x: 236.6, y: 102 });
    expect(radarSpokes[3]).toEqual({ x: 150, y: 252 });
  });

  it('clamps the point but writes the score as given; a missing score sits at the centre', () => {
    const axes = radarAxes({ legal: { score: 140, sufficiency: 'sufficient' }, procurement: { score: -5, sufficiency: 'insufficient' } });
    expect(axes[0]).toMatchObject({ scoreText: '140', point: { x: 150, y: 52 }, dimmed: false, note: null });
    expect(axes[1]).toMatchObject({ scoreText: '-5', point: { x: 150, y: 152 }, dimmed: true, note: '数据不足，分值偏保守' });
    expect(axes[1]!.ariaLabel).toBe('采购情况 -5 分（数据不足，分值偏保守）');
    expect(axes[2]).toMatchObject({ scoreText: '—', point: { x: 150, y: 152 }, dimmed: true, note: null });
  });

  it('anchors labels by side and places the bottom axis explicitly', () => {
    const axes = radarAxes({});
    expect(axes.map((a) => a.anchor)).toEqual(['middle', 'start', 'start', 'middle', 'end', 'end']);
    expect(axes[0]!.label).toEqual({ x: 150, y: 20 });
    expect(axes[0]!.score).toEqual({ x: 150, y: 33 });
    expect([axes[3]!.label, axes[3]!.score]).toEqual([{ x: 150, y: 302 }, { x: 150, y: 288 }]);
  });

  it('writes the data polygon with two decimals', () => {
    expect(radarDataPolygon({ legal: { score: 50, sufficiency: 'sufficient' } }).split(' ')).toEqual([
      '150.00,102.00',
      '150.00,152.00',
      '150.00,152.00',
      '150.00,152.00',
      '150.00,152.00',
      '150.00,152.00',
    ]);
  });
});

describe('radar and summary card', () => {
  afterEach(() => vi.useRealTimers());

  it('shows only legal at 72 with the other five dimmed and without notes', () => {
    const w = mount(ProfilingRadarChart, { props: { dimensions: readDimensionScores(stats({ legal: { score: '72', sufficiency: 'sufficient' } })) } });
    expect(w.find('.radar__svg').attributes('aria-label')).toBe(
      '六维风险雷达，分值越高风险越低。法律合规 72 分，采购情况 — 分，财务情况 — 分，业内评价 — 分，行业新闻 — 分，客户评价 — 分',
    );
    expect(w.findAll('g.is-dimmed')).toHaveLength(5);
    expect(w.findAll('.radar__hit').map((c) => c.attributes('aria-label'))[1]).toBe('采购情况 — 分');
    expect(w.text()).toContain('灰显维度为数据不足（分值偏保守）');
  });

  it('shows the tooltip on hover, keeps it over the tip and hides it on Escape', async () => {
    vi.useFakeTimers();
    const hints = { legal: '诉讼 2 起' };
    const w = mount(ProfilingRadarChart, { props: { dimensions: { legal: { score: 40, sufficiency: 'not_searched' } }, hints } });
    await w.findAll('.radar__hit')[0]!.trigger('pointerenter');
    expect(w.find('.radar__tip').text()).toBe('法律合规 40 分诉讼 2 起本次调查未查询该维度');
    expect(w.find('.radar__tip').attributes('style')).toContain('left: 162px');
    await w.findAll('.radar__hit')[0]!.trigger('pointerleave');
    await w.find('.radar__tip').trigger('pointerenter');
    vi.advanceTimersByTime(200);
    await w.vm.$nextTick();
    expect(w.find('.radar__tip').exists()).toBe(true);
    const outer = vi.fn();
    window.addEventListener('keydown', outer);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    window.removeEventListener('keydown', outer);
    await w.vm.$nextTick();
    expect(w.find('.radar__tip').exists()).toBe(false);
    expect(outer).not.toHaveBeenCalled();
    w.unmount();
  });

  it.each([
    ['low', null, '本次未获取到维度数据'],
    ['vetoed', stats({ weather: {} }), '因命中一票否决，不展示维度评分'],
  ])('tier %s without dimensions shows the placeholder %s', (tier, summary, text) => {
    const w = mount(ProfilingSummaryCard, { props: { report: report({ risk_tier: tier, summary_stats: summary }) } });
    expect(w.find('.radar__svg').attributes('aria-label')).toBe(text);
    expect(w.find('figcaption').text()).toBe(text);
    expect(w.findAll('.radar__hit')).toHaveLength(0);
  });

  it('stacks veto banner, tier, rating, advice, survey age and the expiry warning', () => {
    const now = Date.parse('2026-03-10T12:00:00Z');
    const w = mount(ProfilingSummaryCard, {
      props: {
        now,
        report: report({
          risk_tier: 'high',
          overall_rating: null,
          veto_reason: JSON.stringify([{ label: 'A' }, { label: 'B' }]),
          created_at: new Date(now - 9 * 86_400_000).toISOString(),
          name_change_status: 'confirmed_renamed',
        }),
      },
    });
    expect(w.find('.summary__veto').text()).toBe('一票否决命中：A；B');
    expect(w.find('.summary__rating').text()).toBe('N/A');
    expect(w.find('.summary__advice').text()).toBe('背调建议：不建议深度接触；如必须合作需高层审批+严格风控');
    expect(w.find('.summary__survey [tabindex]').text()).toBe('调查于 9 天前');
    expect(w.find('.summary__survey').text()).toContain('2026-03-01');
    expect(w.find('.summary__renamed').exists()).toBe(true);
    expect(w.find('.summary__expired').text()).toBe('调查于 9 天前，已超 7 天复用窗口，数据可能过期，建议重新调查');
  });

  it('says when the survey time is unknown and gives no advice for an unknown tier', () => {
    const w = mount(ProfilingSummaryCard, { props: { report: report({ risk_tier: 'odd', created_at: 'soon' }) } });
    expect(w.find('.summary__survey').text()).toBe('调查时间未知');
    expect(w.find('.summary__advice').exists()).toBe(false);
    expect(w.find('.summary__tier').text()).toBe('odd');
  });
});
