import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import { resetVaultForTests } from '@/bindings/vaultAuth';
import { resetInFlightForTests } from '@/data/inFlight';
import { resetRevisionSignalForTests } from '@/data/revisionSignal';
import TaskEnrichPanel from '@/tasks/components/TaskEnrichPanel.vue';
import TaskProfilingPanel from '@/tasks/components/TaskProfilingPanel.vue';
import TaskDrilldown from '@/tasks/components/TaskDrilldown.vue';
import TasksView from '@/tasks/components/TasksView.vue';
import DataTable from '@/shared/components/DataTable.vue';
import { useLeadActionGate } from '@/tasks/profiling';
import { CommandFailure, FakeVault, installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;

const row = (id: string, extra: Record<string, unknown> = {}) => ({
  task_id: id, product: 'pump', market: 'DE', status: 'completed', lead_count: 3,
  created_at: '2026-03-01T08:00:00Z', completed_at: '2026-03-01T08:02:05Z', ...extra,
});
const board = (tasks: unknown[], total = tasks.length) => ({
  type: 'task_board', generated_at: 'g', data: { tasks, total }, stale: false, stale_since: null,
});
const notFound = (detail = 'not found') => new CommandFailure({ kind: 'not_found', detail });

beforeEach(() => {
  vi.useFakeTimers();
  resetVaultForTests();
  resetInFlightForTests();
  resetRevisionSignalForTests();
  fake = installFake();
  new FakeVault().install(fake);
  fake.onCommand('load_config', () => ({ dataServiceUrl: 'http://ds' }));
  sessionStorage.clear();
});
afterEach(() => vi.useRealTimers());

function serveRaw(routes: Record<string, unknown>) {
  fake.onCommand('get_data_service_raw', (args) => {
    const value = routes[String(args.path)];
    if (value === undefined) throw notFound(`no route ${String(args.path)}`);
    if (value instanceof CommandFailure) throw value;
    return JSON.stringify(value);
  });
}

async function mountBoard(tasks: (query: string) => unknown, depth: unknown = { queued: 0, generated_at: 'g' }) {
  fake.onCommand('fetch_data_view', (args) => tasks(String(args.query)));
  serveRaw({ '/api/v1/workspace/leads/queue-depth': depth });
  const wrapper = mount(TasksView, { props: { selectedId: null, selectedLeadId: null } });
  await flushPromises();
  return wrapper;
}

describe('TasksView', () => {
  it('lists tasks with the kind, badge, duration and the re-run chips of the page', async () => {
    const w = await mountBoard(() =>
      board([row('t-2', { rerun_of: 't-1', status: 'queued' }), row('t-1', { status: 'failed', task_type: 'discover' }), row('t-0', { rerun_of: 't-9', task_type: 'enrich', credits: 50 })]),
    );
    const rows = w.findAll('tbody tr');
    expect(rows.map((r) => r.find('.tasks-view__product').text())).toEqual(['pump重跑自 t-1', 'pump已被重跑', 'pump重跑自 t-9']);
    expect(rows[0]!.find('.col-status').text()).toBe('排队中');
    expect(rows[0]!.find('.col-task_type').text()).toBe('拓客');
    expect(rows[2]!.find('.col-task_type').text()).toBe('挖掘');
    expect(rows[1]!.find('.col-duration .data-table__text').text()).toBe('2m 05s');
    expect(rows[2]!.find('.col-credits').text()).toBe('50');
    expect(rows[0]!.find('.col-credits').text()).toBe('—');
    expect(w.text()).toContain('排队中 0 个');
  });

  it('fails the whole page on an unknown task kind', async () => {
    const w = await mountBoard(() => board([row('t-1', { task_type: 'outreach' })]));
    expect(w.text()).toContain('无法加载任务');
    expect(w.find('tbody').exists()).toBe(false);
  });

  it('hides the queue depth on a 404 and still shows the board', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const w = await mountBoard(() => board([row('t-1')]), notFound('queue-depth'));
    expect(w.text()).not.toContain('排队中 ');
    expect(w.findAll('tbody tr')).toHaveLength(1);
    expect(warn.mock.calls[0]?.[0]).toBe('[TasksView] 队列深度读数不可得，已隐藏：');
  });

  it('does not refetch for the same kind twice, and goes to page 1 with the kind for another', async () => {
    const w = await mountBoard(() => board(Array.from({ length: 10 }, (_, i) => row(`t-${i}`)), 40));
    const queries = () => fake.callsOf('fetch_data_view').map((a) => String(a.query));
    const chips = w.findAll('[aria-label="按任务类型筛选"] button');
    expect(chips.map((c) => c.text())).toEqual(['全部', '拓客', '背调', '挖掘']);
    await chips[0]!.trigger('click');
    await flushPromises();
    expect(queries()).toHaveLength(1);
    await chips[2]!.trigger('click');
    await flushPromises();
    expect(queries().at(-1)).toBe('task_type=profiling&offset=0&limit=10&sort=created_at&order=desc');
    expect(chips[2]!.attributes('aria-pressed')).toBe('true');
    await chips[2]!.trigger('click');
    await flushPromises();
    expect(queries()).toHaveLength(2);
  });

  it('leaves the table alone while a kind change waits for its page', async () => {
    const w = await mountBoard(() => board([row('t-1'), row('t-2')]));
    const table = w.findComponent(DataTable);
    const before = (table.props() as Record<string, unknown>).getRowId;
    let answer: () => void = () => undefined;
    fake.onCommand('fetch_data_view', () => new Promise((resolve) => (answer = () => resolve(board([row('t-3')])))));
    await w.findAll('[aria-label="按任务类型筛选"] button')[2]!.trigger('click');
    await flushPromises();
    // The view rendered the pressed chip; a new row-id function would have rendered the whole table with it.
    expect(w.findAll('[aria-label="按任务类型筛选"] button')[2]!.attributes('aria-pressed')).toBe('true');
    expect((table.props() as Record<string, unknown>).getRowId).toBe(before);
    answer();
    await flushPromises();
    w.unmount();
  });

  it('emits the clicked row and marks every row of the selected company', async () => {
    const w = await mountBoard(() => board([row('e-1', { task_type: 'enrich', company_id: 'c-1' }), row('e-2', { task_type: 'enrich', company_id: 'c-1' }), row('t-1')]));
    await w.setProps({ selectedLeadId: 'c-1' });
    expect(w.findAll('tbody tr.is-selected')).toHaveLength(2);
    await w.findAll('tbody tr')[2]!.trigger('click');
    expect(w.emitted('select')?.[0]?.[0]).toMatchObject({ task_id: 't-1', task_type: 'discover' });
  });

  it('offers the chat when there are no tasks', async () => {
    const w = await mountBoard(() => board([]));
    expect(w.text()).toContain('暂无任务');
    await w.find('[aria-label="视图导航"] button').trigger('click');
    expect(w.emitted('goto-chat')).toHaveLength(1);
  });
});

const STATUS = '/api/v1/profiling/status/p-1';
const LOCAL = '/api/v1/profiling/local/p-1';
const none = { outcome: 'none', task_id: 'p-1', report_row: null, error_message: null };
const status = (s: string, extra: Record<string, unknown> = {}) => ({
  task_id: 'p-1', status: s, queue_position: null, error_message: null, error_step: null, company_name: 'Acme', depth: 'standard', ...extra,
});
const task = { task_id: 'p-1', product: 'Acme', market: 'Hanoi, VN', status: 'completed', company_id: 'c-1' };
const leadDetail = (extra: Record<string, unknown> = {}) => ({
  type: 'lead_detail', generated_at: 'g', stale: false, stale_since: null,
  data: {
    company_name: 'Acme', tier: 'A', country_city: '', sector: '', composite_score: null, score_breakdown: null, is_competitor: false,
    google_maps_rating: null, google_maps_reviews: null, mail_status: 'none', mail_sent_at: null, mail_replied_at: null, phone: '',
    website: '', address: '', is_existing_customer: false, likely_retailer: false, needs_review: false, review_state: 'pending',
    source_url: '', created_at: '', task_id: '', product: '', market: '', source_task_status: null, ...extra,
  },
});

async function mountPanel(statusReply: unknown, detail: unknown = leadDetail()) {
  serveRaw({ [LOCAL]: none, [STATUS]: statusReply });
  fake.onCommand('fetch_data_view', () => {
    if (detail instanceof CommandFailure) throw detail;
    return detail;
  });
  const w = mount(TaskProfilingPanel, { props: { task }, attachTo: document.body });
  await flushPromises();
  return w;
}

describe('TaskProfilingPanel', () => {
  it.each([
    ['a queued check', status('queued', { queue_position: 2 }), '排队中', true],
    ['an accepted check', status('accepted'), '已受理', true],
    ['a running check', status('running'), '进行中', false],
    ['a cancelled check', status('cancelled'), '已取消', false],
  ])('shows %s with its badge and cancel control', async (_label, reply, badge, cancellable) => {
    const w = await mountPanel(reply);
    expect(w.find('.task-badge').text()).toBe(badge);
    expect(w.findAll('button').some((b) => b.text() === '取消任务')).toBe(cancellable);
    w.unmount();
  });

  it('shows a cancelled check as cancelled, not failed, and offers no re-run', async () => {
    const w = await mountPanel(status('cancelled'));
    expect(w.find('.failure-card__title').text()).toBe('任务已取消');
    expect(w.text()).toContain('该任务在排队中被取消，未开始执行，也不会计费');
    expect(w.text()).not.toContain('背调任务未完成');
    expect(w.findAll('button').some((b) => b.text() === '重试')).toBe(false);
    w.unmount();
  });

  it('offers the re-run of a failed check with the cost, and none for an ignored lead', async () => {
    const w = await mountPanel(status('failed', { error_message: '联网检索超时', failure_kind: 'transient' }));
    expect(w.text()).toContain('联网检索超时');
    expect(w.text()).toContain('该任务已失败；重试将按原参数重新发起');
    w.unmount();
    const blocked = await mountPanel(status('failed', { failure_kind: 'transient' }), leadDetail({ ignore_reason: 'non_buyer' }));
    expect(blocked.text()).toContain('该线索已被忽略，无法发起下游动作。请先「撤销忽略」后再试。');
    expect(blocked.findAll('button').some((b) => b.text() === '重试')).toBe(false);
    blocked.unmount();
  });

  it('says where to start anew when a failed check left no re-run parameters', async () => {
    serveRaw({ [LOCAL]: { outcome: 'terminal', task_id: 'p-1', report_row: null, error_message: '联网调查超时' } });
    fake.onCommand('fetch_data_view', () => leadDetail());
    const w = mount(TaskProfilingPanel, { props: { task }, attachTo: document.body });
    await flushPromises();
    expect(w.text()).toContain('联网调查超时');
    expect(w.findAll('button').some((b) => b.text() === '重试')).toBe(false);
    expect(w.find('.failure-card').text()).toContain('无法获取原任务参数，暂不能重新发起；可在线索的「背调」中重新发起。');
    expect(w.findAll('button').some((b) => b.text() === '在 Leads 中查看 →')).toBe(true);
    w.unmount();
  });

  it('offers no re-run while the lead is being read, nor after that read failed, and says why', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let answer: (v: unknown) => void = () => undefined;
    serveRaw({ [LOCAL]: none, [STATUS]: status('failed', { failure_kind: 'transient' }) });
    fake.onCommand('fetch_data_view', () => new Promise((resolve) => (answer = resolve)));
    const reading = mount(TaskProfilingPanel, { props: { task }, attachTo: document.body });
    await flushPromises();
    expect(reading.text()).toContain('正在读取该线索的复核状态，读取完成前不能发起计费动作');
    expect(reading.findAll('button').some((b) => b.text() === '重试')).toBe(false);
    answer(leadDetail());
    await flushPromises();
    expect(reading.findAll('button').some((b) => b.text() === '重试')).toBe(true);
    reading.unmount();
    const failed = await mountPanel(status('failed', { failure_kind: 'transient' }), new CommandFailure({ kind: 'network', detail: 'refused' }));
    await vi.advanceTimersByTimeAsync(6000);
    expect(failed.text()).toContain('未能读取该线索的复核状态，暂不能发起计费动作（');
    expect(failed.findAll('button').some((b) => b.text() === '重试')).toBe(false);
    expect(error).toHaveBeenCalled();
    failed.unmount();
  });

  it.each([
    ['a fresh record of the same task from a board refresh', (w: ReturnType<typeof mount>) => w.setProps({ task: { ...task, status: 'failed' } })],
    ['the same record handed down again', (w: ReturnType<typeof mount>) => w.setProps({ task })],
    ['a press inside the question', async () => {
      document.querySelector('.confirm-popover__body')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      await nextTick();
    }],
  ])('keeps the re-run question of a failed check open through %s, and closes it on 取消', async (_label, settle) => {
    const w = await mountPanel(status('failed', { error_message: '联网调查超时', failure_kind: 'transient' }));
    const retry = w.findAll('button').find((b) => b.text() === '重试')!;
    (retry.element as HTMLButtonElement).focus();
    await retry.trigger('click');
    await flushPromises();
    expect(document.querySelector('.confirm-popover')?.textContent).toContain('将按当前档位重新消耗一次背调额度');
    await settle(w);
    await vi.advanceTimersByTimeAsync(5000);
    expect(document.querySelector('.confirm-popover')?.textContent).toContain('将按当前档位重新消耗一次背调额度');
    expect(fake.callsOf('post_data_service')).toHaveLength(0);
    (document.querySelector('.confirm-popover__btn') as HTMLButtonElement).click();
    await nextTick();
    expect(document.querySelector('.confirm-popover')).toBeNull();
    expect(document.activeElement?.textContent).toBe('重试');
    w.unmount();
  });

  it.each([
    ['follows the running check the lost request started, without offering the retry', { task_id: 'p-2', status: 'queued', queue_position: 1 }],
    ['offers the retry again when nothing runs for the lead', null],
  ])('after a re-run whose answer was lost, reads the lead first and %s', async (_label, inflight) => {
    serveRaw({
      [LOCAL]: none,
      [STATUS]: status('failed', { failure_kind: 'transient' }),
      '/api/v1/profiling/local/p-2': { ...none, task_id: 'p-2' },
      '/api/v1/profiling/status/p-2': status('queued', { task_id: 'p-2', queue_position: 1 }),
      '/api/v1/leads/c-1/profiling': { company_id: 'c-1', report_row: null, inflight },
    });
    fake.onCommand('fetch_data_view', () => leadDetail());
    fake.onCommand('post_data_service', () => {
      throw new CommandFailure({ kind: 'network', detail: 'timed out' });
    });
    const w = mount(TaskProfilingPanel, { props: { task }, attachTo: document.body });
    await flushPromises();
    await w.findAll('button').find((b) => b.text() === '重试')!.trigger('click');
    await nextTick();
    (document.querySelector('.confirm-popover__btn--confirm') as HTMLButtonElement).click();
    await flushPromises();
    const reads = fake.callsOf('get_data_service_raw').map((a) => String(a.path));
    expect(reads).toContain('/api/v1/leads/c-1/profiling');
    expect(fake.callsOf('post_data_service')).toHaveLength(1);
    if (inflight) {
      expect(w.text()).toContain('重新发起未收到应答，但该线索已有任务在运行，已转到该任务，未再次发起');
      expect(w.find('.task-badge').text()).toBe('排队中');
      expect(w.findAll('button').some((b) => b.text() === '取消任务')).toBe(true);
      expect(w.findAll('button').some((b) => b.text() === '重试')).toBe(false);
      expect(w.text()).not.toContain('重新发起失败，请稍后重试');
    } else {
      expect(w.text()).toContain('重新发起失败，请稍后重试');
      expect(w.findAll('button').some((b) => b.text() === '重试')).toBe(true);
    }
    w.unmount();
  });
});

describe('TaskEnrichPanel', () => {
  const E_STATUS = '/api/v1/leads/enrich/status/e-1';
  const E_STATE = '/api/v1/leads/c-1/enrich';
  const mined = {
    company_id: 'c-1',
    inflight: null,
    contact_fields: {
      email: 'buy@acme.example', is_role_address: false, linkedin: null, key_decision_maker: null, decision_maker_email: null,
      decision_maker_priority: null, decision_makers: null, contact_credibility_score: 72, contact_credibility_tier: 'B',
      website: null, contact_mined_at: '2026-03-01T00:00:00Z',
    },
  };
  const eStatus = (s: string, extra: Record<string, unknown> = {}) => ({ task_id: 'e-1', status: s, error_step: null, ...extra });
  const enrichTask = (taskStatus: string) => ({ task_id: 'e-1', product: 'Acme', market: 'Hanoi, VN', status: taskStatus, company_id: 'c-1' });
  const retryShown = (w: ReturnType<typeof mount>) => w.findAll('button').some((b) => b.text() === '重试');

  async function mountEnrich(taskStatus: string, routes: Record<string, unknown>, detail: unknown = leadDetail()) {
    serveRaw({ [E_STATE]: mined, ...routes });
    fake.onCommand('fetch_data_view', () => detail);
    const w = mount(TaskEnrichPanel, { props: { task: enrichTask(taskStatus) }, attachTo: document.body });
    await flushPromises();
    return w;
  }

  it.each([
    ['its board row says so', 'cancelled', eStatus('cancelled')],
    ['its status read says so', 'running', eStatus('cancelled')],
  ])('shows a cancelled task as cancelled when %s, even beside mined contacts', async (_label, taskStatus, read) => {
    const w = await mountEnrich(taskStatus, { [E_STATUS]: read });
    expect(w.find('.task-badge').text()).toBe('已取消');
    expect(w.find('.failure-card__title').text()).toBe('任务已取消');
    expect(w.text()).toContain('该任务在排队中被取消，未开始执行，也不会计费');
    expect(retryShown(w)).toBe(false);
    w.unmount();
  });

  it.each([
    ['the status read at opening says running', eStatus('running')],
    ['the status read at opening failed', null],
  ])('says one status in header and body while the run waits its turn: %s', async (_label, read) => {
    const waiting = { company_id: 'c-1', contact_fields: null, inflight: { task_id: 'e-1', status: 'queued', queue_position: 2 } };
    const w = await mountEnrich('running', read ? { [E_STATE]: waiting, [E_STATUS]: read } : { [E_STATE]: waiting });
    expect(w.find('.run-progress').text()).toContain('排队中');
    expect(w.find('.run-progress').text()).toContain('前方还有 2 个挖掘任务');
    expect(w.find('.task-badge').text()).toBe('排队中');
    w.unmount();
  });

  it.each([
    ['rejected', leadDetail({ review_state: 'human_rejected' }), '该线索已被人工拒绝复核'],
    ['ignored', leadDetail({ ignore_reason: 'non_buyer' }), '该线索已被忽略'],
  ])('offers no charged re-run of a failed task for a %s lead, and says why', async (_label, detail, reason) => {
    const w = await mountEnrich('failed', { [E_STATUS]: eStatus('failed', { error_message: '官网无法访问', failure_kind: 'transient' }) }, detail);
    expect(w.text()).toContain('官网无法访问');
    expect(w.find('.enrich-panel__block').text()).toContain(reason);
    expect(retryShown(w)).toBe(false);
    w.unmount();
  });

  it('follows the mining task that a re-run with a lost answer started, and offers no second re-run', async () => {
    const w = await mountEnrich('failed', { [E_STATUS]: eStatus('failed', { error_message: '官网无法访问', failure_kind: 'transient' }) });
    fake.onCommand('post_data_service', () => {
      serveRaw({
        [E_STATE]: { company_id: 'c-1', contact_fields: null, inflight: { task_id: 'e-2', status: 'running', queue_position: null } },
        [E_STATUS]: eStatus('failed'),
        '/api/v1/leads/enrich/status/e-2': eStatus('running', { task_id: 'e-2' }),
      });
      throw new CommandFailure({ kind: 'network', detail: 'timed out' });
    });
    await w.findAll('button').find((b) => b.text() === '重试')!.trigger('click');
    await nextTick();
    (document.querySelector('.confirm-popover__btn--confirm') as HTMLButtonElement).click();
    await flushPromises();
    expect(fake.callsOf('post_data_service')).toHaveLength(1);
    expect(w.text()).toContain('重新发起未收到应答，但该线索已有任务在运行，已转到该任务，未再次发起');
    expect(w.text()).toContain('挖掘进行中');
    expect(w.find('.failure-card').exists()).toBe(false);
    expect(w.find('.task-badge').text()).toBe('进行中');
    w.unmount();
  });
});

describe('lead action gate', () => {
  it('drops the answer for a company that is no longer current', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const ds = { fetchView: vi.fn(() => new Promise<never>((resolve) => answers.push(resolve as (v: unknown) => void))) };
    const id = ref<string | null>('c-1');
    const gate = useLeadActionGate(id, { ds: ds as never });
    id.value = 'c-2';
    await nextTick();
    answers[0]!(leadDetail({ review_state: 'human_rejected' }));
    await flushPromises();
    expect(gate.blockReason.value).toBe('正在读取该线索的复核状态，读取完成前不能发起计费动作');
    answers[1]!(leadDetail({ needs_review: true }));
    await flushPromises();
    expect([gate.pendingReview.value, gate.blockReason.value]).toEqual([true, null]);
    expect(ds.fetchView).toHaveBeenCalledWith('lead_detail', { taskId: 'c-2' });
  });
});

describe('TaskDrilldown of a failed prospecting task', () => {
  it.each([
    ['transient', true],
    ['config', false],
  ])('with failure kind %s offers 重试 with its cost beside it: %s', async (kind, offered) => {
    fake.onCommand('fetch_data_view', () => ({ type: 'leads_list', generated_at: 'g', stale: false, stale_since: null, data: { leads: [], total: 0 } }));
    const data = {
      leads: [], total: 0, total_leads: 0, produced_count: 0, tier_distribution: { A: 0, B: 0, C: 0, D: 0 }, status: 'failed',
      created_at: null, completed_at: null, error_step: 'search', error_message: '搜索服务暂时不可用', failure_kind: kind, market_intel: null,
    };
    const w = mount(TaskDrilldown, {
      props: {
        task: { task_id: 't-9', product: 'pump', market: 'DE', status: 'failed', task_type: 'discover', created_at: '', lead_count: 0, search_context: null },
        payload: { type: 'task_leads', generated_at: 'g', data } as never,
        loading: false,
        error: null,
        query: { page: 1, tier: null, sort: 'created_at', order: 'desc' },
      },
      attachTo: document.body,
    });
    await flushPromises();
    expect(w.findAll('button').some((b) => b.text() === '重试')).toBe(offered);
    expect(w.text().includes('该任务已失败；重试将按原参数重新发起，将按新增条数消耗拓客额度（每条 10 credits）。')).toBe(offered);
    w.unmount();
  });
});
