// The mail view and the enrolment wizard in the real window against the
// stand-in: the seeded sequences with their members and steps, the sent
// mails and the replies; then leads chosen in the leads list go through the
// wizard (a preview that takes a while, an edit, every message reviewed,
// the confirm) and show up as members of the sequence, with the edited text.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { chooseProductLines, click, clickContaining, find, loginLocal, seedBusinessProfile, shot, startLocalRoad, type, waitContaining } from './shell-support.mjs';



describe('mail in the real window', { timeout: 150_000 }, () => {
  let road;
  let driver;
  let controller;
  const api = async (path) => {
    const r = await fetch(`${controller.dataServiceUrl}${path}`, { signal: AbortSignal.timeout(5000) });
    assert.equal(r.status, 200, path);
    return r.json();
  };

  before(async () => {
    road = await startLocalRoad();
    ({ driver, controller } = road);
    seedBusinessProfile(road);
    // Long enough to see the waiting step, short enough for the suite.
    await controller.control('data', '/mail/preview', { method: 'POST', body: { previewMs: 2500 } });
    await loginLocal(driver);
  });

  after(async () => {
    await road?.stop();
  });

  it('shows the overview, the sequences with members and steps, the sent mails and the replies', async () => {
    await clickContaining(driver, '.sidebar__nav-item', '邮件');
    await find(driver, 'nav[aria-label="邮件视图页签"]');
    await waitContaining(driver, '.mail-panels', '邮件状态');
    await shot(driver, 'mail-overview');

    await clickContaining(driver, '.mail-view__tab', '序列');
    await find(driver, '.mail-card[data-sequence="standard-4step"]');
    await clickContaining(driver, '.mail-card[data-sequence="standard-4step"] button', '名单');
    await find(driver, '.mail-seq__table tbody tr[data-lead]');
    await clickContaining(driver, '.mail-seq__table tbody tr[data-lead] button', '查看步骤');
    await find(driver, '.mail-steps__item');
    const steps = await driver.execute('return document.querySelectorAll(".mail-steps__item").length');
    assert.ok(steps >= 2, `steps shown: ${steps}`);
    await shot(driver, 'mail-sequences');

    await clickContaining(driver, '.mail-view__tab', '已发');
    await find(driver, '[data-outbox]');
    await shot(driver, 'mail-sent');

    await clickContaining(driver, '.mail-view__tab', '回复');
    await find(driver, '[data-reply]');
    await waitContaining(driver, '.mail-replies', '自动回复');
    await shot(driver, 'mail-replies');
    await click(driver, '.theme-toggle [aria-label="深色"]');
    await clickContaining(driver, '.mail-view__tab', '序列');
    await shot(driver, 'mail-sequences-dark');
    await click(driver, '.theme-toggle [aria-label="浅色"]');
  });

  it('enrols leads chosen in the list through the wizard and shows them as members', async () => {
    await clickContaining(driver, '.sidebar__nav-item', '线索');
    await find(driver, 'tr[data-row-id]', { timeoutMs: 20_000 });
    // Two leads the service will mail: untouched, with a personal address, on the first page.
    const eligible = new Set(
      (await api('/api/v1/workspace/leads?status=untouched&has_email=true&limit=500')).data.leads
        .filter((l) => !l.contact_fields?.is_role_address)
        .map((l) => l.company_id),
    );
    const shown = await driver.execute('return [...document.querySelectorAll("tr[data-row-id]")].map((r) => r.dataset.rowId)');
    const chosen = shown.filter((id) => eligible.has(id)).slice(0, 2);
    assert.equal(chosen.length, 2, `eligible rows on the first page: ${chosen}`);
    for (const id of chosen) await click(driver, `tr[data-row-id="${id}"] input[type=checkbox]`);
    await click(driver, '.basket-bar__toggle');
    await click(driver, '.basket__send');

    await find(driver, '[role="dialog"][aria-label="发送开发信"]');
    // Product lines of sources without one are chosen once, on the service.
    await chooseProductLines(driver);
    try {
      await driver.waitFor(
        'const b = [...document.querySelectorAll(".dock button")].find((x) => x.innerText.includes("下一步：生成检查")); return b && !b.disabled',
        { timeoutMs: 15_000, what: 'the start button' },
      );
    } finally {
      await shot(driver, 'mail-wizard-step1');
    }
    await clickContaining(driver, '.dock button', '下一步：生成检查');
    await waitContaining(driver, '.step2', '正在逐条生成全部步骤');
    await shot(driver, 'mail-wizard-previewing');
    await find(driver, '.step2__group-head', { timeoutMs: 20_000 });

    const lead = chosen[0];
    await click(driver, `.step2__group[data-lead="${lead}"] .step2__group-head`);
    const edited = 'Hello from the desktop test — a body edited before enrolling.';
    await type(driver, `.step2__group[data-lead="${lead}"] [data-step="1"] textarea`, edited);
    await waitContaining(driver, `.step2__group[data-lead="${lead}"] [data-step="1"]`, '已修改未保存');
    await shot(driver, 'mail-wizard-check');
    // The wizard is modal over the sidebar's theme switch: the theme is set on the page directly.
    await driver.execute('document.documentElement.setAttribute("data-theme", "dark")');
    await shot(driver, 'mail-wizard-check-dark');
    await driver.execute('document.documentElement.setAttribute("data-theme", "light")');
    await click(driver, '[data-review-all]');
    await click(driver, '[data-review-all]');
    await driver.waitFor('return document.querySelector("[data-review-count]")?.innerText.match(/已审核 (\\d+) \\/ (\\d+)/)?.slice(1).every((n, _i, a) => n === a[0])', {
      what: 'every message reviewed',
    });
    await clickContaining(driver, '.dock button', '下一步：确认发送');
    await waitContaining(driver, '.step3', '不可撤回');
    await shot(driver, 'mail-wizard-confirm');
    await click(driver, '[data-confirm]');
    await find(driver, '[data-enrolled]', { timeoutMs: 15_000 });
    await shot(driver, 'mail-wizard-done');

    await clickContaining(driver, '.dock button', '去序列 tab 查看');
    await find(driver, '.mail-view__tab.is-active');
    assert.equal(await driver.execute('return document.querySelector(".mail-view__tab.is-active").innerText'), '序列');
    await clickContaining(driver, '.mail-card[data-sequence="standard-4step"] button', '名单');
    for (const id of chosen) await find(driver, `.mail-seq__table tr[data-lead="${id}"]`);
    await shot(driver, 'mail-members-after-enrol');

    const messages = (await api(`/api/v1/mail/sequence/messages?sequence_id=standard-4step&lead_id=${encodeURIComponent(lead)}`)).messages;
    assert.equal(messages.find((m) => m.step === 1)?.body, edited);
  });
});
