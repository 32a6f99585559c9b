import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetVaultForTests } from '@/bindings/vaultAuth';
import { resetInFlightForTests } from '@/data/inFlight';
import LeadEnrichSection from '@/tasks/components/LeadEnrichSection.vue';
import LeadProfilingSection from '@/tasks/components/LeadProfilingSection.vue';
import ProfilingReportPopup from '@/tasks/components/ProfilingReportPopup.vue';
import { FakeVault, installFake, type FakeFramework } from '../fakeFramework';
import { reportRow } from './fakeService';

let fake: FakeFramework;
const NOW = Date.parse('2026-04-10T12:00:00Z');
const daysAgo = (n: number) => new Date(NOW - n * 86_400_000).toISOString();

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  fake = installFake();
  fake.onPlugin('opener', 'open_url', () => null);
  resetVaultForTests();
  resetInFlightForTests();
  new FakeVault().install(fake);
  fake.onCommand('load_config', () => ({ dataServiceUrl: 'http://ds' }));
});
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

function serve(get: Record<string, unknown>, post: Record<string, unknown> = {}) {
  fake.onCommand('get_data_service_raw', (a) => JSON.stringify(get[String(a.path)]));
  fake.onCommand('post_data_service', (a) => JSON.stringify(post[String(a.path)] ?? { outcome: 'inflight', task_id: 'x-1' }));
}
const posted = (path: string) => fake.callsOf('post_data_service').filter((a) => a.path === path).map((a) => a.payload);
const button = (w: ReturnType<typeof mount>, label: string) => w.findAll('button').find((b) => b.text() === label)!;

describe('LeadProfilingSection costs', () => {
  const mountWith = async (createdAt: string, pendingReview = false) => {
    serve(
      { '/api/v1/leads/c-1/profiling': { company_id: 'c-1', report_row: reportRow({ created_at: createdAt }), inflight: null } },
      { '/api/v1/profiling/run': { outcome: 'inflight', task_id: 'p-9' } },
    );
    const w = mount(LeadProfilingSection, {
      props: { companyId: 'c-1', companyName: 'Acme', countryCity: 'Hanoi, VN', website: null, blockReason: null, pendingReview },
    });
    await flushPromises();
    return w;
  };

  it.each([
    [3, false, '7 天内已有报告，重新调查将重新消耗 50 credits，确认？', true],
    [3, true, '7 天内已有报告，重新调查将重新消耗 50 credits。该线索尚未复核确认（低置信标记），费用与复核结果无关，不予退还。确认？', true],
    [10, false, '本次标准档背调消耗 50 credits，与调查结果无关。', false],
  ])('a report of %s days ago (pending review %s) asks "%s" and forces %s', async (days, pending, textShown, force) => {
    const w = await mountWith(daysAgo(days), pending);
    await button(w, '重新调查').trigger('click');
    expect(w.find('[role="alertdialog"] p').text()).toBe(textShown);
    await button(w, '确认').trigger('click');
    await flushPromises();
    expect(posted('/api/v1/profiling/run')).toEqual([
      { company_name: 'Acme', company_id: 'c-1', website: null, depth: 'standard', force },
    ]);
  });

  it('keeps the report a re-check replaces on show, marked as the previous one, until the new one lands', async () => {
    const old = reportRow({ created_at: daysAgo(10), risk_tier: 'high' });
    const fresh = reportRow({ created_at: daysAgo(0), risk_tier: 'low' });
    const status: Record<string, unknown>[] = [{ task_id: 'p-9', status: 'running', queue_position: null, error_message: null, error_step: null }];
    fake.onCommand('get_data_service_raw', (a) => {
      const path = String(a.path);
      if (path === '/api/v1/leads/c-1/profiling') return JSON.stringify({ company_id: 'c-1', report_row: old, inflight: null });
      if (path === '/api/v1/profiling/status/p-9') return JSON.stringify(status[0]);
      if (path === '/api/v1/profiling/report/p-9') return JSON.stringify({ outcome: 'persisted', report_row: fresh });
      throw new Error(`no route ${path}`);
    });
    fake.onCommand('post_data_service', () => JSON.stringify({ outcome: 'submitted', task_id: 'p-9', queue_position: 0 }));
    const w = mount(LeadProfilingSection, {
      props: { companyId: 'c-1', companyName: 'Acme', countryCity: 'Hanoi, VN', website: null, blockReason: null, pendingReview: false },
    });
    await flushPromises();
    await button(w, '重新调查').trigger('click');
    await button(w, '确认').trigger('click');
    await flushPromises();
    const previous = () => w.find('[aria-label="上一次背调报告"]');
    expect(w.find('.run-progress').exists()).toBe(true);
    expect(previous().text()).toContain('上一次报告（新调查完成后替换）');
    expect(previous().text()).toContain('高风险');
    expect(w.text()).not.toContain('尚无背调报告');
    await vi.advanceTimersByTimeAsync(2000);
    expect(previous().exists()).toBe(true);
    status[0] = { ...status[0], status: 'completed' };
    await vi.advanceTimersByTimeAsync(2000);
    await flushPromises();
    expect(previous().exists()).toBe(false);
    expect(w.find('[aria-label="背调概要"]').text()).toContain('低风险');
  });

  it.each([
    ['its newest check failed', [{ id: 'p-8', company: 'c-1', status: 'failed' }], '联网调查超时'],
    ['its newest check succeeded after a failed one', [{ id: 'p-7', company: 'c-1', status: 'completed' }, { id: 'p-8', company: 'c-1', status: 'failed' }], null],
    ['only a namesake failed', [{ id: 'p-8', company: 'c-2', status: 'failed' }], null],
  ])('a lead without report says whether its last check failed: %s', async (_label, rows, shown) => {
    serve({
      '/api/v1/leads/c-1/profiling': { company_id: 'c-1', report_row: null, inflight: null },
      '/api/v1/profiling/status/p-8': { task_id: 'p-8', status: 'failed', queue_position: null, error_message: '联网调查超时', error_step: 'web_research' },
    });
    fake.onCommand('fetch_data_view', () => ({
      type: 'task_board',
      generated_at: 'g',
      stale: false,
      stale_since: null,
      data: {
        total: rows.length,
        tasks: rows.map((r) => ({ task_id: r.id, product: 'Acme', market: 'VN', status: r.status, lead_count: null, created_at: 'c', completed_at: null, task_type: 'profiling', company_id: r.company })),
      },
    }));
    const w = mount(LeadProfilingSection, {
      props: { companyId: 'c-1', companyName: 'Acme', countryCity: 'Hanoi, VN', website: null, blockReason: null, pendingReview: false },
    });
    await flushPromises();
    expect(String(fake.callsOf('fetch_data_view')[0]?.query)).toBe('task_type=profiling&q=Acme&offset=0&limit=10&sort=created_at&order=desc');
    if (shown) {
      expect(w.find('.failure-card').text()).toContain(shown);
      expect(w.text()).toContain('上次背调未完成');
      await button(w, '在任务板查看 →').trigger('click');
      expect(w.emitted('goto-task-board')![0]![0]).toMatchObject({ task_id: 'p-8', task_type: 'profiling', company_id: 'c-1' });
    } else {
      expect(w.text()).toContain('尚无背调报告——发起后自动进行联网背景调查');
      expect(w.find('.failure-card').exists()).toBe(false);
    }
    // Starting anew stays possible either way.
    expect(button(w, '发起背调').attributes('disabled')).toBeUndefined();
  });

  it('writes a one-line marker of the report', async () => {
    const w = await mountWith(daysAgo(1));
    fake.onCommand('post_data_service', () => JSON.stringify({ ok: true }));
    await button(w, '写入标记').trigger('click');
    await flushPromises();
    const note = (posted('/api/v1/leads/c-1/notes')[0] as { note: string }).note;
    expect(note).toMatch(/^背调：低风险，80 分，标准档，调查于 2026-04-09 /);
    expect(w.text()).toContain('已写入标记');
  });

  it('sends nothing for a blocked lead', async () => {
    serve({ '/api/v1/leads/c-1/profiling': { company_id: 'c-1', report_row: null, inflight: null } });
    const w = mount(LeadProfilingSection, {
      props: { companyId: 'c-1', companyName: 'Acme', countryCity: '', website: null, blockReason: '该线索已被忽略', pendingReview: false },
    });
    await flushPromises();
    expect(button(w, '发起背调').attributes('disabled')).toBeDefined();
    expect(w.text()).toContain('该线索已被忽略');
  });
});

describe('LeadEnrichSection', () => {
  const makers = Array.from({ length: 7 }, (_, i) => ({ name: `P${i}`, title: 'Buyer', influence_grade: i === 0 ? 'A' : undefined }));
  const mountWith = async (minedAt: string, linkedin = 'javascript:alert(1)') => {
    serve({
      '/api/v1/leads/c-1/enrich': {
        company_id: 'c-1',
        inflight: null,
        contact_fields: {
          email: 'info@acme.example', is_role_address: true, linkedin, key_decision_maker: null,
          decision_maker_email: null, decision_maker_priority: null, decision_makers: makers, contact_credibility_score: 70,
          contact_credibility_tier: 'B', website: null, contact_mined_at: minedAt,
        },
      },
    });
    const w = mount(LeadEnrichSection, { props: { companyId: 'c-1', companyName: 'Acme', website: null, blockReason: null, pendingReview: false } });
    await flushPromises();
    return w;
  };

  it('shows five decision makers, the rest on request, and a LinkedIn link only for a web address', async () => {
    const w = await mountWith(daysAgo(2));
    expect(w.findAll('.lead-enrich__maker')).toHaveLength(5);
    await button(w, '+2 更多').trigger('click');
    expect(w.findAll('.lead-enrich__maker')).toHaveLength(7);
    expect(button(w, '收起')).toBeDefined();
    expect(w.find('a[href="mailto:info@acme.example"]').exists()).toBe(true);
    expect(w.text()).toContain('角色邮箱');
    const linkedin = w.findAll('a').find((a) => a.text().includes('javascript'));
    expect(linkedin?.attributes('href')).toBeUndefined();
    expect(w.text()).toContain('70 · B');
  });

  it('links and opens a LinkedIn page given without a scheme as https', async () => {
    const w = await mountWith(daysAgo(2), 'linkedin.com/company/acme');
    const linkedin = w.findAll('a').find((a) => a.text() === 'linkedin.com/company/acme')!;
    expect(linkedin.attributes('href')).toBe('https://linkedin.com/company/acme');
    await linkedin.trigger('click');
    await flushPromises();
    expect(fake.pluginCalls.filter((c) => c.name === 'opener:open_url').map((c) => c.args)).toEqual([{ url: 'https://linkedin.com/company/acme' }]);
  });

  it.each([
    [29, true, '30 天内已有挖掘结果，重新挖掘将重新消耗 50 credits（未挖到不计费），确认？'],
    [31, false, '本次挖掘挖到联系人将消耗 50 credits，未挖到不计费。'],
  ])('re-mines a result of %s days ago with force %s', async (days, force, textShown) => {
    const w = await mountWith(daysAgo(days));
    await button(w, '重新挖掘').trigger('click');
    expect(w.find('[role="alertdialog"] p').text()).toBe(textShown);
    await button(w, '确认').trigger('click');
    await flushPromises();
    expect(posted('/api/v1/leads/enrich/run')).toEqual([{ company_id: 'c-1', force }]);
  });
});

describe('ProfilingReportPopup', () => {
  const candidates = JSON.stringify({
    verification_status: 'unverified',
    disambiguation_candidates: [
      { name: 'Acme GmbH', registration_number: 'HRB 1', address: 'Berlin', source: 'https://www.registry.example/1', match_reason: '名称一致' },
      { name: 'Acme Holding', source: 'ftp://registry.example/2' },
    ],
  });
  const md = '# Acme\n## 1. 主体\n一\n## 2. 调查\n二\n## 3. 风险\n三\n## 4. 来源附录\n[a](https://a.example) [b](https://b.example)\n\n---\n免责声明：仅供参考';
  const summary = JSON.stringify({ dimensions: { legal: { score: 70, sufficiency: 'sufficient' } } });

  it('keeps the chosen candidate when its source link is clicked, and re-runs with it', async () => {
    const w = mount(ProfilingReportPopup, { props: { report: reportRow({ report_json: candidates }), canRerunWithHint: true }, attachTo: document.body });
    expect(button(w, '选定并重跑').attributes('disabled')).toBeDefined();
    await w.findAll('input[type=radio]')[0]!.setValue(true);
    await w.find('.popup__source').trigger('click');
    expect(w.find('.popup__source').text()).toBe('registry.example');
    expect(w.findAll('.popup__source')).toHaveLength(1);
    await button(w, '选定并重跑').trigger('click');
    expect(w.emitted('rerun')?.[0]?.[0]).toMatchObject({ name: 'Acme GmbH', registrationNumber: 'HRB 1' });
    w.unmount();
  });

  it('neither shows nor counts candidates without the re-run right', () => {
    const w = mount(ProfilingReportPopup, { props: { report: reportRow({ report_json: candidates }), canRerunWithHint: false }, attachTo: document.body });
    expect(w.text()).not.toContain('主体待确认');
    expect(w.text()).not.toContain('未找到可确认候选');
    w.unmount();
  });

  it('shows the sections with the radar after the first, the bars after the third and the appendix folded', async () => {
    const w = mount(ProfilingReportPopup, { props: { report: reportRow({ report_md: md, summary_stats: summary }), canRerunWithHint: false }, attachTo: document.body });
    expect(w.find('.report__body').exists()).toBe(false);
    await button(w, '展开报告全文').trigger('click');
    const body = w.find('.report__body');
    expect(body.findAll('svg[role="img"], .radar, [aria-label^="六维风险雷达"]').length).toBeGreaterThan(0);
    expect(body.find('.report__bars').exists()).toBe(true);
    expect(body.find('.appendix__toggle').text()).toContain('来源附录（2）');
    expect(body.find('.appendix__panel').text()).toBe('');
    expect(body.text()).toContain('免责声明：仅供参考');
    w.unmount();
  });
});
