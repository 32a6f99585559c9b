// The task board and its panels in the real window against the stand-in: a
// background check followed from the queue to its report and the full
// report opened, contact mining followed to its contacts, a queued check
// cancelled and a failed one re-run, and a prospecting task's drill-down.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, beforeEach, describe, it } from 'node:test';

import { click, loginLocal, shot, startLocalRoad, text, until as pollUntil } from './shell-support.mjs';

// This file's cases wait up to 15 s, polling every 100 ms.
const until = (probe, options) => pollUntil(probe, { timeoutMs: 15000, intervalMs: 100, ...options });

describe('tasks in the real window', { timeout: 150_000 }, () => {
  let road;
  let driver;
  let controller;

  const config = (body) => controller.control('data', '/config', { method: 'POST', body });
  const serviceGet = async (path) => {
    const r = await fetch(`${controller.dataServiceUrl}${path}`, { signal: AbortSignal.timeout(5000) });
    assert.equal(r.status, 200, path);
    return r.json();
  };
  // Through the page's own data client, as the agent's request cards do.
  const pagePost = (path, body) =>
    driver.executeAsync(
      'const [p, b, done] = arguments; window.__tirn_probes.post(p, b).then((r) => done(r), (e) => done({ error: String(e) }));',
      [path, body],
    );
  const drawerText = () => text(driver, '.drilldown-panel, [class*="drilldown-panel"]');
  const waitDrawer = (snippet, what = snippet, timeoutMs = 20_000) =>
    until(async () => (await drawerText())?.includes(snippet), { timeoutMs, what });
  const openRow = async (taskId) => {
    await until(() => driver.execute(`return !!document.querySelector('tr[data-row-id="${taskId}"]')`), { what: `the row of ${taskId}` });
    await driver.execute(`document.querySelector('tr[data-row-id="${taskId}"]').scrollIntoView({ block: 'center' })`);
    await click(driver, `tr[data-row-id="${taskId}"] td.col-market`);
  };
  const clickButton = (label, scope = 'body') =>
    driver.execute(
      `const b = [...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find((x) => x.innerText.trim() === ${JSON.stringify(label)} && !x.disabled);
       if (b) b.click(); return !!b;`,
    );
  const pressButton = async (label, scope) => until(() => clickButton(label, scope), { what: `the button ${label}` });

  let leads;
  before(async () => {
    road = await startLocalRoad();
    ({ driver, controller } = road);
    await loginLocal(driver);
    await config({ taskQueueMs: 700, taskRunMs: 2500 });
    const list = await serviceGet('/api/v1/workspace/leads?offset=0&limit=60&sort=score&order=desc');
    leads = list.data.leads.filter((l) => l.status !== 'ignored' && l.review_state !== 'human_rejected' && l.has_email);
    assert.ok(leads.length >= 4, 'enough leads to work with');
    await pressButton('任务', '.sidebar');
    await until(() => driver.execute('return !!document.querySelector(".tasks-view tbody tr")'), { what: 'the board rows' });
  });

  after(async () => {
    await road?.stop();
  });

  // A case that fails with the report open must not leave it over the board
  // for the next one.
  beforeEach(async () => {
    await driver.execute('document.querySelector(".popup__close")?.click()');
    await until(async () => !(await driver.execute('return !!document.querySelector(".popup")')), { what: 'no report popup' });
  });

  it('follows a background check from the queue to its report and opens the full report', async () => {
    // Held in the queue until the panel is open, so each state can be seen.
    await config({ autoAdvanceTasks: false });
    const lead = leads[0];
    const run = await pagePost('/api/v1/profiling/run', { company_name: lead.company_name, company_id: lead.company_id, website: null, depth: 'standard', force: true });
    assert.equal(run.outcome, 'submitted', JSON.stringify(run));
    await openRow(run.task_id);
    await waitDrawer('排队中', 'the queued check');
    await shot(driver, 'tasks-board');
    await config({ autoAdvanceTasks: true });
    await waitDrawer('调查阶段：身份核实', 'the running check');
    await shot(driver, 'tasks-profiling-running');
    await waitDrawer('背调建议', 'the report summary', 30_000);
    await shot(driver, 'tasks-profiling-report');
    await pressButton('查看完整报告');
    await until(() => driver.execute('return !!document.querySelector(".popup[role=dialog]")'), { what: 'the report popup' });
    await pressButton('展开报告全文', '.popup');
    await until(() => driver.execute('return !!document.querySelector(".popup .appendix__toggle")'), { what: 'the folded appendix' });
    const toggle = await text(driver, '.popup .appendix__toggle');
    assert.match(toggle, /来源附录（3）/);
    assert.ok(await driver.execute('return !!document.querySelector(".popup .report-source-link[aria-label=\\"来源\\"]")'));
    assert.match(await text(driver, '.popup'), /免责声明/);
    await shot(driver, 'tasks-full-report');
    // The report settles its scroll position over a few frames after the body
    // opens; a click that lands while it moves misses, so it is tried again
    // while the appendix is still shut.
    await until(
      async () => {
        if ((await driver.execute('return document.querySelector(".popup .appendix__toggle").getAttribute("aria-expanded")')) !== 'true') {
          await click(driver, '.popup .appendix__toggle');
          await sleep(300);
        }
        return (await text(driver, '.popup .appendix__panel'))?.includes('工商登记信息');
      },
      { what: 'the opened appendix' },
    ).catch(async (error) => {
      await shot(driver, 'tasks-report-appendix-failed');
      throw error;
    });
    await driver.execute('document.querySelector(".popup .appendix").scrollIntoView({ block: "start" })');
    await shot(driver, 'tasks-report-appendix');
    await click(driver, '.popup .popup__close');
    await until(async () => !(await driver.execute('return !!document.querySelector(".popup")')), { what: 'the popup to close' });
  });

  it('follows contact mining to the mined contacts', async () => {
    await config({ autoAdvanceTasks: false });
    const lead = leads[1];
    const run = await pagePost('/api/v1/leads/enrich/run', { company_id: lead.company_id, force: true });
    assert.equal(run.outcome, 'submitted', JSON.stringify(run));
    await openRow(run.task_id);
    await waitDrawer('挖掘阶段：抓取官网页面', 'the running mining');
    await config({ autoAdvanceTasks: true });
    await waitDrawer('联系人可信度', 'the mined contacts', 30_000);
    const body = await drawerText();
    assert.match(body, /邮箱/);
    assert.match(body, /@/);
    await shot(driver, 'tasks-enrich-panel');
  });

  it('cancels a queued check and re-runs a failed one', async () => {
    await config({ autoAdvanceTasks: false });
    const queued = await pagePost('/api/v1/profiling/run', { company_name: leads[2].company_name, company_id: leads[2].company_id, website: null, depth: 'quick', force: true });
    await openRow(queued.task_id);
    await waitDrawer('排队中', 'the queued check');
    await pressButton('取消任务');
    await pressButton('确认取消');
    await waitDrawer('任务已取消', 'the cancelled card');
    assert.equal((await serviceGet(`/api/v1/profiling/status/${queued.task_id}`)).status, 'cancelled');
    await shot(driver, 'tasks-cancelled');

    const failing = await pagePost('/api/v1/profiling/run', { company_name: leads[3].company_name, company_id: leads[3].company_id, website: null, depth: 'standard', force: true });
    await controller.control('data', '/tasks/finish', { method: 'POST', body: { task_id: failing.task_id, status: 'failed', error_message: '联网检索超时，可稍后重试', failure_kind: 'transient' } });
    await openRow(failing.task_id);
    await waitDrawer('联网检索超时，可稍后重试', 'the failed card');
    await pressButton('重试');
    await until(() => driver.execute('return document.body.innerText.includes("确认重新发起？")'), { what: 'the re-run confirmation' });
    await shot(driver, 'tasks-rerun-confirm');
    await pressButton('重新发起');
    await waitDrawer('已重新发起，正在任务板运行', 'the re-run notice');
    const board = await serviceGet('/api/v1/workspace/task-board?task_type=profiling&offset=0&limit=10&sort=created_at&order=desc');
    const rerun = board.data.tasks.find((t) => t.rerun_of === failing.task_id);
    assert.ok(rerun, 'the re-run is a new task');
    await until(() => driver.execute(`return document.querySelector('tr[data-row-id="${rerun.task_id}"]')?.innerText.includes('重跑自')`), {
      what: 'the re-run on the board',
    });
    await shot(driver, 'tasks-rerun-board');
    await config({ autoAdvanceTasks: true });
  });

  it('opens a prospecting task in the drill-down', async () => {
    await pressButton('拓客', '.tasks-view');
    const board = await serviceGet('/api/v1/workspace/task-board?task_type=discover&offset=0&limit=10&sort=created_at&order=desc');
    const task = board.data.tasks.find((t) => t.status === 'completed') ?? board.data.tasks[0];
    await openRow(task.task_id);
    await waitDrawer('执行摘要', 'the drill-down').catch(async (error) => {
      await shot(driver, 'tasks-drilldown-failed');
      throw error;
    });
    await shot(driver, 'tasks-drilldown');
  });
});
