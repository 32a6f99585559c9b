// Settings reached from the enrolment wizard in the real window: the repair
// button opens the panel it names, an unsaved edit in that panel is asked
// about before a panel switch drops it, and once the repair is saved and the
// dialog closed the wizard shows the repaired state by itself.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { click, clickContaining, find, loginLocal, shot, startLocalRoad, type, waitContaining } from './shell-support.mjs';



const value = (driver, css) => driver.execute(`return document.querySelector(${JSON.stringify(css)})?.value ?? null`);

describe('settings in the hands of a user sent there by the wizard', { timeout: 150_000 }, () => {
  let road;
  let driver;
  before(async () => {
    road = await startLocalRoad();
    driver = road.driver;
    await loginLocal(driver);
  });
  after(async () => road?.stop());

  it('去设置业务画像 opens 业务画像; a switch with an unsaved edit asks; the saved repair shows in the wizard', async () => {
    await find(driver, 'tr[data-row-id] input[type=checkbox]', { timeoutMs: 20_000 });
    await click(driver, 'tr[data-row-id] input[type=checkbox]');
    await click(driver, '.basket-bar__toggle');
    await click(driver, '.basket__send');
    await find(driver, '[role="dialog"][aria-label="发送开发信"]');
    // The stand-in tool starts without a business profile: step 1 offers its repair.
    await waitContaining(driver, '.step1', '业务画像读取失败');
    await clickContaining(driver, '.step1 button', '去设置业务画像');

    await driver.waitFor('return document.querySelector("[data-tab=business]")?.getAttribute("aria-selected") === "true"', {
      what: 'the business tab selected',
    });
    await waitContaining(driver, '[data-panel=business]', '尚未配置业务画像');
    await shot(driver, 'settings-hands-repair-business');

    await type(driver, 'input[name=companyNameEn]', 'Jia Pumps Co.');
    await click(driver, '[data-tab=llm]');
    await waitContaining(driver, '[role=alertdialog][aria-label="确认放弃未保存的修改"]', '「业务画像」还有未保存的修改，现在切换设置项会丢失它们。');
    await shot(driver, 'settings-hands-unsaved-prompt');
    await click(driver, '[data-leave-stay]');
    await driver.waitFor('return !document.querySelector("[data-leave-confirm]")', { what: 'the question gone' });
    assert.equal(await value(driver, 'input[name=companyNameEn]'), 'Jia Pumps Co.');
    assert.equal(await driver.execute('return document.querySelector("[data-tab=business]").getAttribute("aria-selected")'), 'true');

    // The repair itself, saved from the question the close asks.
    await type(driver, 'textarea[name=businessDescription]', '工业水泵制造');
    await clickContaining(driver, '.bp-card__toggle', '产品线');
    await click(driver, '.bp-add');
    await type(driver, 'input[aria-label="产品线 1 名称"]', '离心泵');
    await waitContaining(driver, '[data-business-footer]', '只保存到本机业务画像，不上传平台。');
    await click(driver, '.base-dialog__close');
    await find(driver, '[data-leave-save]');
    await click(driver, '[data-leave-save]');
    await driver.waitFor('return !document.querySelector(".base-dialog")', { timeoutMs: 20_000, what: 'the settings closed after the save' });

    // Back in the wizard, step 1 read the profile again without 重试.
    await driver.waitFor(
      'const s = document.querySelector(".step1"); return !!s && !s.innerText.includes("业务画像读取失败") && !s.innerText.includes("读取业务画像中");',
      { timeoutMs: 20_000, what: 'step 1 without the profile error' },
    );
    await shot(driver, 'settings-hands-wizard-repaired');
  });
});
