// The lead drill-down and the leads batch actions in the real window against
// the stand-in: a lead with mails opened from the list shows every section;
// background checks, mining and ignoring run over a basket and end with their
// summaries or notes.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { click, find, loginLocal, shot, startLocalRoad, text, type, until as pollUntil } from './shell-support.mjs';

// This file's cases wait up to 15 s, polling every 150 ms.
const until = (probe, options) => pollUntil(probe, { timeoutMs: 15000, intervalMs: 150, ...options });

describe('lead drill-down and batch actions in the real window', { timeout: 150_000 }, () => {
  let road;
  let driver;
  let controller;

  const api = async (path) => {
    const r = await fetch(`${controller.dataServiceUrl}${path}`, { signal: AbortSignal.timeout(5000) });
    assert.equal(r.status, 200, path);
    return r.json();
  };
  const bodyText = () => driver.execute('return document.body.innerText');
  const waitText = (snippet, timeoutMs = 20_000) => until(async () => (await bodyText()).includes(snippet), { timeoutMs, what: snippet });
  const pressButton = (label, scope = 'body') =>
    until(
      () =>
        driver.execute(
          `const b = [...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find((x) => x.innerText.trim() === ${JSON.stringify(label)} && !x.disabled);
           if (b) b.click(); return !!b;`,
        ),
      { what: `the button ${label}` },
    );
  const rowIds = () => driver.execute('return [...document.querySelectorAll("tr[data-row-id]")].map((r) => r.dataset.rowId)');

  before(async () => {
    road = await startLocalRoad();
    ({ driver, controller } = road);
    await loginLocal(driver);
    await controller.control('data', '/config', { method: 'POST', body: { autoAdvanceTasks: false } });
    await find(driver, 'tr[data-row-id]', { timeoutMs: 20_000 });
  });

  after(async () => {
    await road?.stop();
  });

  it('opens a lead with mails and shows every section filled', async () => {
    const id = (await api('/api/v1/mail/outbox?offset=0&limit=1')).outbox[0].lead_id;
    const lead = (await api(`/api/v1/workspace/leads/${encodeURIComponent(id)}`)).data;
    // WebDriver's Enter key applies the search.
    await type(driver, 'input[type="search"]', `${lead.company_name}\uE007`);
    await until(async () => (await rowIds()).includes(id), { what: 'the searched row' });
    await driver.execute(`document.querySelector('tr[data-row-id="${id}"] td:nth-child(2)').click()`);
    await until(() => driver.execute('return !!document.querySelector(".lead-dd [data-testid=composite-score]")'), { what: 'the detail' });
    await until(() => driver.execute('return !!document.querySelector(".lead-dd [data-testid=touch-timeline] li")'), { what: 'the timeline' });
    await shot(driver, 'drilldown-lead');
    const panel = await driver.execute('return document.querySelector(".lead-dd").textContent');
    for (const section of ['评分卡', '综合评分', '公司简介', '联系与触达', '触达时间线', '已发送', '背景调查', '采购信号', '公司动态', '来源任务', '查看来源任务 →']) {
      assert.ok(panel.includes(section), `the panel shows ${section}: ${panel.slice(0, 300)}`);
    }
    assert.ok(panel.includes(lead.company_name));
    await driver.execute('document.querySelector(".lead-dd__body").scrollTop = 100000');
    await shot(driver, 'drilldown-lead-bottom');
    // Out to the source task and back.
    await pressButton('查看来源任务 →', '.lead-dd');
    await until(() => driver.execute('return !!document.querySelector(".tasks-view")'), { what: 'the task board' });
    await click(driver, '.sidebar [class*="nav-item"]:first-child');
    await find(driver, 'tr[data-row-id]', { timeoutMs: 20_000 });
    await driver.execute('document.querySelector(\'[aria-label="清空搜索"]\').click()');
    await until(async () => (await rowIds()).length >= 5, { what: 'the unfiltered page' });
  });

  it('runs background checks, mining and ignoring over a basket and reads their summaries', async () => {
    await until(async () => (await rowIds()).length >= 5, { what: 'a full page' });
    const leads = (await api('/api/v1/workspace/leads?status=untouched&limit=500')).data.leads;
    const untouched = new Set(leads.map((l) => l.company_id));
    const sent = new Set((await api('/api/v1/workspace/leads?status=sent&limit=500')).data.leads.map((l) => l.company_id));
    const shown = await rowIds();
    const chosen = shown.filter((id) => untouched.has(id)).slice(0, 3);
    assert.equal(chosen.length, 3, 'three untouched rows on the page');
    // A sent lead stays in the basket: it is not ignorable, so the ignore leaves it and the bar stays.
    const kept = shown.find((id) => sent.has(id));
    assert.ok(kept, 'a sent row on the page');
    for (const id of [...chosen, kept]) await click(driver, `tr[data-row-id="${id}"] input[type=checkbox]`);

    await pressButton('背调', '[data-testid=leads-batch-bar]');
    await find(driver, '[role="dialog"][aria-label="批量背调确认"]');
    assert.match(await text(driver, '[role="dialog"]'), /预计消耗：4 家 × 标准档 50 credits/);
    await shot(driver, 'drilldown-batch-profiling-confirm');
    await pressButton('开始调查', '[role="dialog"]');
    await waitText('背调发起完成：已提交');
    assert.match(await bodyText(), /（共 4 条；各自进度在任务板跟进）/);
    await shot(driver, 'drilldown-batch-profiling-summary');

    await pressButton('挖掘', '[data-testid=leads-batch-bar]');
    await find(driver, '[role="dialog"][aria-label="批量挖掘联系人确认"]');
    await pressButton('开始挖掘', '[role="dialog"]');
    await waitText('挖掘发起完成：');
    assert.match(await bodyText(), /（共 4 条；手动刷新对账行内状态，权威进度在任务板）/);
    await shot(driver, 'drilldown-batch-enrich-summary');

    await pressButton('忽略', '[data-testid=leads-batch-bar]');
    await find(driver, '[role="dialog"][aria-label="忽略线索原因"]');
    assert.match(await text(driver, '[role="dialog"]'), /忽略 3 条线索？/);
    await click(driver, '[role="dialog"] input[type=radio]');
    await pressButton('确认忽略', '[role="dialog"]');
    await waitText('已忽略 3 条并移出待发清单');
    assert.match(await text(driver, '.basket-bar__toggle'), /已选 1/);
    await shot(driver, 'drilldown-batch-ignored');
    const after = (await api('/api/v1/workspace/leads?status=ignored&limit=500')).data.leads.map((l) => l.company_id);
    for (const id of chosen) assert.ok(after.includes(id), `${id} is ignored on the service`);
  });
});
