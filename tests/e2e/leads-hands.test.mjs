// The leads list as a person uses it, with the pointer: a row's check box
// shows its tick (its state and the painted box), the page box after rows
// were picked ticks every row, the basket's 清空 asks first with the count,
// the enrolment wizard's radios and boxes read right in the dark theme, and at the window's least size with a lead's drill-down open every
// workbench view keeps its header words whole, in both themes. Crops and
// screenshots go to build/screenshots/.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { clickText } from './chat-support.mjs';
import { BUILD, frames } from './fixtures.mjs';
import { cropPng, decodePng, meanColour, shareUnlike } from './png-support.mjs';
import { ELEMENT } from './driver.mjs';
import { click, clickContaining, find, hover, loginRemote, movePointer, shot, startRemoteRoad } from './shell-support.mjs';

const ROWS = '.leads-view .data-table__row';
const BASKET = 'document.querySelector(".basket-bar__toggle")?.textContent.trim()';

describe('the leads list in a person\'s hands', { timeout: 200_000 }, () => {
  let road;
  let driver;

  const rowIds = () => driver.execute(`return [...document.querySelectorAll(${JSON.stringify(ROWS)})].map((r) => r.dataset.rowId)`);
  const boxOf = (id) => `${ROWS}[data-row-id="${id}"] input[type="checkbox"]`;
  /** [checked, indeterminate] of every box, the page box first. */
  const boxStates = () =>
    driver.execute(`return [...document.querySelectorAll(".leads-view .data-table input[type=checkbox]")].map((b) => b.indeterminate ? "−" : b.checked ? "✓" : " ").join("")`);

  /**
   * Whether the box at `css` is painted ticked: most of its inside is unlike
   * the cell around it (a ticked box is filled with the brand colour, an
   * empty one shows the surface within its border).
   * Saves the crop around the box as `name`.
   */
  async function paintedTicked(css, name, share = 0.5) {
    await frames(driver);
    const rect = await driver.execute(
      `const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height, scale: devicePixelRatio };`,
    );
    const image = decodePng(await driver.screenshot());
    const s = rect.scale;
    const inside = { x: (rect.x + 2) * s, y: (rect.y + 2) * s, width: (rect.width - 4) * s, height: (rect.height - 4) * s };
    const beside = { x: (rect.x - 8) * s, y: (rect.y + 4) * s, width: 4 * s, height: (rect.height - 8) * s };
    mkdirSync(join(BUILD, 'screenshots'), { recursive: true });
    writeFileSync(
      join(BUILD, 'screenshots', `${name}.png`),
      cropPng(image, { x: (rect.x - 40) * s, y: (rect.y - 14) * s, width: (rect.width + 200) * s, height: (rect.height + 28) * s }),
    );
    return shareUnlike(image, inside, meanColour(image, beside), 120) > share;
  }

  async function setTheme(name) {
    await click(driver, `.theme-toggle__btn[aria-label="${name}"]`);
    await driver.transitionsOver();
  }

  before(async () => {
    road = await startRemoteRoad();
    ({ driver } = road);
    await loginRemote(driver, road.controller);
    await driver.waitFor(`return document.querySelectorAll(${JSON.stringify(ROWS)}).length === 20`, { timeoutMs: 15_000, what: 'the first page' });
  });

  after(async () => {
    await road?.stop();
  });

  it('shows a row\'s tick once clicked, and the page box then ticks every row', async () => {
    const [first, second, third] = await rowIds();
    await click(driver, boxOf(first));
    await driver.waitFor(`return ${BASKET} === "已选 1"`, { what: 'one lead in the basket' });
    assert.equal(await driver.execute(`return document.querySelector(${JSON.stringify(boxOf(first))}).checked`), true);
    assert.equal(await paintedTicked(boxOf(first), 'leads-hands-row-ticked-light'), true, 'the ticked box is painted ticked');
    assert.equal(await paintedTicked(boxOf(second), 'leads-hands-row-empty-light'), false, 'an unticked box is painted empty');
    await setTheme('深色');
    assert.equal(await paintedTicked(boxOf(first), 'leads-hands-row-ticked-dark'), true, 'the ticked box is painted ticked (dark)');
    assert.equal(await paintedTicked(boxOf(second), 'leads-hands-row-empty-dark'), false, 'an unticked box is painted empty (dark)');
    await setTheme('浅色');

    await click(driver, boxOf(third));
    await driver.waitFor(`return ${BASKET} === "已选 2"`, { what: 'two leads in the basket' });
    const page = '.leads-view thead input[aria-label="勾选本页全部线索"]';
    assert.equal(await driver.execute(`return document.querySelector(${JSON.stringify(page)}).indeterminate`), true);
    await click(driver, page);
    await driver.waitFor(`return ${BASKET} === "已选 20"`, { what: 'the page in the basket' });
    await frames(driver);
    assert.equal(await boxStates(), '✓'.repeat(21));
    assert.equal(await paintedTicked(boxOf(first), 'leads-hands-row-after-page'), true, 'a row picked before the page box stays painted ticked');
    assert.equal(await paintedTicked(page, 'leads-hands-page-box'), true, 'the page box is painted ticked');
    // A box that looks ticked takes its lead out.
    await click(driver, boxOf(first));
    await driver.waitFor(`return ${BASKET} === "已选 19"`, { what: 'the lead taken out' });
    assert.equal(await boxStates(), `− ${'✓'.repeat(19)}`);
    await click(driver, boxOf(first));
    await driver.waitFor(`return ${BASKET} === "已选 20"`, { what: 'the lead back in' });
  });

  it('asks before 清空 empties the basket, naming the count', async () => {
    await click(driver, '.basket-bar__toggle');
    await find(driver, '.basket[aria-label="待发清单面板"]');
    await clickText(driver, '.basket__text-btn', '清空');
    await driver.waitFor('return document.querySelector(".confirm-popover")?.textContent.includes("将移出全部 20 条线索")', { what: 'the question' });
    await shot(driver, 'leads-hands-basket-clear-asked');
    assert.equal(await driver.execute(`return ${BASKET}`), '已选 20');
    await clickText(driver, '.confirm-popover__btn', '取消');
    await driver.waitFor('return !document.querySelector(".confirm-popover")', { what: 'the question gone' });
    assert.equal(await driver.execute(`return ${BASKET}`), '已选 20');
    await clickText(driver, '.basket__text-btn', '清空');
    await clickText(driver, '.confirm-popover__btn', '清空 20 条');
    await driver.waitFor('return !!document.querySelector(".basket__empty")', { what: 'the emptied basket' });
    assert.equal(await boxStates(), ' '.repeat(21));
    await click(driver, 'button[aria-label="关闭待发清单"]');
  });

  it('shows the enrolment wizard\'s chosen radio filled and the others empty in the dark theme', async () => {
    await click(driver, '.leads-view thead input[aria-label="勾选本页全部线索"]');
    await driver.waitFor(`return ${BASKET} === "已选 20"`, { what: 'the page in the basket' });
    await setTheme('深色');
    await click(driver, '.basket-bar__toggle');
    await clickText(driver, '.basket__send', '用待发清单发送开发信');
    await driver.waitFor('return document.querySelectorAll(".step1__preset input[type=radio]").length > 1', { timeoutMs: 15_000, what: 'the plans' });
    await driver.transitionsOver();
    const chosen = '.step1__preset.is-chosen input[type="radio"]';
    const other = '.step1__preset:not(.is-chosen) input[type="radio"]';
    assert.equal(await driver.execute(`return document.querySelector(${JSON.stringify(chosen)}).checked`), true);
    assert.equal(await paintedTicked(chosen, 'leads-hands-wizard-radio-chosen-dark', 0.25), true, 'the chosen plan is painted chosen');
    assert.equal(await paintedTicked(other, 'leads-hands-wizard-radio-other-dark', 0.25), false, 'another plan is painted empty');
    assert.equal(await paintedTicked('.step1__check input[type="checkbox"]', 'leads-hands-wizard-box-dark'), false, 'an unticked box is painted empty');
    await shot(driver, 'leads-hands-wizard-dark');
    await click(driver, '.wizard__close');
    await driver.waitFor('return !document.querySelector(".step1__preset")', { what: 'the wizard closed' });
    await setTheme('浅色');
    await click(driver, '.basket-bar__toggle');
    await clickText(driver, '.basket__text-btn', '清空');
    await clickText(driver, '.confirm-popover__btn', '清空 20 条');
    await click(driver, 'button[aria-label="关闭待发清单"]');
  });

  it('leaves a rejected and an ignored lead out of batch 背调 and 挖掘, saying so before anything is charged', async () => {
    const controller = road.controller;
    // Through the page's own data client, as the drill-down's decisions go.
    const pagePost = (path, body) =>
      driver.executeAsync('const [p, b, done] = arguments; window.__tirn_probes.post(p, b).then(() => done(true), (e) => done(String(e)));', [path, body]);
    const statusOf = (id) => driver.execute(`return document.querySelector(${JSON.stringify(`${ROWS}[data-row-id="${id}"] .col-status`)})?.innerText.trim() ?? ''`);
    const ignorable = [];
    for (const id of await rowIds()) if (/未触达|待复核/.test(await statusOf(id))) ignorable.push(id);
    const [rejected, ignored, kept] = ignorable;
    assert.ok(kept, 'three leads that may still be rejected or ignored');
    assert.equal(await pagePost('/api/v1/leads/review-decision', { company_id: rejected, decision: 'reject' }), true);
    assert.equal(await pagePost('/api/v1/leads/ignore', { company_id: ignored, reason: 'other' }), true);
    await click(driver, '.leads-view__head .refresh-button');
    await driver.waitFor(
      `const s = (id) => document.querySelector('${ROWS}[data-row-id="' + id + '"] .col-status')?.innerText ?? '';
       return s(${JSON.stringify(rejected)}).includes('已拒绝') && s(${JSON.stringify(ignored)}).includes('已忽略')`,
      { timeoutMs: 15_000, what: 'the rejected and the ignored lead on the page' },
    );
    for (const id of [rejected, ignored, kept]) await click(driver, boxOf(id));
    await driver.waitFor(`return ${BASKET} === "已选 3"`, { what: 'three leads in the basket' });

    const bodies = async (path) =>
      (await controller.control('data', `/requests?server=data&method=POST&path=${path}`)).map((r) => (typeof r.body === 'string' ? JSON.parse(r.body) : r.body).company_id);
    for (const [button, label, go, path, summary] of [
      ['背调', '批量背调确认', '开始调查', '/api/v1/profiling/run', '背调汇总'],
      ['挖掘', '批量挖掘联系人确认', '开始挖掘', '/api/v1/leads/enrich/run', '挖掘汇总'],
    ]) {
      await controller.control('data', '/requests', { method: 'DELETE' });
      await clickText(driver, '.basket-bar__actions button', button);
      const dialog = `[aria-label="${label}"]`;
      await find(driver, dialog);
      const asked = await driver.execute(`return document.querySelector(${JSON.stringify(dialog)}).innerText`);
      assert.match(asked, /将为 1 条线索依次发起/);
      assert.match(asked, /将跳过 2 条（已拒绝 1 条、已忽略 1 条）/);
      await shot(driver, `leads-hands-batch-${button === '背调' ? 'check' : 'mining'}-asked`);
      assert.deepEqual(await bodies(path), [], 'nothing launched before the confirmation');
      await clickText(driver, `${dialog} button`, go);
      await driver.waitFor(`return document.querySelector('[aria-label="${summary}"]')?.innerText.includes('已跳过 2 条') ?? false`, {
        timeoutMs: 15_000,
        what: `the ${button} summary`,
      });
      assert.deepEqual(await bodies(path), [kept], `only the lead that may be charged reaches ${path}`);
      await click(driver, `button[aria-label="关闭${summary}"]`);
    }
    await click(driver, '.basket-bar__toggle');
    await clickText(driver, '.basket__text-btn', '清空');
    await clickText(driver, '.confirm-popover__btn', '清空 3 条');
    await click(driver, 'button[aria-label="关闭待发清单"]');
  });

  it('opens a right-half quadrant point whose hover card shows, with a pointer click', async () => {
    await clickText(driver, '.mode-btn', '象限');
    await driver.waitFor('return document.querySelectorAll(".quadrant .hit").length > 10', { timeoutMs: 15_000, what: 'the quadrant points' });
    // A checked company right of the middle: its card used to be clamped over it.
    const id = await driver.execute(`const box = document.querySelector('.quadrant__scroll').getBoundingClientRect();
      // One that no neighbour's hit circle touches: a point in a cluster is reached through the card's lines.
      const all = [...document.querySelectorAll('.quadrant .hit')];
      const centre = (h) => { const r = h.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, r.width]; };
      const hits = all.filter((h) => {
        const [x, y, d] = centre(h);
        const alone = all.every((o) => { if (o === h) return true; const [ox, oy] = centre(o); return Math.hypot(ox - x, oy - y) > d; });
        return x > box.left + box.width * 0.75 && y < box.top + box.height * 0.6 && alone && document.elementFromPoint(x, y) === h;
      });
      return hits.at(-1)?.dataset.companyId ?? null;`);
    assert.ok(id, 'a point in the right half');
    const hit = `.quadrant .hit[data-company-id="${id}"]`;
    await hover(driver, hit);
    await driver.waitFor('return !!document.querySelector(".quadrant__tip")', { what: 'the hover card' });
    await shot(driver, 'leads-hands-quadrant-tip');
    await click(driver, hit);
    await driver.waitFor('return document.querySelector(".drilldown-panel")?.dataset.open === "true"', { what: 'the lead opened from the quadrant' });
    await click(driver, 'button[aria-label="关闭下钻"]');
    await clickText(driver, '.mode-btn', '列表');
    // The rows stay mounted under the quadrant: the list is back once it is no longer covered.
    await driver.waitFor(
      `return !document.querySelector(".leads-view__list.is-covered") && document.querySelectorAll(${JSON.stringify(ROWS)}).length === 20`,
      { timeoutMs: 15_000, what: 'the list again' },
    );
  });

  it('lays every workbench view out at 960×640 with a drill-down open, in both themes', async () => {
    await driver.setWindowRect({ width: 960, height: 640 });
    await driver.waitFor('return innerWidth === 960 && innerHeight === 640', { what: 'the least window size' });
    const [first, second] = await rowIds();
    // A lead in the basket brings the batch bar, whose buttons must keep their labels whole.
    await click(driver, boxOf(second));
    await driver.waitFor(`return ${BASKET} === "已选 1"`, { what: 'one lead in the basket' });
    await click(driver, `${ROWS}[data-row-id="${first}"] .cell-name`);
    await driver.waitFor('return document.querySelector(".drilldown-panel")?.dataset.open === "true"', { what: 'the drill-down' });
    await driver.transitionsOver();

    /** The texts among `css` whose words are laid out on more than one line. */
    const broken = (css) =>
      driver.execute(
        `return [...document.querySelectorAll(${JSON.stringify(css)})].filter((el) => el.getClientRects().length > 0).map((el) => {
          const tops = [];
          const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let node = walk.nextNode(); node; node = walk.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(node);
            for (const r of range.getClientRects()) if (r.width > 0) tops.push(r.top);
          }
          tops.sort((a, b) => a - b);
          const lines = tops.filter((top, i) => i === 0 || top - tops[i - 1] > 8).length;
          return [el.textContent.trim(), lines];
        }).filter(([, lines]) => lines > 1)`,
      );
    /** Rows of the leads list wholly inside its scrolling body and the window. */
    const wholeRowsShown = () =>
      driver.execute(`const body = document.querySelector('.leads-view__body').getBoundingClientRect();
        const bottom = Math.min(body.bottom, innerHeight);
        return [...document.querySelectorAll(${JSON.stringify(ROWS)})].filter((r) => { const b = r.getBoundingClientRect(); return b.top >= body.top && b.bottom <= bottom + 0.5; }).length;`);
    /** Whether the board's 状态 header lies wholly inside the table's visible box. */
    const statusHeaderShown = () =>
      driver.execute(`const th = document.querySelector('.tasks-view th.col-status'); if (!th) return false;
        const box = document.querySelector('.tasks-view .data-table-wrap').getBoundingClientRect(); const r = th.getBoundingClientRect();
        return r.width > 0 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;`);
    const views = [
      {
        name: 'leads',
        nav: null,
        css: '.leads-view__title, .mode-btn, .queue-btn, .pagination-bar__total, .pagination-bar__indicator, .filter-bar .chip, .basket-bar button',
      },
      { name: 'tasks', nav: '任务', css: '.tasks-view__title, .tasks-view__chip, .tasks-view__queue, .pagination-bar__total, .pagination-bar__indicator' },
      { name: 'mail', nav: '邮件', css: '.mail-head h2, .result-card__title, .result-card__meta, .result-card th' },
    ];
    for (const view of views) {
      if (view.nav) await clickText(driver, '.sidebar button, .sidebar a', view.nav);
      await driver.waitFor(`return document.querySelectorAll(${JSON.stringify(view.css)}).length > 0`, { timeoutMs: 15_000, what: `the ${view.name} view` });
      await driver.transitionsOver();
      for (const theme of ['浅色', '深色']) {
        await setTheme(theme);
        await shot(driver, `leads-hands-960-${view.name}-${theme === '浅色' ? 'light' : 'dark'}`);
        assert.deepEqual(await broken(view.css), [], `${view.name} (${theme}): texts broken over lines`);
        if (view.name === 'leads') assert.ok((await wholeRowsShown()) >= 6, `leads (${theme}): six rows in view (${await wholeRowsShown()})`);
        if (view.name === 'tasks') assert.equal(await statusHeaderShown(), true, `tasks (${theme}): the status column in view`);
        assert.equal(await driver.execute('return document.querySelector(".drilldown-panel")?.dataset.open'), 'true');
      }
      await setTheme('浅色');
    }
  });
});

describe('the leads list while the data service fails and comes back', { timeout: 200_000 }, () => {
  let road;
  let driver;
  let controller;

  const LEADS_PATH = '/api/v1/workspace/leads';
  const fault = (body) => controller.control('data', '/faults', { method: 'POST', body });
  const clearFaults = () => controller.control('data', '/faults', { method: 'DELETE' });
  const outage = () =>
    fault({ server: 'data', method: 'GET', path: LEADS_PATH, times: 0, action: { status: 500, body: { detail: 'injected fault: internal server error' } } });
  const panelText = () => driver.execute('return document.querySelector(".leads-view .data-error")?.innerText ?? null');
  const rowCount = () => driver.execute(`return document.querySelectorAll(${JSON.stringify(ROWS)}).length`);
  const refresh = () => click(driver, '.leads-view .refresh-button');
  const pointerClick = async (css) => {
    const id = await find(driver, css);
    await movePointer(
      driver,
      { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    );
  };

  before(async () => {
    road = await startRemoteRoad();
    ({ driver, controller } = road);
    await loginRemote(driver, controller);
    await driver.waitFor(`return document.querySelectorAll(${JSON.stringify(ROWS)}).length === 20`, { timeoutMs: 15_000, what: 'the first page' });
  });

  after(async () => {
    await road?.stop();
  });

  it('shows an outage above the rows it keeps, in plain words first, and 重试 brings the list back', async () => {
    await outage();
    await refresh();
    await driver.waitFor('return !!document.querySelector(".leads-view .data-error")', { timeoutMs: 15_000, what: 'the error panel' });
    const shown = await panelText();
    assert.match(shown, /数据服务不可达/);
    assert.ok(shown.indexOf('数据服务没有完成这次请求') < shown.indexOf('injected fault: internal server error'), shown);
    assert.equal(await rowCount(), 20, 'the rows shown before stay');
    await shot(driver, 'leads-outage-rows-kept');
    await clearFaults();
    await clickContaining(driver, '.leads-view .data-error button', '重试');
    await driver.waitFor('return !document.querySelector(".leads-view .data-error")', { timeoutMs: 15_000, what: 'the panel gone after 重试' });
    assert.equal(await rowCount(), 20);
  });

  it('asks again by itself once the service is back, with nothing pressed', async () => {
    await outage();
    await refresh();
    await driver.waitFor('return !!document.querySelector(".leads-view .data-error")', { timeoutMs: 15_000, what: 'the error panel' });
    await controller.control('data', '/requests', { method: 'DELETE' });
    await clearFaults();
    await driver.waitFor('return !document.querySelector(".leads-view .data-error")', { timeoutMs: 40_000, what: 'the list back by itself' });
    const asked = await controller.control('data', `/requests?server=data&method=GET&path=${LEADS_PATH}`);
    assert.ok(asked.length >= 1, 'the list was asked again');
    assert.equal(await rowCount(), 20);
  });

  it('marks the rows of the page left as not current while the next is slow, and they take no tick', async () => {
    const basketBefore = await driver.execute(`return ${BASKET}`);
    const firstPage = await driver.execute(`return [...document.querySelectorAll(${JSON.stringify(ROWS)})].map((r) => r.dataset.rowId)`);
    await fault({ server: 'data', method: 'GET', path: `${LEADS_PATH}?offset=20`, times: 1, action: { delayMs: 4000 } });
    await click(driver, '.leads-view .pagination-bar button[aria-label="下一页"]');
    await driver.waitFor('return !!document.querySelector(".leads-view .data-table.is-outdated")', { timeoutMs: 5000, what: 'the old rows marked' });
    await pointerClick(`${ROWS} input[type="checkbox"]`);
    await frames(driver);
    assert.equal(await driver.execute(`return document.querySelector(${JSON.stringify(`${ROWS} input[type="checkbox"]`)}).checked`), false);
    assert.equal(await driver.execute(`return ${BASKET}`), basketBefore, 'no lead of the page left was added');
    await shot(driver, 'leads-slow-page-outdated');
    await driver.waitFor('return !document.querySelector(".leads-view .data-table.is-outdated")', { timeoutMs: 15_000, what: 'the next page' });
    const secondPage = await driver.execute(`return [...document.querySelectorAll(${JSON.stringify(ROWS)})].map((r) => r.dataset.rowId)`);
    assert.notDeepEqual(secondPage, firstPage);
    await pointerClick(`${ROWS}[data-row-id="${secondPage[0]}"] input[type="checkbox"]`);
    await driver.waitFor(`return ${BASKET} === "已选 1"`, { what: 'the lead of the new page in the basket' });
    await pointerClick(`${ROWS}[data-row-id="${secondPage[0]}"] input[type="checkbox"]`);
    await click(driver, '.leads-view .pagination-bar button[aria-label="上一页"]');
    await driver.waitFor('return !document.querySelector(".leads-view .data-table.is-outdated")', { timeoutMs: 15_000, what: 'the first page again' });
  });

  it('under a refused token offers 重新登录 in the panel, and the status dialog names the refusal beside 在线', async () => {
    // Every login refused while this case looks: one refusal alone would let any request of the
    // workbench log in again behind it, and the dialog would rightly say the last request was answered.
    await fault({ server: 'data', method: 'POST', path: '/api/auth/login', times: 0, action: { status: 401 } });
    await controller.control('data', '/expire-tokens', { method: 'POST', body: { server: 'data' } });
    await refresh();
    await driver.waitFor('return /登录状态已失效，请重新登录后重试/.test(document.querySelector(".expired-notice")?.innerText ?? "")', {
      timeoutMs: 20_000,
      what: 'the expired login on the workbench',
    });
    await driver.waitFor('return /数据服务认证失败/.test(document.querySelector(".leads-view .data-error")?.innerText ?? "")', {
      timeoutMs: 15_000,
      what: 'the refusal in the list',
    });
    const buttons = await driver.execute('return [...document.querySelectorAll(".leads-view .data-error button")].map((b) => b.textContent.trim())');
    assert.deepEqual(buttons, ['重新登录', '重试']);
    assert.equal(await rowCount(), 20, 'the rows shown before stay');
    await click(driver, 'button[aria-label="菜单"]');
    await clickContaining(driver, '.sidebar-menu__item', '连接状态');
    await driver.waitFor('return /在线/.test(document.querySelector("[role=dialog]")?.innerText ?? "")', { timeoutMs: 15_000, what: 'the probe' });
    const last = await driver.execute('return document.querySelector("[data-testid=status-last-request]")?.innerText ?? null');
    assert.match(last ?? '', /最近一次数据请求.*登录凭证被拒绝/s);
    await shot(driver, 'status-dialog-refused-token');
    await click(driver, 'button[aria-label="关闭连接状态"]');
  });

  it('after the refused re-login, 刷新 tries again once the service accepts, and the banner goes', async () => {
    // The service accepts logins again.
    await clearFaults();
    await refresh();
    await driver.waitFor('return !document.querySelector(".expired-notice") && !document.querySelector(".leads-view .data-error")', {
      timeoutMs: 20_000,
      what: 'the list back and the banner gone',
    });
    assert.equal(await rowCount(), 20);
  });
});
