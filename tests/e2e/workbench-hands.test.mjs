// The leads list in a person's hands, in the real window against the
// stand-in: a sort by a header click and a page change that lands while the
// pointer is over the table show their rows at once, with no empty state and
// no new-results chip; then the sequence that once blanked every view
// (select all, the basket, a removal, a sort, closing it, a refresh), after
// which every view still renders and no render fault was logged.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { ELEMENT } from './driver.mjs';
import { click, find, loginRemote, movePointer, startRemoteRoad, until } from './shell-support.mjs';
import { clickText } from './chat-support.mjs';

const LEADS_PATH = '/api/v1/workspace/leads';
const ROWS = 'document.querySelectorAll(".leads-view .data-table__row")';
// What the user must never see while the service answered with rows.
const FALSE_STATES = `(() => {
  const body = document.querySelector(".leads-view__body")?.innerText ?? "";
  return {
    ids: [...${ROWS}].map((r) => r.dataset.rowId),
    empty: /暂无线索|没有匹配的线索/.test(body),
    chip: [...document.querySelectorAll(".leads-view button")].some((b) => b.innerText.includes("有新结果")),
  };
})()`;

describe('the leads workbench in a person\'s hands', { timeout: 150_000 }, () => {
  let road;
  let driver;
  let controller;

  const serviceLeads = async (query) => {
    const r = await fetch(`${controller.dataServiceUrl}${LEADS_PATH}?${query}`, {
      headers: { authorization: `Bearer ${controller.token}` },
      signal: AbortSignal.timeout(5000),
    });
    assert.equal(r.status, 200, query);
    return (await r.json()).data;
  };
  /** The page's rows in the order the view shows them: mined leads first, then the others. */
  const shownOrder = (leads) => [...leads.filter((l) => l.contact_mined), ...leads.filter((l) => !l.contact_mined)].map((l) => l.company_id);
  const listQueries = async () =>
    (await controller.control('data', `/requests?path=${encodeURIComponent(LEADS_PATH)}`)).filter((q) => q.path === LEADS_PATH).map((q) => q.query ?? '');
  const pointerOnRow = async (index) => {
    const cell = await driver.execute(`return [...${ROWS}][${index}].querySelector("td.col-country_city")`);
    await movePointer(driver, { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: cell[ELEMENT] }, x: 0, y: 0 });
  };
  const pointerOverTable = () => driver.execute('return document.querySelector(".leads-view__body").matches(":hover")');
  /** Samples what the list shows every 40 ms for `ms`, until `ids` are shown and stayed through the time. */
  async function watchList(ids, ms) {
    const seen = [];
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      seen.push(await driver.execute(`return ${FALSE_STATES}`));
      await sleep(40);
    }
    assert.ok(!seen.some((s) => s.empty || s.chip), `an empty state or the chip showed: ${JSON.stringify(seen.find((s) => s.empty || s.chip))}`);
    assert.deepEqual(seen.at(-1).ids, ids);
    return seen;
  }
  const switchTo = (label) => clickText(driver, '.sidebar__nav-item', label);

  before(async () => {
    road = await startRemoteRoad();
    ({ driver, controller } = road);
    await loginRemote(driver, controller);
    await driver.waitFor(`return ${ROWS}.length === 20`, { timeoutMs: 15_000, what: 'the first page' });
  });

  after(async () => {
    await road?.stop();
  });

  it('sorts by the 背调 and 等级 headers with the pointer on the table and shows the answer at once', async () => {
    for (const [label, query] of [
      ['背调', 'offset=0&limit=20&sort=profiling&order=asc'],
      ['等级', 'offset=0&limit=20&sort=tier&order=asc'],
    ]) {
      await pointerOnRow(3);
      await clickText(driver, '.leads-view .data-table__sort span', label);
      assert.equal(await pointerOverTable(), true, 'the pointer stays over the table');
      const expected = shownOrder((await serviceLeads(query)).leads);
      await driver.waitFor(`return JSON.stringify([...${ROWS}].map((r) => r.dataset.rowId)) === ${JSON.stringify(JSON.stringify(expected))}`, {
        timeoutMs: 1500,
        what: `the rows sorted by ${label}, in the service's order, before any hold would end`,
      });
      await watchList(expected, 800);
      assert.ok((await listQueries()).includes(query), query);
    }
  });

  it('pages with the answer arriving while the pointer is over the table, without a new-results chip', async () => {
    const query = 'offset=20&limit=20&sort=tier&order=asc';
    // The page's answer waits long enough for the pointer to go back onto the table.
    await controller.control('data', '/faults', { method: 'POST', body: { server: 'data', method: 'GET', path: `${LEADS_PATH}?${query}`, action: { delayMs: 1200 } } });
    await click(driver, '.leads-view .pagination-bar__btn[aria-label="下一页"]');
    await pointerOnRow(5);
    assert.equal(await pointerOverTable(), true, 'the pointer is back over the table');
    const expected = shownOrder((await serviceLeads(query)).leads);
    await driver.waitFor(`return JSON.stringify([...${ROWS}].map((r) => r.dataset.rowId)) === ${JSON.stringify(JSON.stringify(expected))}`, {
      timeoutMs: 3000,
      what: 'page 2',
    });
    await watchList(expected, 1200);
    assert.equal(await driver.execute('return document.querySelector(".pagination-bar__input")?.value ?? null'), '2');
  });

  it('keeps every view rendering through select-all, the basket, a removal, a sort and a refresh', async () => {
    // The page's console reaches the driver's output: a fault logged later would be read there.
    await driver.execute('console.error("[workbench-hands] console check")');
    await until(async () => driver.output.includes('[workbench-hands] console check'), { what: 'the console line in the output' });
    await click(driver, '.leads-view thead input[aria-label="勾选本页全部线索"]');
    await driver.waitFor('return /选择全部 \\d+ 条匹配/.test(document.querySelector(".select-all-bar")?.innerText ?? "")', { what: 'the select-all bar with its total' });
    const label = await driver.execute('return [...document.querySelectorAll(".select-all-bar__btn")].map((b) => b.innerText.trim()).find((t) => t.startsWith("选择全部"))');
    const total = Number(/(\d+)/.exec(label)[1]);
    await clickText(driver, '.select-all-bar__btn', label);
    await driver.waitFor(`return document.querySelector(".basket-bar__toggle")?.innerText.trim() === "已选 ${total}"`, { what: 'every match in the basket' });
    await click(driver, '.basket-bar__toggle');
    await find(driver, '.basket[aria-label="待发清单面板"]');
    await click(driver, '.basket .basket__entry button[aria-label^="从待发清单移除"]');
    await driver.waitFor(`return document.querySelector(".basket__count")?.innerText.trim() === "${total - 1}"`, { what: 'one entry removed' });
    await pointerOnRow(2);
    await clickText(driver, '.leads-view .data-table__sort span', '背调');
    await click(driver, 'button[aria-label="关闭待发清单"]');
    await click(driver, '.leads-view .refresh-button');
    await driver.waitFor(`return ${ROWS}.length === 20 && !document.querySelector(".leads-view .refresh-button.is-spinning")`, { what: 'the list after the refresh' });

    for (const [view, selector] of [
      ['任务', '.tasks-view tbody tr'],
      ['线索', '.leads-view .data-table__row'],
    ]) {
      await switchTo(view);
      await driver.waitFor(`return !!document.querySelector(${JSON.stringify(selector)})`, { timeoutMs: 15_000, what: `the ${view} view` });
    }
    await clickText(driver, '.sidebar__seg', '对话');
    await driver.waitFor('return !!document.querySelector(".chat .chat__scroll")', { timeoutMs: 15_000, what: 'the chat view' });
    await clickText(driver, '.sidebar__seg', '工作台');
    await driver.waitFor(`return ${ROWS}.length === 20`, { what: 'the leads view again' });
    assert.equal(await driver.execute('return document.querySelectorAll(".view-boundary__fault").length'), 0);
    assert.doesNotMatch(driver.output, /emitsOptions|\[ViewBoundary\]/);
  });
});
