// Settings reached from the enrolment wizard in the real window: the repair
// button opens the panel it names, an unsaved edit in that panel is asked
// about before a panel switch drops it, and once the repair is saved and the
// dialog closed the wizard shows the repaired state by itself.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { STANDIN_TOOL, click, clickContaining, find, loginLocal, shot, shotSmallBothThemes, startLocalRoad, type, waitContaining } from './shell-support.mjs';



const value = (driver, css) => driver.execute(`return document.querySelector(${JSON.stringify(css)})?.value ?? null`);



describe('settings in the hands of a user sent there by the wizard', { timeout: 240_000 }, () => {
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

  const tool = (...args) => execFileSync(STANDIN_TOOL, args, { env: { ...process.env, ...road.home.env } });
  const delays = (list) => {
    const file = join(road.home.env.TIRN_HOME, 'standin-delays.json');
    if (list) writeFileSync(file, JSON.stringify(list));
    else rmSync(file, { force: true });
  };
  const openSettings = async () => {
    await click(driver, '.sidebar-menu__gear');
    await clickContaining(driver, '.sidebar-menu__item', '设置');
    await find(driver, '[data-tab=llm]');
  };

  it('a sender address typed before the stored one is read stays, and is saved whole', async () => {
    if (await driver.execute('return !!document.querySelector(\'[aria-label="关闭向导"]\')')) {
      await click(driver, '[aria-label="关闭向导"]');
      await driver.waitFor('return !document.querySelector(\'[role="dialog"][aria-label="发送开发信"]\')', { what: 'the wizard closed' });
    }
    tool('mail', 'settings', 'set', '--sender-address', 'Old Road 1');
    delays([{ match: 'mail settings show', ms: 3000 }]);
    await openSettings();
    await click(driver, '[data-tab=credentials]');
    const typed = '88 Jiangnan Avenue, Binjiang District, Hangzhou 310051, Zhejiang, China';
    await type(driver, 'input[name=senderAddress]', typed);
    // The read comes back after the typing: the domain line shows it arrived.
    await waitContaining(driver, '[data-panel=credentials]', '发件域：mail.example.com', 20_000);
    delays(null);
    assert.equal(await value(driver, 'input[name=senderAddress]'), typed);
    await shot(driver, 'settings-hands-late-read');
    await clickContaining(driver, '[data-panel=credentials] button', '保存公司邮寄地址');
    await waitContaining(driver, '[data-panel=credentials]', '公司邮寄地址已保存', 15_000);
    assert.equal(JSON.parse(tool('mail', 'settings', 'show', '--json').toString()).sender_address, typed);
  });

  it('the LLM panel asks before a typed key is dropped, and a key-only save keeps the stored entry address', async () => {
    tool('config', 'set', 'llm', '--provider', 'deepseek', '--plan', 'payg', '--model', 'deepseek-chat', '--key', 'sk-old-1', '--tirn-entry-url', 'https://llm.example.cn/v1');
    await click(driver, '[data-tab=llm]');
    await driver.waitFor('return document.querySelector("input[name=entryUrl]")?.value === "https://llm.example.cn/v1"', {
      timeoutMs: 15_000,
      what: 'the stored entry address prefilled',
    });
    await type(driver, 'input[name=key]', 'sk-new-2');
    await click(driver, '[data-tab=business]');
    await waitContaining(driver, '[role=alertdialog][aria-label="确认放弃未保存的修改"]', '「模型 / LLM」还有未保存的修改');
    await shotSmallBothThemes(driver, 'settings-hands-llm-guard');
    await click(driver, '[data-leave-stay]');
    assert.equal(await value(driver, 'input[name=key]'), 'sk-new-2');
    await click(driver, '[data-llm-save]');
    await waitContaining(driver, '[data-panel=llm]', '模型已更新', 20_000);
    const status = JSON.parse(tool('llm', 'status', '--json').toString());
    assert.equal(status.local.base_url, 'https://llm.example.cn/v1');
    assert.equal(status.local.api_key_masked, 'sk-****-2');
    await shot(driver, 'settings-hands-llm-saved');
  });

  it('a profile switch names the profile it creates, and the status dialog then shows the same profile', async () => {
    await click(driver, '[data-tab=profile]');
    await find(driver, '[data-current-profile]');
    await type(driver, 'input[name=profileName]', 'acme-eu');
    await clickContaining(driver, '[data-panel=profile] button', '切换');
    await waitContaining(driver, '[data-profile-confirm]', '将切换到 profile「acme-eu」');
    await shotSmallBothThemes(driver, 'settings-hands-profile-confirm');
    await click(driver, '[data-profile-confirm-go]');
    await waitContaining(driver, '[data-current-profile]', 'acme-eu', 20_000);
    await click(driver, '.base-dialog__close');
    await driver.waitFor('return !document.querySelector(".base-dialog")', { what: 'the settings closed' });
    await click(driver, '.sidebar-menu__gear');
    await clickContaining(driver, '.sidebar-menu__item', '连接状态');
    await waitContaining(driver, '[data-status-profile]', 'acme-eu', 15_000);
    await shot(driver, 'settings-hands-status-profile');
    await click(driver, '.base-dialog__close');
  });
});
