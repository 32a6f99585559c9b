// The leads view in the real window against the stand-in: it is the
// workspace's start view; the list is filtered, searched, sorted and paged
// with the exact query texts the data service expects; a page and then all
// matching leads go into the basket; the quadrant draws the companies and
// filters the list; a review decision is taken with its cost asked first,
// and a write elsewhere reaches the list through the revision signal.
// Screenshots of list, quadrant, basket and decision bar in both themes.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { click, find, hover, loginRemote, shot, startRemoteRoad, type, until as pollUntil } from './shell-support.mjs';
import { clickText } from './chat-support.mjs';

const LEADS_PATH = '/api/v1/workspace/leads';
const ROWS = 'document.querySelectorAll(".leads-view .data-table__row")';

// This file's cases wait up to 10 s, polling every 60 ms.
const until = (probe, options) => pollUntil(probe, { timeoutMs: 10000, intervalMs: 60, ...options });

describe('leads in the real window', { timeout: 150_000 }, () => {
  let road;
  let driver;
  let controller;

  const serviceGet = async (path) => {
    const r = await fetch(`${controller.dataServiceUrl}${path}`, {
      headers: { authorization: `Bearer ${controller.token}` },
      signal: AbortSignal.timeout(5000),
    });
    assert.equal(r.status, 200, path);
    return r.json();
  };
  /** The query texts of the page's leads-list requests, oldest first. */
  const listQueries = async () =>
    (await controller.control('data', `/requests?path=${encodeURIComponent(LEADS_PATH)}`))
      .filter((q) => q.path === LEADS_PATH)
      .map((q) => q.query ?? '');
  const rowIds = () => driver.execute(`return [...${ROWS}].map((r) => r.dataset.rowId)`);
  const waitRequest = (query, what) => until(async () => (await listQueries()).includes(query), { what: what ?? query });
  const settled = () =>
    driver.waitFor(`return ${ROWS}.length > 0 && !document.querySelector(".leads-view .refresh-button.is-spinning")`, {
      what: 'the list',
    });

  /** Light, then dark, then light again, with the pointer parked on `park`. */
  async function themes(name, park) {
    await hover(driver, park);
    await shot(driver, `${name}-light`);
    await click(driver, '.theme-toggle__btn[aria-label="深色"]');
    await hover(driver, park);
    await driver.transitionsOver();
    await shot(driver, `${name}-dark`);
    await click(driver, '.theme-toggle__btn[aria-label="浅色"]');
    await driver.transitionsOver();
  }

  before(async () => {
    road = await startRemoteRoad();
    ({ driver, controller } = road);
    await loginRemote(driver, controller);
  });

  after(async () => {
    await road?.stop();
  });

  it('opens the workspace on the leads list with the default query', async () => {
    await driver.waitFor(`return ${ROWS}.length === 20`, { timeoutMs: 15_000, what: 'the first page' });
    const queries = await listQueries();
    assert.ok(queries.includes('offset=0&limit=20&sort=score&order=desc'), JSON.stringify(queries));
    assert.ok(queries.includes('status=needs_review&offset=0&limit=1&sort=score&order=desc'), JSON.stringify(queries));
    const expected = (await serviceGet(`${LEADS_PATH}?offset=0&limit=20&sort=score&order=desc`)).data;
    assert.deepEqual(await rowIds(), expected.leads.map((l) => l.company_id).filter((id) => expected.leads.find((l) => l.company_id === id).contact_mined).concat(
      expected.leads.filter((l) => !l.contact_mined).map((l) => l.company_id),
    ));
    await driver.waitFor('return /^\\d+$/.test(document.querySelector(".queue-btn__count")?.textContent ?? "")', { what: 'the review count' });
    await themes('leads-list', '.leads-view__title');
  });

  it('filters by tier and a Chinese search, sorts by company and pages', async () => {
    await driver.execute(`
      const select = document.querySelectorAll(".filter-bar select")[0];
      select.value = "A";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    `);
    await waitRequest('tier=A&offset=0&limit=20&sort=score&order=desc');
    await settled();
    await type(driver, 'input[aria-label="搜索线索（公司名/域名/决策人姓名/邮箱）"]', '数控 车床\uE007');
    await waitRequest('tier=A&q=%E6%95%B0%E6%8E%A7%20%E8%BD%A6%E5%BA%8A&offset=0&limit=20&sort=score&order=desc');
    // No product reads "数控 车床" with a space: the empty state with its reset.
    await driver.waitFor('return document.querySelector(".leads-view .state__title")?.textContent === "没有匹配的线索"', { what: 'the no-match state' });
    await clickText(driver, '.active-chip', '数控 车床');
    await waitRequest('tier=A&offset=0&limit=20&sort=score&order=desc');
    await settled();
    const chips = await driver.execute('return [...document.querySelectorAll(".active-chip")].map((c) => c.textContent.trim())');
    assert.deepEqual(chips, ['A']);
    await clickText(driver, '.data-table__sort span', '公司');
    await waitRequest('tier=A&offset=0&limit=20&sort=company_name&order=desc');
    await settled();
    await click(driver, '.pagination-bar__btn[aria-label="下一页"]');
    await waitRequest('tier=A&offset=20&limit=20&sort=company_name&order=desc');
    await settled();
    const expected = (await serviceGet(`${LEADS_PATH}?tier=A&offset=20&limit=20&sort=company_name&order=desc`)).data;
    assert.deepEqual(new Set(await rowIds()), new Set(expected.leads.map((l) => l.company_id)));
    const tiers = await driver.execute(`return [...${ROWS}].map((r) => r.querySelector(".tier").textContent)`);
    assert.ok(tiers.every((t) => t === 'A'), JSON.stringify(tiers));
  });

  it('puts the page and then every matching lead into the basket', async () => {
    await click(driver, '.leads-view thead input[aria-label="勾选本页全部线索"]');
    await driver.waitFor('return document.querySelector(".basket-bar__toggle")?.textContent.trim() === "已选 20"', { what: 'the page in the basket' });
    const total = (await serviceGet(`${LEADS_PATH}?tier=A&offset=0&limit=1&sort=score&order=desc`)).data.total;
    await driver.waitFor(`return document.querySelector(".select-all-bar")?.textContent.includes("匹配共 ${total} 条")`, { what: 'the match total' });
    await clickText(driver, '.select-all-bar__btn', `选择全部 ${total} 条匹配`);
    await driver.waitFor(`return document.querySelector(".basket-bar__note")?.textContent === "已把匹配的 ${total} 条加入待发清单"`, {
      what: 'the select-all note',
    });
    const selects = await controller.control('data', `/requests?path=${encodeURIComponent(`${LEADS_PATH}/select-all`)}`);
    assert.equal(selects.at(-1).query, 'tier=A');
    const stored = JSON.parse(await driver.execute('return localStorage.getItem("tirn.leads.selection-basket.v1")'));
    assert.equal(stored.length, total);
    assert.ok(stored.every((e) => typeof e.id === 'string' && typeof e.company_name === 'string'));
    await click(driver, '.basket-bar__toggle');
    await find(driver, '.basket[aria-label="待发清单面板"]');
    await themes('leads-basket', '.basket__title');
    await click(driver, '.basket__text-btn');
    await clickText(driver, '.confirm-popover__btn', `清空 ${total} 条`);
    await driver.waitFor('return !!document.querySelector(".basket__empty")', { what: 'the emptied basket' });
    await click(driver, 'button[aria-label="关闭待发清单"]');
  });

  it('draws the quadrant and filters the list by a region', async () => {
    await clickText(driver, '.mode-btn', '象限');
    await driver.waitFor('return document.querySelectorAll(".quadrant .hit").length > 100', { timeoutMs: 15_000, what: 'the quadrant points' });
    const label = await driver.execute('return document.querySelector(".quadrant svg[role=group]").getAttribute("aria-label")');
    const q = await serviceGet('/api/v1/workspace/leads/quadrant');
    const checked = q.companies.filter((c) => c.profiling).length;
    const unscored = q.companies.filter((c) => c.composite_score === null).length;
    assert.equal(label, `拓客分与背调安全分四象限分布：已背调 ${checked} 家，未背调 ${q.companies.length - checked} 家，未评分 ${unscored} 家`);
    await hover(driver, '.quadrant .hit');
    await driver.waitFor('return !!document.querySelector(".quadrant__tip")', { what: 'the quadrant tooltip' });
    await themes('leads-quadrant', '.quadrant .hit');
    // SVG shapes are not "interactable" to the driver: the click is dispatched on the region itself.
    await driver.execute('document.querySelector(".region.is-priority rect").dispatchEvent(new MouseEvent("click", { bubbles: true }))');
    await waitRequest('tier=A&quadrant=priority&offset=0&limit=20&sort=company_name&order=desc');
    assert.equal(await driver.execute('return sessionStorage.getItem("leads-view-mode")'), 'list');
  });

  it('takes a review decision with its cost asked first, and follows a write through the revision signal', async () => {
    await driver.execute(`
      document.querySelector(".filter-bar__clear-all")?.click();
    `);
    await clickText(driver, '.filter-bar .chip', '待复核');
    await waitRequest('status=needs_review&offset=0&limit=20&sort=company_name&order=desc');
    await settled();
    const [first, second] = await rowIds();
    await driver.executeAsync('const done = arguments[arguments.length - 1]; window.__tirn_probes.showDecisionBar(arguments[0]).then(done, (e) => done(String(e)))', [first]);
    await find(driver, '.probe-decision-bar .decision-bar');
    // The theme switch is a click outside the confirmation, which closes it: the bar first, then the confirmation.
    await themes('leads-decision-bar', '.probe-decision-bar .decision-bar__chip');
    await clickText(driver, '.probe-decision-bar .decision-bar__btn', '通过');
    await driver.waitFor('return document.querySelector(".confirm-popover")?.textContent.includes("扣除 10 credits")', { what: 'the cost confirmation' });
    await shot(driver, 'leads-decision-confirm');
    const before = (await listQueries()).length;
    await clickText(driver, '.confirm-popover__btn', '确认并通过（10 credits）');
    await driver.waitFor('return [...document.querySelectorAll(".probe-decision-bar .decision-bar__chip, .probe-decision-bar .decision-bar__notice")].some((e) => /已通过|仍待复核/.test(e.textContent))', {
      what: 'the decision outcome',
    });
    const decisions = await controller.control('data', '/requests?path=/api/v1/leads/review-decision');
    assert.deepEqual(decisions.at(-1).body, { company_id: first, decision: 'clear', target_customer_types: null });
    await until(async () => (await listQueries()).length > before, { what: 'the list refreshed after the decision' });
    await driver.execute('window.__tirn_probes.hideDecisionBar()');

    // A write the view did not make: only the revision signal can tell the list.
    await driver.waitFor(`return [...${ROWS}].some((r) => r.dataset.rowId === ${JSON.stringify(second)})`, { what: 'the second lead listed' });
    await driver.executeAsync(
      'const done = arguments[arguments.length - 1]; window.__tirn_probes.post("/api/v1/leads/review-decision", { company_id: arguments[0], decision: "reject", target_customer_types: null }).then(() => done(true), (e) => done(String(e)))',
      [second],
    );
    await driver.waitFor(`return ![...${ROWS}].some((r) => r.dataset.rowId === ${JSON.stringify(second)})`, {
      timeoutMs: 10_000,
      what: 'the rejected lead to leave the review list',
    });
  });
});
