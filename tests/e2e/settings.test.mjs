// The settings dialog and the machine-role guide in the real window against
// the stand-in tool: every panel used once as a user would, screenshots of
// each panel in both themes.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { clickText } from './chat-support.mjs';
import { APP, MOUNTED, makeHome } from './fixtures.mjs';
import { Driver } from './driver.mjs';
import { click, loginLocal, shot, startLocalRoad, text, type, waitScreen } from './shell-support.mjs';

const PANELS = ['llm', 'credentials', 'citation', 'profile', 'business', 'templates', 'skills', 'cron', 'wizard'];

function waitText(driver, css, wanted, timeoutMs = 15_000) {
  return driver.waitFor(
    `const el = document.querySelector(${JSON.stringify(css)}); return !!el && el.innerText.includes(${JSON.stringify(wanted)});`,
    { timeoutMs, what: `${css} to read ${wanted}` },
  );
}

/** Picks an option of a select the way the page hears a choice. */
async function choose(driver, css, value) {
  await driver.waitFor(
    `return [...(document.querySelector(${JSON.stringify(css)})?.options ?? [])].some((o) => o.value === ${JSON.stringify(value)});`,
    { what: `option ${value} of ${css}` },
  );
  await driver.execute(
    'const s = document.querySelector(arguments[0]); s.value = arguments[1]; s.dispatchEvent(new Event("change", { bubbles: true }));',
    [css, value],
  );
}

/** Clicks `css` (or its element reading `label`) after bringing it to the middle, clear of the sticky footer. */
async function press(driver, css, label) {
  await driver.waitFor(
    `return [...document.querySelectorAll(${JSON.stringify(css)})].some((e) => ${label === undefined ? 'true' : `e.innerText.includes(${JSON.stringify(label)})`});`,
    { what: `${css} ${label ?? ''}` },
  );
  await driver.execute(
    'const el = [...document.querySelectorAll(arguments[0])].find((e) => arguments[1] === null || e.innerText.includes(arguments[1])); el.scrollIntoView({ block: "center" }); el.setAttribute("data-e2e-press", "");',
    [css, label ?? null],
  );
  await click(driver, '[data-e2e-press]');
  await driver.execute('document.querySelector("[data-e2e-press]")?.removeAttribute("data-e2e-press")');
}

async function openTab(driver, id) {
  await click(driver, `[data-tab=${id}]`);
  await driver.waitFor(`return !!document.querySelector('[data-panel=${id}]')`, { what: `the ${id} panel` });
}

async function shotBothThemes(driver, name) {
  for (const theme of ['light', 'dark']) {
    await driver.execute('document.documentElement.setAttribute("data-theme", arguments[0])', [theme]);
    await driver.transitionsOver();
    await shot(driver, `${name}-${theme}`);
  }
  await driver.execute('document.documentElement.setAttribute("data-theme", "light")');
}

describe('settings dialog against the stand-in tool', { timeout: 150_000 }, () => {
  let road;
  before(async () => {
    road = await startLocalRoad();
    await loginLocal(road.driver);
  });
  after(async () => road?.stop());

  it('changes the model, saves the profile, adapts it, edits a template, switches a skill and a job, walks the wizard', async () => {
    const d = road.driver;
    await click(d, '.sidebar-menu__gear');
    await clickText(d, '.sidebar-menu__item', '设置');
    await waitText(d, '[data-llm-local]', '未配置（本机 .env 无 LLM_API_KEY）');

    await choose(d, 'select[name=provider]', 'kimi');
    await choose(d, 'select[name=plan]', 'token');
    await choose(d, 'select[name=model]', 'kimi-k2');
    await type(d, 'input[name=key]', 'sk-e2e-secret');
    await click(d, '[data-llm-save]');
    await waitText(d, '.cli-outcome', '模型已更新：Kimi / Token 套餐 / kimi-k2（客户机与云端均已同步）');
    await waitText(d, '[data-llm-local]', 'Kimi / Token 套餐 / kimi-k2');
    assert.equal(await d.execute('return document.querySelector("input[name=key]").value'), '');

    await openTab(d, 'business');
    await waitText(d, '[data-panel=business]', '尚未配置业务画像');
    await type(d, 'input[name=companyNameEn]', 'Jia Pumps Co.');
    await type(d, 'textarea[name=businessDescription]', '工业水泵制造');
    await press(d, '.bp-card__toggle', '产品线');
    await press(d, '.bp-add');
    await type(d, 'input[aria-label="产品线 1 名称"]', '离心泵');
    await waitText(d, '[data-business-footer]', '只保存到本机业务画像，不上传平台。');
    await press(d, '[data-business-save]');
    await waitText(d, '[data-panel=business] .cli-outcome', '业务画像已保存。');

    await press(d, '.bp-card__toggle', '英文开发信内容');
    const field = '[data-adapt-field=business_description]';
    await press(d, `${field} [data-adapt-generate]`);
    await waitText(d, `${field} [data-adapt-badge]`, '待确认');
    await press(d, `${field} [data-adapt-confirm]`);
    await waitText(d, `${field} [data-adapt-badge]`, '已确认');
    await waitText(d, field, '已确认英文：[EN] 工业水泵制造');

    await openTab(d, 'templates');
    await d.waitFor('return !!document.querySelector("[data-template-editor] input[name=subject]")?.value', { what: 'the first template' });
    await type(d, '[data-template-editor] input[name=subject]', 'Pumps for you');
    await d.execute('const b = document.querySelector("input[name=overrideConfirmed]"); if (b && !b.checked) b.click();');
    await press(d, '[data-template-save]');
    await waitText(d, '[data-panel=templates] .cli-outcome', '模板已保存。');
    await d.waitFor(
      'const e = document.querySelector("[data-template-editor]"); return !!e && !e.innerText.includes("正在读取模板…") && e.querySelector("input[name=subject]").value === "Pumps for you";',
      { what: 'the saved template shown again' },
    );
    // The panel takes no other tool run while the save's own run is still ending.
    await d.waitFor('const b = document.querySelector("[data-template-preview]"); return !!b && !b.disabled;', { what: 'the preview button enabled' });
    await press(d, '[data-template-preview]');
    await waitText(d, '[data-template-preview-out]', 'Subject: Pumps for you');

    await openTab(d, 'skills');
    await waitText(d, '[data-skill=background_check]', '启用此 skill');
    await press(d, '[data-skill=background_check] button', '启用此 skill');
    await waitText(d, '[data-skill=background_check] [data-skill-state]', '已启用');

    await openTab(d, 'cron');
    await choose(d, 'select[name=job]', 'daily-prospecting');
    await click(d, 'input[name=toggle][value=disabled]');
    await press(d, '[data-cron-submit]');
    await waitText(d, '[data-cron-summary]', '已暂停');

    await openTab(d, 'wizard');
    await waitText(d, '[data-wizard-progress]', '已完成 5 / 7 步');
    await press(d, '[data-step=credentials] button', '标记已跳过');
    await waitText(d, '[data-wizard-progress]', '（已跳过 1）');
    await press(d, '[data-step=profile] button', '去设置');
    await type(d, 'input[name=profileName]', 'acme');
    await click(d, 'input[name=force]');
    await press(d, '[data-panel=profile] button[type=submit]');
    // A switch names the profile it will create and use, and goes ahead once confirmed.
    await waitText(d, '[data-profile-confirm]', '将切换到 profile「acme」');
    await press(d, '[data-profile-confirm-go]');
    await waitText(d, '[data-current-profile]', 'acme');
    await openTab(d, 'wizard');
    await waitText(d, '[data-wizard-progress]', '已完成 6 / 7 步（已跳过 1）');

    await openTab(d, 'citation');
    await waitText(d, '[data-consent-state]', '未同意');
    await click(d, '[data-consent-toggle]');
    await waitText(d, '[data-consent-state]', '已同意');

    for (const id of PANELS) {
      await openTab(d, id);
      await d.waitFor(
        `const t = document.querySelector('[data-panel=${id}]')?.innerText ?? ''; return !/读取中|正在读取|检测中/.test(t);`,
        { timeoutMs: 15_000, what: `the ${id} panel loaded` },
      );
      await shotBothThemes(d, `settings-${id}`);
    }
  });
});

describe('machine-role guide on a machine without the tool', { timeout: 90_000 }, () => {
  let home;
  let driver;
  before(async () => {
    home = makeHome();
    driver = await Driver.start({ env: home.env });
    await driver.newSession(APP);
    await driver.waitFor(MOUNTED, { what: 'the page to mount' });
  });
  after(async () => {
    await driver?.stop();
    home?.remove();
  });

  it('shows the installer refusal for the controller role and finishes the desktop role', async () => {
    await driver.waitFor('return document.querySelector("[data-role-phase]")?.dataset.rolePhase === "deciding"', { what: 'the role choice' });
    await waitText(driver, '[data-role=desktop]', '按本机情况预设');
    await shotBothThemes(driver, 'role-guide-deciding');

    await click(driver, '[data-role=controller]');
    await click(driver, '[data-role-begin]');
    await driver.waitFor('return document.querySelector("[data-role-phase]")?.dataset.rolePhase === "failed"', { what: 'the install refusal' });
    assert.match(await text(driver, '[data-role-hint]'), /当前平台没有已发布的 tirn 命令行工具/);
    await shotBothThemes(driver, 'role-guide-failed');

    await clickText(driver, '.sp-btn', '稍后');
    await waitScreen(driver, 'login');
    // The guide comes back only on a new check; here the desktop role is applied through a fresh page.
    await driver.execute('location.reload()');
    await driver.waitFor('return document.querySelector("[data-role-phase]")?.dataset.rolePhase === "deciding"', { what: 'the role choice again' });
    // The start-up screen fades out over the guide: wait until the choice itself takes the click.
    await driver.waitFor(
      'const b = document.querySelector("[data-role=desktop]"); const r = b.getBoundingClientRect(); return b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2))',
      { what: 'the role choice uncovered' },
    );
    await click(driver, '[data-role=desktop]');
    await click(driver, '[data-role-begin]');
    await driver.waitFor('return document.querySelector("[data-role-phase]")?.dataset.rolePhase === "done"', { what: 'the desktop role' });
    assert.match(await text(driver, '.role-guide__card'), /本机角色：只装桌面。/);
    assert.equal(await driver.execute('return !!document.querySelector("[data-role-consent]")'), false);
    await shotBothThemes(driver, 'role-guide-done');
    await click(driver, '[data-role-start]');
    await waitScreen(driver, 'login');
  });
});
