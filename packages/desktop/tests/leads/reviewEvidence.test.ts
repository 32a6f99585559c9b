import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { LeadDetailShape, type LeadDetail, type ReviewReason } from '@/data/shapes';
import ReviewBusinessDecisionDialog from '@/leads/review/components/ReviewBusinessDecisionDialog.vue';
import ReviewBusinessTypeCard from '@/leads/review/components/ReviewBusinessTypeCard.vue';
import ReviewEvidenceCard from '@/leads/review/components/ReviewEvidenceCard.vue';
import {
  businessBasisLabel,
  reviewConfidenceNote,
  reviewDecisionOutcome,
  reviewMatchState,
  reviewReasonText,
  type DecisionKind,
  type MatchState,
} from '@/leads/review/reviewRules';
import { installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
beforeEach(() => {
  fake = installFake();
});

const detail = (extra: Record<string, unknown> = {}): LeadDetail =>
  LeadDetailShape.check(
    {
      company_name: 'Acme Trading', tier: 'A', country_city: 'Brazil · São Paulo', sector: '', composite_score: 82,
      score_breakdown: null, is_competitor: false, google_maps_rating: null, google_maps_reviews: null, mail_status: 'none',
      mail_sent_at: null, mail_replied_at: null, phone: '', website: 'https://acme.example', address: '',
      is_existing_customer: false, likely_retailer: false, needs_review: true, review_state: 'pending',
      customer_type: 'importer', target_customer_types: ['distributor', 'importer'], source_url: '', created_at: '',
      task_id: 't1', product: 'CNC', market: 'BR', source_task_status: null,
      ...extra,
    },
    'data',
  );

const reason = (extra: Partial<ReviewReason>): ReviewReason => ({
  kind: 'rule_failure', event_type: null, confidence: null, threshold: null, summary_zh: null, rule: '', ...extra,
});

describe('match state', () => {
  it.each<[string, string | null, unknown[] | null, MatchState]>([
    ['a type with blanks and capitals', '  Importer ', ['distributor', 'importer'], 'match'],
    ['targets with blanks and capitals', 'importer', [' Importer ', 'distributor'], 'match'],
    ['another type', 'retailer', ['distributor', 'importer'], 'mismatch'],
    ['an unknown type', 'unknown', ['importer'], 'type_unknown'],
    ['an empty type', ' ', ['importer'], 'type_unknown'],
    ['no targets', 'importer', [], 'unavailable'],
    ['missing targets', 'importer', null, 'unavailable'],
    ['a target "Unknown"', 'importer', ['importer', 'Unknown'], 'unavailable'],
    ['a blank target', 'unknown', ['importer', ' '], 'unavailable'],
    ['a target that is not text', 'importer', ['importer', 3], 'unavailable'],
  ])('%s', (_name, type, targets, state) => {
    expect(reviewMatchState(type, targets)).toBe(state);
  });
});

describe('decision outcome', () => {
  it.each<[DecisionKind, MatchState, number, string, string, string]>([
    ['business_confirm', 'match', 2, 'defer', '不扣费', '完成业态复核（暂不扣费）'],
    ['business_confirm', 'match', 0, 'charge', '10 credits', '确认并通过（10 credits）'],
    ['business_relabel', 'match', 0, 'charge', '10 credits', '保存并通过（10 credits）'],
    ['outreach_pass', 'match', 3, 'charge', '10 credits', '确认并通过（10 credits）'],
    ['outreach_pass', 'mismatch', 0, 'exclude', '不扣费', '确认并排除（不扣费）'],
    ['business_relabel', 'mismatch', 1, 'exclude', '不扣费', '保存并排除（不扣费）'],
    ['business_confirm', 'unavailable', 0, 'blocked', '不扣费', '暂无法确认'],
    ['outreach_pass', 'type_unknown', 0, 'blocked', '不扣费', '暂无法确认'],
  ])('%s on %s with %i other reasons: %s', (kind, state, others, result, fee, button) => {
    expect(reviewDecisionOutcome(kind, state, others)).toMatchObject({ result, fee, button });
  });

  it('names the fee in the charge text', () => {
    expect(reviewDecisionOutcome('outreach_pass', 'match', 0).text).toBe('复核通过——线索将进入交付，扣除 10 credits');
  });
});

describe('reason texts', () => {
  it.each<[string, Partial<ReviewReason>, string, string | null]>([
    ['a low-confidence summary', { kind: 'low_confidence', summary_zh: '采购信号来源单一', confidence: 0.4 }, '采购信号来源单一', 'AI 对这条采购信号只有 40% 把握'],
    ['an empty summary without rule', { kind: 'low_confidence', summary_zh: '', confidence: 0.62 }, '需人工确认具体原因', 'AI 对这条采购信号只有 62% 把握'],
    ['a known rule', { rule: 'COUNTRY_MISMATCH' }, '国家与目标市场不符', null],
    ['the business-type rule', { kind: 'exemption', rule: 'jev_support_low', confidence: 0.3 }, '业态第二判断把握不足，转人工复核', null],
    ['an unknown rule', { rule: 'NEW_RULE' }, '需人工确认具体原因', null],
  ])('%s', (_name, extra, text, note) => {
    const r = reason(extra);
    expect(reviewReasonText(r)).toBe(text);
    expect(reviewConfidenceNote(r)).toBe(note);
  });

  it.each([
    ['customer_type', '按 AI 判断的业务类型'],
    ['types', '按地图类目'],
    ['llm', '按 AI 零售判定'],
    ['default', '按默认保守规则（未判定为零售）'],
    ['other', '判定来源未记录'],
    [null, '判定来源未记录'],
  ])('basis %s reads %s', (judgedBy, label) => {
    expect(businessBasisLabel(judgedBy)).toBe(label);
  });
});

describe('ReviewEvidenceCard', () => {
  it('shows the facts, the summary as text and the reasons of the evidence', () => {
    const w = mount(ReviewEvidenceCard, {
      props: {
        evidence: detail({
          ai_summary: '<img src=x onerror=alert(1)>',
          procurement_signals: [{ title: 'Tender A' }, { title: 'B', title_zh: '招标 B' }, { title: '' }],
          review_reasons: [{ kind: 'rule_failure', rule: 'MISSING_URL' }],
        }),
        evidenceLoading: false,
        evidenceError: null,
      },
    });
    expect(w.text()).toContain('distributor、importer');
    expect(w.find('.review-match').text()).toBe('匹配任务目标');
    expect(w.text()).toContain('Tender A；招标 B');
    expect(w.text()).toContain('这条线索没有公司网址');
    expect(w.find('img').exists()).toBe(false);
    expect(w.find('.review-card__summary').text()).toBe('<img src=x onerror=alert(1)>');
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['a missing summary', { ai_summary: null }, 'AI 摘要未生成——以评分与信号为当前证据'],
    ['an empty summary', { ai_summary: '' }, 'AI 摘要评估过但素材不足'],
    ['an unknown type', { customer_type: 'unknown' }, '本条暂只能跳过或拒绝（均不扣费）'],
    ['no targets', { target_customer_types: null }, '为避免误扣费，本条暂只能跳过（不扣费）'],
  ])('notes %s', (_name, extra, text) => {
    const w = mount(ReviewEvidenceCard, { props: { evidence: detail(extra), evidenceLoading: false, evidenceError: null } });
    expect(w.text()).toContain(text);
  });

  it('offers a retry when the evidence failed', async () => {
    const w = mount(ReviewEvidenceCard, { props: { evidence: null, evidenceLoading: false, evidenceError: '[unreachable] down' } });
    await w.find('.review-card__button').trigger('click');
    expect(w.emitted('retry-evidence')).toHaveLength(1);
  });
});

describe('ReviewBusinessTypeCard', () => {
  const candidates = JSON.stringify([
    { value: 'importer', label: '进口商', group: 'buyer' },
    { value: 'retailer', label: '零售商', group: 'seller' },
  ]);
  const mountCard = (evidence: LeadDetail | null) =>
    mount(ReviewBusinessTypeCard, {
      props: { evidence, evidenceLoading: false, evidenceError: null, reviewReasons: [reason({ rule: 'jev_support_low' })], acting: false },
    });

  it('reads map categories only from a JSON list of texts', async () => {
    fake.onCommand('spawn_tirn_config_customer_types', () => ({ exitCode: 0, stdout: candidates, stderr: '', timedOut: false }));
    const listed = mountCard(detail({ google_maps_types: '["store","wholesaler"]', retailer_judged_by: 'types' }));
    expect(listed.text()).toContain('地图类目：store、wholesaler');
    expect(listed.text()).toContain('按地图类目');
    expect(mountCard(detail({ google_maps_types: 'store, wholesaler' })).text()).toContain('地图类目：未记录');
  });

  it('picks a new type with its match label and emits it', async () => {
    fake.onCommand('spawn_tirn_config_customer_types', () => ({ exitCode: 0, stdout: candidates, stderr: '', timedOut: false }));
    const w = mountCard(detail());
    await flushPromises();
    await w.find('.review-card__relabel').trigger('click');
    const options = w.findAll('.review-picker__option');
    expect(options.map((o) => o.text())).toEqual(['进口商匹配任务目标', '零售商不匹配任务目标']);
    const confirm = w.findAll('button').find((b) => b.text() === '确认改业态')!;
    expect(confirm.attributes('disabled')).toBeDefined();
    await options[1]!.find('input').setValue(true);
    await confirm.trigger('click');
    expect(w.emitted('relabel')).toEqual([['retailer']]);
    expect(fake.callsOf('spawn_tirn_config_customer_types')).toHaveLength(1);
  });

  it.each<[string, () => unknown, string]>([
    ['exits 1 with empty standard error', () => ({ exitCode: 1, stdout: '', stderr: ' ', timedOut: false }), '未能读取目标客户类型候选。'],
    ['prints an empty list', () => ({ exitCode: 0, stdout: '[]', stderr: '', timedOut: false }), '候选清单格式不符合预期（版本可能不匹配）。'],
    ['prints no JSON', () => ({ exitCode: 0, stdout: 'importer', stderr: '', timedOut: false }), '候选清单格式不符合预期（版本可能不匹配）。'],
  ])('shows a retry when the tool %s', async (_name, answer, text) => {
    fake.onCommand('spawn_tirn_config_customer_types', answer);
    const w = mountCard(detail());
    await flushPromises();
    await w.find('.review-card__relabel').trigger('click');
    expect(w.find('.review-picker').text()).toContain(text);
    expect(w.find('.review-picker').findAll('button').map((b) => b.text())).toContain('重试');
  });

  it('keeps the change of type closed while the targets are unknown', async () => {
    fake.onCommand('spawn_tirn_config_customer_types', () => ({ exitCode: 0, stdout: candidates, stderr: '', timedOut: false }));
    const w = mountCard(detail({ target_customer_types: ['unknown'] }));
    expect(w.find('.review-card__relabel').attributes('disabled')).toBeDefined();
  });
});

describe('ReviewBusinessDecisionDialog', () => {
  it.each<[DecisionKind, string, string | undefined, number, string, boolean]>([
    ['business_confirm', 'importer', undefined, 2, '完成业态复核（暂不扣费）', false],
    ['business_relabel', 'unknown', 'Distributor ', 0, '保存并通过（10 credits）', false],
    ['business_relabel', 'importer', '', 0, '暂无法确认', true],
  ])('%s of %s to %s', (kind, current, proposed, others, button, disabled) => {
    const w = mount(ReviewBusinessDecisionDialog, {
      props: {
        kind,
        targetCustomerTypes: ['distributor', 'importer'],
        currentCustomerType: current,
        proposedCustomerType: proposed,
        remainingOtherReasons: others,
        acting: false,
      },
    });
    const confirm = w.findAll('button').at(-1)!;
    expect(confirm.text()).toBe(button);
    expect(confirm.attributes('disabled') !== undefined).toBe(disabled);
    if (others > 0) expect(w.text()).toContain('仍有 2 项复核原因待处理：本条暂不进入交付，暂不扣费');
  });
});
