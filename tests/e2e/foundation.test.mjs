// The page's shared overlays in the real window, with real key presses and
// pointer moves: the confirmation dialog of the session history (focus
// trap, Escape, backdrop, close button) and the tooltips, which must stay
// inside the window; each in the light and the dark theme.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { click, hover, loginLocal, movePointer, shot, showChat, startLocalRoad } from './shell-support.mjs';

const DIALOG = '[role=dialog][aria-label=确认删除会话]';
const KEY = { tab: '\uE004', shift: '\uE008', escape: '\uE00C' };

/** Presses `key` (with Shift when asked) on whatever has focus, as the keyboard would. */
async function press(driver, key, { shift = false } = {}) {
  const down = [...(shift ? [{ type: 'keyDown', value: KEY.shift }] : []), { type: 'keyDown', value: key }];
  const up = [{ type: 'keyUp', value: key }, ...(shift ? [{ type: 'keyUp', value: KEY.shift }] : [])];
  await driver.request('POST', driver.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await driver.request('DELETE', driver.s('/actions'));
}

/** Moves the mouse to `point` of the viewport, and clicks there when asked. */
function pointerAt(driver, point, { press: clicks = false } = {}) {
  const move = { type: 'pointerMove', duration: 0, origin: 'viewport', x: point.x, y: point.y };
  const buttons = clicks ? [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] : [];
  return movePointer(driver, move, ...buttons);
}

/** What has focus: the dialog panel itself, or the accessible name or text of the focused control. */
const focused = (driver) =>
  driver.execute(`
    const el = document.activeElement;
    if (!el) return null;
    if (el.matches(${JSON.stringify(DIALOG)})) return 'panel';
    return el.getAttribute('aria-label') || el.textContent.trim();`);

const dialogOpen = (driver) => driver.execute(`return !!document.querySelector(${JSON.stringify(DIALOG)})`);

async function openDeleteDialog(driver) {
  const title = await driver.execute('return document.querySelector(".session-item .session-row__title").textContent');
  await click(driver, `.session-item__delete[aria-label="删除会话：${title}"]`);
  await driver.waitFor(`return !!document.querySelector(${JSON.stringify(DIALOG)})`, { what: 'the confirmation dialog' });
  await driver.waitFor(`return !!document.activeElement?.closest(${JSON.stringify(DIALOG)})`, { what: 'the focus in the dialog' });
  return title;
}

async function waitClosed(driver, how) {
  await driver.waitFor(`return !document.querySelector(${JSON.stringify(DIALOG)})`, { what: `the dialog to close on ${how}` });
}

/** The visible tooltip's text and rectangle, with the window's size. */
const visibleTooltip = (driver) =>
  driver.execute(`
    const el = [...document.querySelectorAll('.tooltip-bubble.is-visible')].find((b) => b.offsetParent !== null);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { text: el.textContent, left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: innerWidth, height: innerHeight };`);

async function waitTooltip(driver, content) {
  await driver.waitFor(
    `const el = [...document.querySelectorAll('.tooltip-bubble.is-visible')].find((b) => b.offsetParent !== null);
     return el && el.textContent === ${JSON.stringify(content)};`,
    { what: `the tooltip "${content}"` },
  );
  return visibleTooltip(driver);
}

function assertInside(box) {
  assert.ok(box.left >= 0 && box.top >= 0, JSON.stringify(box));
  assert.ok(box.right <= box.width && box.bottom <= box.height, JSON.stringify(box));
}

describe('dialogs and tooltips in the real window', { timeout: 150_000 }, () => {
  let road;
  let driver;

  before(async () => {
    road = await startLocalRoad();
    driver = road.driver;
    await loginLocal(driver);
    await showChat(driver);
    await driver.waitFor('return document.querySelectorAll(".session-item").length > 0', { what: 'the session history' });
  });

  after(async () => {
    await road?.stop();
  });

  it('traps focus inside the dialog and wraps it at both ends', async () => {
    await openDeleteDialog(driver);
    assert.equal(await focused(driver), 'panel');
    // Shift+Tab from the panel itself goes to the last control.
    await press(driver, KEY.tab, { shift: true });
    assert.equal(await focused(driver), '删除');
    // Tab from the last control wraps to the first: the close button.
    await press(driver, KEY.tab);
    assert.equal(await focused(driver), '关闭删除会话');
    await press(driver, KEY.tab);
    assert.equal(await focused(driver), '取消');
    await press(driver, KEY.tab, { shift: true });
    await press(driver, KEY.tab, { shift: true });
    assert.equal(await focused(driver), '删除');
    await shot(driver, 'foundation-dialog-light');
  });

  it('stays open on a click inside the panel and closes on Escape, deleting nothing', async () => {
    const count = await driver.execute('return document.querySelectorAll(".session-item").length');
    const warning = await driver.execute(
      'const r = document.querySelector(".delete-dialog__warning").getBoundingClientRect(); return { x: Math.round(r.left + 4), y: Math.round(r.top + r.height / 2) };',
    );
    await pointerAt(driver, warning, { press: true });
    await sleep(100);
    assert.equal(await dialogOpen(driver), true);
    await press(driver, KEY.escape);
    await waitClosed(driver, 'Escape');
    assert.equal(await driver.execute('return document.querySelectorAll(".session-item").length'), count);
  });

  it('closes on a click on the backdrop and on its close button', async () => {
    await openDeleteDialog(driver);
    await pointerAt(driver, { x: 1200, y: 40 }, { press: true });
    await waitClosed(driver, 'a backdrop click');
    await openDeleteDialog(driver);
    await click(driver, 'button[aria-label=关闭删除会话]');
    await waitClosed(driver, 'the close button');
  });

  it('shows tooltips after hovering, inside the window even at its edges', async () => {
    await hover(driver, '.theme-toggle__btn[aria-label="深色"]');
    const theme = await waitTooltip(driver, '深色');
    assertInside(theme);
    // The delete buttons lie against the sidebar's edge; the tooltip of the top one
    // would leave the window above it if it were not placed inside.
    const title = await driver.execute('return document.querySelector(".session-item .session-row__title").textContent');
    await hover(driver, `.session-item__delete[aria-label="删除会话：${title}"]`);
    const del = await waitTooltip(driver, `删除会话：${title}`);
    assertInside(del);
    // The hovered row shows its delete icon at full size, at the row's end.
    const icon = await driver.execute(`
      const b = document.querySelector('.session-item__delete');
      const i = b.querySelector('svg').getBoundingClientRect();
      const row = b.closest('.session-item').getBoundingClientRect();
      return { width: i.width, height: i.height, opacity: getComputedStyle(b).opacity, inRow: i.right <= row.right && i.left >= row.left };`);
    assert.deepEqual(icon, { width: 12, height: 12, opacity: '1', inRow: true });
    await shot(driver, 'foundation-tooltip-light');
    // Leaving the trigger closes it after its short delay.
    await pointerAt(driver, { x: 900, y: 400 });
    await driver.waitFor('return ![...document.querySelectorAll(".tooltip-bubble.is-visible")].some((b) => b.offsetParent !== null)', {
      what: 'the tooltip to close',
    });
  });

  it('takes its colours from the dark tokens after the theme switch', async () => {
    await openDeleteDialog(driver);
    const light = await driver.execute(`return getComputedStyle(document.querySelector(${JSON.stringify(DIALOG)})).backgroundColor`);
    await press(driver, KEY.escape);
    await waitClosed(driver, 'Escape');
    await click(driver, '.theme-toggle__btn[aria-label="深色"]');
    assert.equal(await driver.execute('return document.documentElement.dataset.theme'), 'dark');
    await openDeleteDialog(driver);
    const dark = await driver.execute(`return getComputedStyle(document.querySelector(${JSON.stringify(DIALOG)})).backgroundColor`);
    assert.notEqual(dark, light);
    const surface = await driver.execute('return getComputedStyle(document.documentElement).getPropertyValue("--surface").trim()');
    assert.ok(surface.length > 0);
    await driver.transitionsOver();
    await shot(driver, 'foundation-dialog-dark');
    await press(driver, KEY.escape);
    await waitClosed(driver, 'Escape');
    await hover(driver, '.theme-toggle__btn[aria-label="浅色"]');
    assertInside(await waitTooltip(driver, '浅色'));
    await shot(driver, 'foundation-tooltip-dark');
    await click(driver, '.theme-toggle__btn[aria-label="跟随系统"]');
  });
});
