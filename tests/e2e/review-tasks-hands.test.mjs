// The review queue and the task panels in a person's hands, in the real
// window against the stand-in: skipping in the review queue records nothing
// at the service and is counted in the summary, a cancelled background
// check and a cancelled mining task show as cancelled, not as failed, an
// open drill-down of a running task follows it to its end, a failed check
// is tried again from its panel, and a re-check keeps the old report on
// show until the new one lands. Every press is a WebDriver element click.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { click, loginLocal, shot, startLocalRoad, text, until as pollUntil } from './shell-support.mjs';

const until = (probe, options) => pollUntil(probe, { timeoutMs: 15_000, intervalMs: 100, ...options });

describe('review queue and task panels in hand', { timeout: 180_000 }, () => {
  let road;
  let driver;
  let controller;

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
  // Marks the enabled button with that label inside `scope` so that the driver can click it.
  const markButton = (scope, label) =>
    driver.execute(
      `document.querySelectorAll('[data-hands]').forEach((el) => el.removeAttribute('data-hands'));
       const b = [...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find((x) => x.innerText.trim() === ${JSON.stringify(label)} && !x.disabled);
       if (b) b.setAttribute('data-hands', '1');
       return !!b;`,
    );
  const pressButton = async (scope, label) => {
    await until(() => markButton(scope, label), { what: `the button ${label}` });
    await click(driver, '[data-hands="1"]');
  };
  // A drawer still sliding open moves its buttons under the pointer: press once it has come to rest.
  const pressInDrawer = async (scope, label) => {
    await until(() => markButton(scope, label), { what: `the button ${label}` });
    await driver.transitionsOver();
    await click(driver, '[data-hands="1"]');
  };
  const progress = () => driver.execute(`return document.querySelector('.review-queue__progress')?.textContent.replace(/\\s+/g, ' ').trim() ?? ''`);
  const drawerText = () => text(driver, '.drilldown-panel, [class*="drilldown-panel"]');
  const openRow = async (taskId) => {
    await until(() => driver.execute(`return !!document.querySelector('tr[data-row-id="${taskId}"]')`), { what: `the row of ${taskId}`, timeoutMs: 20_000 });
    await driver.execute(`document.querySelector('tr[data-row-id="${taskId}"]').scrollIntoView({ block: 'center' })`);
    await click(driver, `tr[data-row-id="${taskId}"] td.col-market`);
  };

  let leads;
  before(async () => {
    road = await startLocalRoad();
    ({ driver, controller } = road);
    await loginLocal(driver);
    const list = await serviceGet('/api/v1/workspace/leads?offset=0&limit=60&sort=score&order=desc');
    leads = list.data.leads.filter((l) => l.status !== 'ignored' && l.review_state !== 'human_rejected');
    assert.ok(leads.length >= 4, 'enough leads to work with');
  });

  after(async () => {
    await road?.stop();
  });

  it('skips through the review queue without a request to the service; the counter and the summary agree', async () => {
    await pressButton('.sidebar', '线索');
    await until(() => driver.execute(`const b = document.querySelector('.queue-btn'); return !!b && !b.disabled`), { what: 'the queue button' });
    await click(driver, '.queue-btn');
    await until(async () => /^第 1 \/ \d+ 条$/.test(await progress()), { what: 'the loaded queue', timeoutMs: 30_000 });
    const total = Number((await progress()).match(/\/ (\d+) 条/)[1]);
    assert.ok(total >= 2, `a queue to work through (${total})`);
    await controller.control('gateway', '/requests', { method: 'DELETE' });

    let skipped = 0;
    for (let guard = 0; guard < 3 * total + 5; guard++) {
      const state = await driver.execute(`
        if (document.querySelector('.review-queue__done')) return 'done';
        return document.querySelector('.review-queue__company') ? 'row' : 'tab';`);
      if (state === 'done') break;
      if (state === 'tab') {
        // The outreach tab is worked through; the rest wait on the business-type tab.
        await click(driver, '.review-queue__tab:last-of-type');
        await until(() => driver.execute(`return !!document.querySelector('.review-queue__company, .review-queue__done')`), { what: 'the other tab' });
        continue;
      }
      assert.equal(await progress(), `第 ${skipped + 1} / ${total} 条`);
      await pressButton('.review-queue__footer', '跳过（不扣费）');
      skipped += 1;
      await until(
        async () => (await driver.execute(`return !!document.querySelector('.review-queue__done')`)) || (await progress()) !== `第 ${skipped} / ${total} 条`,
        { what: `the skip of lead ${skipped}` },
      );
      if (skipped === 1) await shot(driver, 'hands-review-skip');
    }

    await until(() => driver.execute(`return !!document.querySelector('.review-queue__done')`), { what: 'the summary' });
    assert.equal(skipped, Math.min(total, 100));
    const counts = (await text(driver, '.review-queue__counts')).replace(/\s+/g, ' ').trim();
    assert.equal(counts, `通过 0 · 拒绝 0 · 跳过（不扣费） ${skipped}`);
    assert.equal(await driver.execute(`return !!document.querySelector('.review-queue__warning')`), false, 'no decision error');
    const decisions = await controller.control('gateway', '/requests?server=data&path=/api/v1/leads/review-decision');
    assert.deepEqual(decisions, [], 'a skip sends no review decision');
    await shot(driver, 'hands-review-summary');
    await pressButton('.review-queue', '返回线索');
    await until(async () => !(await driver.execute(`return !!document.querySelector('.review-queue')`)), { what: 'the queue to close' });
  });

  it('shows a cancelled background check and a cancelled mining task as cancelled', async () => {
    await controller.control('data', '/config', { method: 'POST', body: { autoAdvanceTasks: false } });
    const check = await pagePost('/api/v1/profiling/run', { company_name: leads[0].company_name, company_id: leads[0].company_id, website: null, depth: 'quick', force: true });
    assert.equal(check.outcome, 'submitted', JSON.stringify(check));
    assert.equal((await pagePost(`/api/v1/profiling/tasks/${check.task_id}/cancel`, {})).outcome, 'cancelled');
    const mining = await pagePost('/api/v1/leads/enrich/run', { company_id: leads[1].company_id, force: true });
    assert.ok(mining.task_id, JSON.stringify(mining));
    assert.equal((await pagePost(`/api/v1/leads/enrich/tasks/${mining.task_id}/cancel`, {})).outcome, 'cancelled');

    await pressButton('.sidebar', '任务');
    await until(() => driver.execute('return !!document.querySelector(".tasks-view tbody tr")'), { what: 'the board rows' });
    // The check's card carries the service's own words; the mining panel's card has fixed ones.
    for (const [taskId, name, words] of [
      [check.task_id, 'check', '任务在排队中被取消'],
      [mining.task_id, 'mining', '该任务在排队中被取消，未开始执行，也不会计费'],
    ]) {
      await openRow(taskId);
      await until(() => driver.execute(`return !!document.querySelector('[class*="drilldown-panel"] .failure-card--cancelled')`), {
        what: `the cancelled card of the ${name}`,
        timeoutMs: 20_000,
      });
      // The panel widens from nothing as it opens, and a box with no room yields no text: wait for the words.
      const body = await until(async () => {
        const shown = await drawerText();
        return shown?.includes('任务已取消') && shown.includes(words) ? shown : null;
      }, { what: `the words of the cancelled ${name}` });
      assert.equal(await text(driver, '[class*="drilldown-panel"] .task-badge'), '已取消');
      assert.ok(!body.includes('未完成（服务端未返回失败详情）'), body);
      assert.equal(await markButton('.drilldown-panel, [class*="drilldown-panel"]', '重试'), false, 'no re-run of a cancelled task');
      await shot(driver, `hands-cancelled-${name}`);
    }
    await controller.control('data', '/config', { method: 'POST', body: { autoAdvanceTasks: true } });
  });

  const badge = () => text(driver, '[class*="drilldown-panel"] .task-badge');
  const finish = (taskId, body = {}) => controller.control('data', '/tasks/finish', { method: 'POST', body: { task_id: taskId, ...body } });

  it('follows a running prospecting task in its open drill-down until it ends', async () => {
    await controller.control('data', '/config', { method: 'POST', body: { autoAdvanceTasks: false } });
    const rerun = await pagePost('/api/v1/leads/tasks/t-2409/rerun', {});
    assert.ok(rerun.task_id, JSON.stringify(rerun));
    await pressButton('.sidebar', '任务');
    await openRow(rerun.task_id);
    await until(async () => ['排队中', '进行中', '已受理'].includes(await badge()), { what: 'the running task in its drill-down' });
    await finish(rerun.task_id);
    await until(async () => (await badge()) === '已完成', { what: 'the drill-down reaching the end', timeoutMs: 30_000 });
    await shot(driver, 'hands-drilldown-followed');
    await click(driver, 'button[aria-label="关闭下钻"]');
  });

  it('tries a failed background check again from its panel', async () => {
    const check = await pagePost('/api/v1/profiling/run', { company_name: leads[2].company_name, company_id: leads[2].company_id, website: null, depth: 'quick', force: true });
    assert.equal(check.outcome, 'submitted', JSON.stringify(check));
    await finish(check.task_id, { status: 'failed', error_message: '联网调查超时：目标站点多次无响应', failure_kind: 'transient' });
    await controller.control('data', '/requests', { method: 'DELETE' });
    // The board learns of the failure first, so that its refresh does not redraw the panel under the pointer.
    await until(() => driver.execute(`return document.querySelector('tr[data-row-id="${check.task_id}"] .col-status')?.innerText.includes('失败') ?? false`), {
      what: 'the failed check on the board',
      timeoutMs: 30_000,
    });
    await openRow(check.task_id);
    await until(async () => (await drawerText())?.includes('联网调查超时'), { what: 'the failure card' });
    await pressInDrawer('[class*="drilldown-panel"]', '重试');
    // One press asks, and the question stays until it is answered.
    await until(() => driver.execute('return !!document.querySelector(".confirm-popover")'), { what: 'the re-run question' });
    assert.match(await text(driver, '.confirm-popover'), /将按当前档位重新消耗一次背调额度/);
    await pressButton('.confirm-popover', '重新发起');
    await until(async () => (await drawerText())?.includes('已重新发起，正在任务板运行'), { what: 'the re-run notice' });
    const reruns = await controller.control('data', `/requests?server=data&method=POST&path=/api/v1/profiling/tasks/${check.task_id}/rerun`);
    assert.equal(reruns.length, 1, 'one re-run request');
    await shot(driver, 'hands-failed-check-retried');
    await click(driver, 'button[aria-label="关闭下钻"]');
  });

  it('keeps the old report on show, marked as the previous one, while a re-check runs', async () => {
    // A finished check of its own: its panel leads to the lead, whose section has the report.
    const done = await pagePost('/api/v1/profiling/run', { company_name: leads[3].company_name, company_id: leads[3].company_id, website: null, depth: 'quick', force: true });
    assert.equal(done.outcome, 'submitted', JSON.stringify(done));
    await finish(done.task_id);
    await until(() => driver.execute(`return document.querySelector('tr[data-row-id="${done.task_id}"] .col-status')?.innerText.includes('已完成') ?? false`), {
      what: 'the finished check on the board',
      timeoutMs: 30_000,
    });
    await openRow(done.task_id);
    await pressInDrawer('[class*="drilldown-panel"]', '在 Leads 中查看 →');
    await until(() => driver.execute('return !!document.querySelector(".lead-dd [aria-label=\'背调概要\']")'), { what: 'the lead with its report', timeoutMs: 20_000 });
    await driver.execute('document.querySelector(".lead-dd section[aria-label=\'背调\']").scrollIntoView({ block: "center" })');
    await pressInDrawer('.lead-dd section[aria-label="背调"]', '重新调查');
    await pressInDrawer('.lead-dd section[aria-label="背调"]', '确认');
    const previous = '.lead-dd [aria-label="上一次背调报告"]';
    await until(() => driver.execute(`return !!document.querySelector(${JSON.stringify(`${previous} [aria-label="背调概要"]`)})`), { what: 'the previous report beside the running check' });
    assert.match(await text(driver, previous), /上一次报告（新调查完成后替换）/);
    assert.equal(await driver.execute('return !!document.querySelector(".lead-dd .run-progress")'), true, 'the new check runs');
    await shot(driver, 'hands-recheck-previous-report');
    await finish(undefined);
    await until(() => driver.execute(`return !document.querySelector(${JSON.stringify(previous)}) && !!document.querySelector(".lead-dd [aria-label='背调概要']")`), {
      what: 'the new report in place of the previous one',
      timeoutMs: 30_000,
    });
    await controller.control('data', '/config', { method: 'POST', body: { autoAdvanceTasks: true } });
    await click(driver, '.lead-dd button[aria-label="关闭下钻"]');
  });
});
