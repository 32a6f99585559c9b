import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { LeadDetailShape, type LeadDetail, type ReviewReason } from '@/data/shapes';
import { defaultLeadsFilters, type LeadRow } from '@/leads/leadsData';
import type { ReviewResult } from '@/leads/reviewDecisions';
import ReviewQueueView from '@/leads/review/components/ReviewQueueView.vue';
import { useReviewQueue, type ReviewQueueActions, type ReviewQueueDeps } from '@/leads/review/reviewQueue';
import { envelope, installLeadsFake, leadRow } from './harness';

const BUSINESS: ReviewReason = { kind: 'exemption', event_type: null, confidence: null, threshold: null, summary_zh: null, rule: 'jev_support_low' };
const LOW: ReviewReason = { kind: 'low_confidence', event_type: null, confidence: 0.5, threshold: null, summary_zh: '信号少', rule: '' };

const review = (id: string, reasons: ReviewReason[] = [LOW]) =>
  leadRow(id, { status: 'needs_review', needs_review: true, review_reasons: reasons });

const detail = (over: Record<string, unknown> = {}): LeadDetail =>
  LeadDetailShape.check(
    {
      company_name: 'x', tier: 'A', country_city: '', sector: '', composite_score: 80, score_breakdown: null,
      is_competitor: false, google_maps_rating: null, google_maps_reviews: null, mail_status: 'none', mail_sent_at: null,
      mail_replied_at: null, phone: '', website: '', address: '', is_existing_customer: false, likely_retailer: false,
      needs_review: true, review_state: 'pending', customer_type: 'importer', target_customer_types: ['importer'],
      source_url: '', created_at: '', task_id: 't', product: '', market: '', source_task_status: null, ...over,
    },
    'data',
  );

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const cleared: ReviewResult = { ok: true, outcome: 'clear', fullyCleared: true, remainingFlags: 0 };

/** Review actions that log every request and answer from `answers` (default: settled as asked). */
function recordingActions(answers: Partial<Record<string, () => Promise<ReviewResult>>> = {}) {
  const log: string[] = [];
  const answer = (key: string, fallback: ReviewResult) => (answers[key] ? answers[key]!() : Promise.resolve(fallback));
  const actions: ReviewQueueActions = {
    decision: (i) => {
      log.push(`decision:${i.company_id}:${i.decision}:${JSON.stringify(i.target_customer_types ?? null)}`);
      return answer(`${i.decision}:${i.company_id}`, { ok: true, outcome: i.decision, fullyCleared: i.decision === 'clear', remainingFlags: 0 });
    },
    setCustomerType: (i) => {
      log.push(`type:${i.company_id}:${i.customer_type}`);
      return answer(`type:${i.company_id}`, cleared);
    },
    confirmBusinessType: (i) => {
      log.push(`confirm:${i.company_id}`);
      return answer(`confirm:${i.company_id}`, cleared);
    },
    recover: async (i) => {
      log.push(`recover:${i.company_id}`);
      return { ok: true };
    },
  };
  return { log, actions };
}

function queueOf(rows: LeadRow[], deps: ReviewQueueDeps = {}, total = rows.length) {
  const pages: { offset: number; limit: number }[] = [];
  const scope = effectScope();
  const q = scope.run(() =>
    useReviewQueue(undefined, {
      fetchPage: async (filters, page) => {
        expect(filters).toMatchObject({ status: 'needs_review', recontactable: false });
        pages.push({ offset: page.offset, limit: page.limit });
        return { rows: rows.slice(page.offset, page.offset + page.limit), total };
      },
      fetchEvidence: async () => detail(),
      ...deps,
    }),
  )!;
  return { q, pages };
}

describe('review queue load', () => {
  it('loads 100 of 250 by score and reads progress against the total', async () => {
    const rows = Array.from({ length: 250 }, (_, i) => review(`c${i}`));
    const { q, pages } = queueOf(rows);
    await q.ready;
    expect(pages).toEqual([{ offset: 0, limit: 100 }]);
    expect([q.rows.value.length, q.total.value, q.truncated.value, q.progress.value]).toEqual([100, 250, true, 1]);
  });

  it('is done at once when nothing matches', async () => {
    const { q } = queueOf([]);
    await q.ready;
    expect([q.phase.value, q.total.value]).toEqual(['done', 0]);
  });

  it('splits the rows over the two tabs', async () => {
    const { q } = queueOf([review('a'), review('b', [BUSINESS, LOW]), review('c')]);
    await q.ready;
    expect([q.outreachCount.value, q.businessCount.value]).toEqual([2, 1]);
    expect(q.outreachCurrent.value?.company_id).toBe('a');
    expect(q.businessCurrent.value?.company_id).toBe('b');
  });
});

describe('review queue decisions', () => {
  it('rejects and skips at once, passes after the settlement, and counts each; a skip sends nothing', async () => {
    const { log, actions } = recordingActions();
    const { q } = queueOf([review('a'), review('b'), review('c'), review('d', [BUSINESS])], { actions });
    await q.ready;
    void q.decide('reject');
    void q.decide('skip');
    expect([q.current.value?.company_id, q.progress.value]).toEqual(['c', 3]);
    await q.decide('clear', ['importer']);
    q.setTab('business_type');
    await q.decide('skip');
    await flushPromises();
    expect(log).toEqual(['decision:a:reject:null', 'decision:c:clear:["importer"]']);
    expect([q.phase.value, q.decisionError.value]).toEqual(['done', null]);
    expect(q.summary.value).toEqual({ cleared: 1, rejected: 1, skipped: 2, total: 4 });
  });

  it('shows a refused reject as failed, naming the company, and leaves it out of the counts', async () => {
    const { actions } = recordingActions({ 'reject:a': async () => ({ ok: false, error: '[upstream] 500' }) });
    const { q } = queueOf([review('a'), review('b')], { actions });
    await q.ready;
    await q.decide('reject');
    expect(q.decisionError.value).toBe('「Company a」拒绝未落库：[upstream] 500');
    expect(q.summary.value.rejected).toBe(0);
    expect(q.current.value?.company_id).toBe('b');
  });

  it.each<[string, ReviewResult, string]>([
    ['a failure without text', { ok: false, error: '' }, '决策未落库'],
    ['a settlement without outcome', { ok: true } as ReviewResult, '复核响应缺少结算结果（契约漂移）'],
  ])('keeps the row current on %s', async (_name, result, text) => {
    const { actions } = recordingActions({ 'clear:a': async () => result });
    const { q } = queueOf([review('a')], { actions });
    await q.ready;
    await q.decide('clear', ['importer']);
    expect(q.decisionError.value).toBe(text);
    expect(q.current.value?.company_id).toBe('a');
    expect(q.acting.value).toBe(false);
  });

  it('blocks every decision while a pass is pending', async () => {
    const gate = deferred<ReviewResult>();
    const { log, actions } = recordingActions({ 'clear:a': () => gate.promise });
    const { q } = queueOf([review('a'), review('b')], { actions });
    await q.ready;
    const pass = q.decide('clear', ['importer']);
    void q.decide('reject');
    expect(q.acting.value).toBe(true);
    gate.resolve(cleared);
    await pass;
    expect(log).toEqual(['decision:a:clear:["importer"]']);
  });

  it('moves a business-type row settled as still_review to the outreach tab', async () => {
    const { actions } = recordingActions({
      'confirm:b': async () => ({ ok: true, outcome: 'still_review', fullyCleared: false, remainingFlags: 1 }),
    });
    const { q } = queueOf([review('a'), review('b', [BUSINESS, LOW])], { actions });
    await q.ready;
    q.setTab('business_type');
    await q.confirmBusiness(['importer']);
    expect(q.tab.value).toBe('outreach');
    expect([q.outreachCount.value, q.businessCount.value]).toEqual([2, 0]);
  });

  it('restores a rejected lead first in the queue, recovering only after the reject has settled', async () => {
    const gate = deferred<ReviewResult>();
    const { log, actions } = recordingActions({ 'reject:a': () => gate.promise });
    const { q } = queueOf([review('a'), review('b')], { actions });
    await q.ready;
    void q.decide('reject');
    const restored = q.restore('a');
    expect(q.current.value?.company_id).toBe('a');
    await flushPromises();
    expect(log).toEqual(['decision:a:reject:null']);
    gate.resolve({ ok: true, outcome: 'reject', fullyCleared: false, remainingFlags: 0 });
    await restored;
    expect(log).toEqual(['decision:a:reject:null', 'recover:a']);
    expect(q.processed.value).toEqual([]);
  });

  it('drops the evidence of a row no longer current', async () => {
    const late = deferred<LeadDetail>();
    const answers: Record<string, Promise<LeadDetail>> = { a: late.promise, b: Promise.resolve(detail({ company_name: 'B' })) };
    const { q } = queueOf([review('a'), review('b', [BUSINESS])], { fetchEvidence: (id) => answers[id]! });
    await q.ready;
    await flushPromises();
    q.setTab('business_type');
    await flushPromises();
    late.resolve(detail({ company_name: 'A' }));
    await flushPromises();
    expect(q.evidence.value?.company_name).toBe('B');
    expect(q.evidenceLoading.value).toBe(false);
  });
});

describe('ReviewQueueView', () => {
  it('works through the queue against the data service: reject, restore, pass', async () => {
    const fake = installLeadsFake();
    fake.onCommand('revision_stream_restart', () => null);
    const rows = [review('a'), review('b')];
    fake.onCommand('fetch_data_view', (args) => {
      if (args.viewType === 'leads_list') {
        expect(String(args.query)).toContain('status=needs_review');
        return envelope({ leads: rows, total: 2 });
      }
      return { type: 'lead_detail', generated_at: 'g', data: detail({ company_name: String(args.taskId) }), stale: false, stale_since: null };
    });
    const posts: string[] = [];
    fake.onCommand('post_data_service', (args) => {
      posts.push(`${String(args.path)} ${JSON.stringify(args.payload)}`);
      const decision = (args.payload as { decision?: string }).decision;
      return JSON.stringify({ outcome: decision ?? 'clear', fully_cleared: decision === 'clear', remaining_flags: 0 });
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const w = mount(ReviewQueueView, { props: { baseFilters: { ...defaultLeadsFilters(), status: 'rejected' } }, attachTo: document.body });
    await flushPromises();
    expect(w.text()).toContain('第 1 / 2 条');
    expect(w.find('.review-queue__lead').text().split('Company a')).toHaveLength(2);
    expect(w.find('.review-queue__place').text()).toBe('越南 · Hanoi');
    const button = (text: string) => w.findAll('button').find((b) => b.text() === text)!;
    await button('拒绝').trigger('click');
    await button('确认拒绝（可从汇总恢复）').trigger('click');
    await flushPromises();
    await button('通过').trigger('click');
    await flushPromises();
    expect(document.body.textContent).toContain('复核通过——线索将进入交付，扣除 10 credits');
    const confirm = Array.from(document.querySelectorAll('button')).find((b) => b.textContent?.trim() === '确认并通过（10 credits）')!;
    confirm.click();
    await flushPromises();
    expect(w.text()).toContain('复核完成');
    expect(w.text()).toContain('通过 1 · 拒绝 1 · 跳过（不扣费） 0');
    await button('恢复复核').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('Company a');
    expect(posts).toEqual([
      '/api/v1/leads/review-decision {"company_id":"a","decision":"reject","target_customer_types":null}',
      '/api/v1/leads/review-decision {"company_id":"b","decision":"clear","target_customer_types":["importer"]}',
      '/api/v1/leads/review-recover {"company_id":"a"}',
    ]);
    w.unmount();
  });
});
