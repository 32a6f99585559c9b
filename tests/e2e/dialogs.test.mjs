// The status, about and account dialogs, a scheduled job's runs in the
// drawer, and the review queue worked through, in the real window against
// the stand-in controller on the local road.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { click, loginLocal, shot, startLocalRoad, text } from './shell-support.mjs';

const byText = (css, label) =>
  `[...document.querySelectorAll(${JSON.stringify(css)})].find((el) => el.textContent.trim() === ${JSON.stringify(label)})`;

async function press(driver, css, label) {
  await driver.waitFor(`const el = ${byText(css, label)}; return !!el && !el.disabled;`, { what: `${label} enabled` });
  await driver.execute(`${byText(css, label)}.click();`);
}

async function openMenuItem(driver, label) {
  await click(driver, 'button[aria-label="菜单"]');
  await press(driver, '.sidebar-menu__item', label);
}

const dialogText = (driver) => text(driver, '[role=dialog]');

describe('dialogs, job runs and the review queue', { timeout: 150_000 }, () => {
  let road;
  let driver;
  let controller;

  before(async () => {
    road = await startLocalRoad();
    ({ driver, controller } = road);
    await loginLocal(driver);
  });

  after(async () => {
    await road?.stop();
  });

  it('shows the connection state', async () => {
    await openMenuItem(driver, '连接状态');
    await driver.waitFor(`return document.querySelector('[role=dialog]')?.innerText.includes('上次检测')`, { what: 'a finished check' });
    const shown = await dialogText(driver);
    assert.match(shown, /网关\s*已连接/);
    assert.match(shown, /数据服务\s*在线/);
    assert.ok(shown.includes(controller.dataServiceUrl));
    assert.ok(shown.includes('本机直连（loopback）'));
    await shot(driver, 'dialogs-status');
    await click(driver, 'button[aria-label="关闭连接状态"]');
  });

  it('shows the account with its cut balance and latest consumption', async () => {
    await openMenuItem(driver, '我的账户');
    await driver.waitFor(`return document.querySelectorAll('.consumption-item').length > 0`, { what: 'the consumption rows' });
    const shown = await dialogText(driver);
    assert.ok(shown.includes('12,840.56'), shown);
    assert.ok(shown.includes('正常'));
    assert.equal(await driver.execute(`return document.querySelectorAll('.consumption-item').length`), 10);
    assert.ok(shown.includes('仅显示最近 10 笔'));
    await shot(driver, 'dialogs-account');
    await click(driver, 'button[aria-label="关闭我的账户"]');
  });

  it('checks the platform and asks before upgrading the shared services', async () => {
    await openMenuItem(driver, '关于');
    await press(driver, '.about-check', '检查更新');
    await driver.waitFor(`return !!document.querySelector('.about-check')`, { what: 'the checks to end', timeoutMs: 30_000 });
    const shown = await dialogText(driver);
    assert.match(shown, /版本 \d/);
    assert.match(shown, /平台组件(已是最新|新版本|检查失败)/);
    if (shown.includes('一键升齐')) {
      await press(driver, '.about-upgrade', '一键升齐');
      assert.ok((await dialogText(driver)).includes('确定现在升级'));
      await press(driver, '.about-button', '取消');
    }
    await shot(driver, 'dialogs-about');
    await click(driver, 'button[aria-label="关闭关于 Tirn Desktop"]');
  });

  it("pages a job's runs in the drawer", async () => {
    await click(driver, '.cron-list__toggle');
    await driver.waitFor(`return !!${byText('.cron-row__name', 'mail-reply-sync')}`, { what: 'the job rows' });
    await driver.execute(`${byText('.cron-row__name', 'mail-reply-sync')}.closest('button').click();`);
    await driver.waitFor(`return document.querySelectorAll('.cron-run').length === 20`, { what: 'the first page' });
    // The drawer slides open: wait for its text rather than reading it at once.
    await driver.waitFor(`return /最近 20 次中失败 \\d+ 次/.test(document.querySelector('.cron-runs-header')?.innerText ?? '')`, {
      what: 'the failure count',
    });
    await press(driver, '.cron-runs-list__button', '加载更多');
    await driver.waitFor(`return document.querySelectorAll('.cron-run').length === 40`, { what: 'the second page' });
    await press(driver, '.cron-runs-list__button', '加载更多');
    await driver.waitFor(`return document.querySelectorAll('.cron-run').length === 45`, { what: 'the last page' });
    assert.equal(await driver.execute(`return !!${byText('.cron-runs-list__button', '加载更多')}`), false);
    const ids = await driver.execute(`return new Set([...document.querySelectorAll('.cron-run')].map((r) => r.textContent)).size`);
    assert.ok(ids > 1);
    await driver.execute(`document.querySelector('button.cron-run__row').click();`);
    await driver.waitFor(`return !!document.querySelector('.cron-run__error-full')`, { what: 'an expanded failure' });
    await shot(driver, 'dialogs-cron-runs');
    await click(driver, 'button[aria-label="关闭下钻"]');
    await driver.waitFor(`return !document.querySelector('.cron-runs-panel')`, { what: 'the drawer to close' });
  });

  it('works through the review queue: reject, skip, pass, restore', async () => {
    await driver.waitFor(`const b = document.querySelector('.queue-btn'); return !!b && !b.disabled`, { what: 'the queue button' });
    // On a busy machine the click can land while the view still settles; it
    // is given again while the queue has not opened.
    for (let attempt = 0; ; attempt++) {
      if (!(await driver.execute(`return !!document.querySelector('.review-queue')`))) await click(driver, '.queue-btn');
      try {
        await driver.waitFor(`return !!document.querySelector('.review-queue')`, { what: 'the queue view', timeoutMs: 10_000 });
        break;
      } catch (error) {
        if (attempt === 2) throw error;
      }
    }
    await driver.waitFor(`return document.querySelector('.review-queue__progress')?.textContent.includes('第 1 /')`, {
      what: 'the queue',
      timeoutMs: 30_000,
    });
    await driver.waitFor(`return !!document.querySelector('.review-match')`, { what: 'the evidence' });
    await shot(driver, 'dialogs-review-queue');
    const theme = await driver.execute('const t = document.documentElement.dataset.theme; document.documentElement.dataset.theme = "dark"; return t ?? null;');
    await shot(driver, 'dialogs-review-queue-dark');
    await driver.execute(`document.documentElement.dataset.theme = ${JSON.stringify(theme ?? 'light')};`);
    const first = await text(driver, '.review-queue__company');
    await press(driver, '.review-queue__button', '拒绝');
    await press(driver, '.review-queue__button', '确认拒绝（可从汇总恢复）');
    await driver.waitFor(`return document.querySelector('.review-queue__company')?.textContent !== ${JSON.stringify(first)}`, { what: 'the next lead' });
    await press(driver, '.review-queue__button', '跳过（不扣费）');
    await driver.waitFor(`return document.querySelector('.review-queue__progress')?.textContent.includes('第 3 /')`, { what: 'the third lead' });
    // The rest: pass what can be passed, skip the others, outreach tab first.
    let dialogShot = false;
    for (let i = 0; i < 80; i++) {
      const step = await driver.execute(`
        if (document.querySelector('.review-queue__done')) return 'done';
        if (!document.querySelector('.review-queue__company')) return 'tab';
        const pass = ${byText('.review-queue__footer .btn-primary', '通过')} || ${byText('.review-queue__footer .btn-primary', '确认')};
        return pass && !pass.disabled ? 'pass' : 'skip';`);
      if (step === 'done') break;
      const before = await driver.execute(`return document.querySelector('.review-queue__progress')?.textContent ?? ''`);
      if (step === 'tab') {
        await driver.execute(`[...document.querySelectorAll('.review-queue__tab')].at(-1).click();`);
        continue;
      }
      if (step === 'pass') {
        await driver.execute(`document.querySelector('.review-queue__footer .btn-primary').click();`);
        await driver.waitFor(`return !!document.querySelector('.review-decision')`, { what: 'the decision dialog' });
        if (!dialogShot) await shot(driver, 'dialogs-review-decision');
        dialogShot = true;
        await driver.execute(`[...document.querySelectorAll('.review-decision .btn-primary')].at(-1).click();`);
        await driver.waitFor(`return !document.querySelector('.review-decision')`, { what: 'the decision to settle' });
      } else {
        await press(driver, '.review-queue__button', '跳过（不扣费）');
      }
      await driver.waitFor(
        `return !!document.querySelector('.review-queue__done') || document.querySelector('.review-queue__progress')?.textContent !== ${JSON.stringify(before)} || !!document.querySelector('.review-queue__warning') || document.querySelector('.review-queue__tab[aria-selected=true]')?.textContent.includes('触达')`,
        { what: 'the decision to land' },
      );
    }
    await driver.waitFor(`return !!document.querySelector('.review-queue__done')`, { what: 'the summary' });
    const summary = await text(driver, '.review-queue__done');
    assert.match(summary, /通过 \d+ · 拒绝 [1-9]\d* · 跳过（不扣费） \d+/);
    assert.ok(summary.includes(first));
    await shot(driver, 'dialogs-review-summary');
    await press(driver, '.review-queue__button', '恢复复核');
    // The restored lead is first of its own tab, the outreach one.
    await driver.execute(`document.querySelector('.review-queue__tab').click();`);
    await driver.waitFor(`return document.querySelector('.review-queue__company')?.textContent === ${JSON.stringify(first)}`, { what: 'the restored lead' });
    const writes = await controller.control('data', '/requests?method=POST&path=/api/v1/leads/review');
    const paths = writes.map((w) => w.path);
    assert.equal(paths[0], '/api/v1/leads/review-decision');
    assert.equal(paths.at(-1), '/api/v1/leads/review-recover');
    assert.equal(paths.filter((p) => p === '/api/v1/leads/review-recover').length, 1);
    await click(driver, 'button[aria-label="退出复核"]');
  });
});
