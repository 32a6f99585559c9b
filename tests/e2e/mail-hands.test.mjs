// Mail and the machine role in a person's hands, in the real window against
// the stand-in: an enrolment whose answer is lost after the service applied
// it cannot be sent a second time, and the role switch reads the role it
// switched to, so it does not offer the same switch again.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { ELEMENT } from './driver.mjs';
import { chooseProductLines, click, clickContaining, find, loginLocal, movePointer, seedBusinessProfile, shot, shotSmallBothThemes, startLocalRoad, waitContaining } from './shell-support.mjs';





describe('mail and the machine role in a person’s hands', { timeout: 240_000 }, () => {
  let road;
  let driver;
  let controller;
  const api = async (path) => {
    const r = await fetch(`${controller.dataServiceUrl}${path}`, { signal: AbortSignal.timeout(5000) });
    assert.equal(r.status, 200, path);
    return r.json();
  };
  const enrolPosts = async () => (await controller.control('data', '/requests?method=POST&path=/api/v1/mail/enroll')).length;

  before(async () => {
    road = await startLocalRoad();
    ({ driver, controller } = road);
    seedBusinessProfile(road);
    await controller.control('data', '/mail/preview', { method: 'POST', body: { previewMs: 300 } });
    await loginLocal(driver);
  });

  after(async () => {
    await road?.stop();
  });

  it('an enrolment applied but unanswered is checked with the service and cannot be sent twice', async () => {
    await clickContaining(driver, '.sidebar__nav-item', '线索');
    await find(driver, 'tr[data-row-id]', { timeoutMs: 20_000 });
    const eligible = new Set(
      (await api('/api/v1/workspace/leads?status=untouched&has_email=true&limit=500')).data.leads
        .filter((l) => !l.contact_fields?.is_role_address)
        .map((l) => l.company_id),
    );
    const shown = await driver.execute('return [...document.querySelectorAll("tr[data-row-id]")].map((r) => r.dataset.rowId)');
    const lead = shown.find((id) => eligible.has(id));
    assert.ok(lead, 'an eligible lead on the first page');
    await click(driver, `tr[data-row-id="${lead}"] input[type=checkbox]`);
    await click(driver, '.basket-bar__toggle');
    await click(driver, '.basket__send');
    await find(driver, '[role="dialog"][aria-label="发送开发信"]');
    await chooseProductLines(driver);
    await driver.waitFor(
      'const b = [...document.querySelectorAll(".dock button")].find((x) => x.innerText.includes("下一步：生成检查")); return b && !b.disabled',
      { timeoutMs: 15_000, what: 'the start button' },
    );
    await clickContaining(driver, '.dock button', '下一步：生成检查');
    await find(driver, '.step2__group-head', { timeoutMs: 20_000 });
    await click(driver, '[data-review-all]');
    await click(driver, '[data-review-all]');
    await clickContaining(driver, '.dock button', '下一步：确认发送');
    await waitContaining(driver, '.step3', '不可撤回');

    // The service enrols and sends, then the connection drops before the answer;
    // the preview and the members cannot be read either until the faults are cleared.
    await controller.control('data', '/requests', { method: 'DELETE' });
    await controller.control('data', '/faults', {
      method: 'POST',
      body: [
        { server: 'data', method: 'POST', path: '/api/v1/mail/enroll', action: { applied: true, drop: true } },
        { server: 'data', method: 'GET', path: '/api/v1/mail/preview/', times: 0, action: { drop: true } },
        { server: 'data', method: 'GET', path: '/api/v1/mail/sequences?sequence_id=', times: 0, action: { drop: true } },
      ],
    });
    await click(driver, '[data-confirm]');
    try {
      await find(driver, '[data-enroll-check="unknown"]', { timeoutMs: 30_000 });
    } catch (error) {
      const seen = await driver.execute('return document.querySelector(\'[role="dialog"][aria-label="发送开发信"]\')?.innerText');
      throw new Error(`${error.message}\nthe wizard reads: ${seen}`);
    }
    await shot(driver, 'mail-hands-enrol-unknown');
    assert.equal(await driver.execute('return document.querySelector("[data-confirm]").disabled'), true);
    // A real press on the disabled button sends nothing.
    await click(driver, '[data-confirm]');
    await sleep(500);
    assert.equal(await enrolPosts(), 1);

    // The service answers again: a new check finds the enrolment.
    await controller.control('data', '/faults', { method: 'DELETE' });
    await click(driver, '[data-enroll-recheck]');
    await waitContaining(driver, '[data-enrolled]', '已确认入列', 15_000);
    await shot(driver, 'mail-hands-enrol-confirmed');
    assert.equal(await driver.execute('return document.querySelector("[data-confirm]")'), null);
    assert.equal(await enrolPosts(), 1);
    const members = (await api('/api/v1/mail/sequences?sequence_id=standard-4step')).members;
    assert.equal(members.filter((m) => m.lead_id === lead).length, 1);
    await clickContaining(driver, '.dock button', '留在线索');
    await driver.waitFor('return !document.querySelector(\'[role="dialog"][aria-label="发送开发信"]\')', { what: 'the wizard closed' });
  });

  it('the queue opens above the wizard, an outdated enrolment is generated again, a double-click keeps the result, the basket keeps the leads left out', async () => {
    const wizard = '[role="dialog"][aria-label="发送开发信"]';
    await clickContaining(driver, '.sidebar__nav-item', '线索');
    await find(driver, 'tr[data-row-id]', { timeoutMs: 20_000 });
    const all = (await api('/api/v1/workspace/leads?limit=500')).data.leads;
    const members = new Set((await api('/api/v1/mail/sequences?sequence_id=standard-4step')).members.map((m) => m.lead_id));
    const shown = new Set(await driver.execute('return [...document.querySelectorAll("tr[data-row-id]")].map((r) => r.dataset.rowId)'));
    const pick = (test, what) => {
      const lead = all.find((l) => shown.has(l.company_id) && !members.has(l.company_id) && test(l));
      assert.ok(lead, what);
      return lead.company_id;
    };
    const mailable = pick((l) => l.status === 'untouched' && l.has_email && !l.contact_fields?.is_role_address, 'a mailable lead on the first page');
    const noEmail = pick((l) => l.status === 'untouched' && !l.has_email, 'a lead without an address on the first page');
    const review = pick((l) => l.status === 'needs_review', 'a lead awaiting review on the first page');
    for (const id of [mailable, noEmail, review]) await click(driver, `tr[data-row-id="${id}"] input[type=checkbox]`);
    await click(driver, '.basket-bar__toggle');
    await click(driver, '.basket__send');
    await find(driver, wizard);
    await waitContaining(driver, '.step1', '来源 ', 20_000);
    await chooseProductLines(driver);
    try {
      await driver.waitFor(
        'const b = [...document.querySelectorAll(".dock button")].find((x) => x.innerText.includes("下一步：生成检查")); return b && !b.disabled',
        { timeoutMs: 15_000, what: 'the start button' },
      );
    } catch (error) {
      throw new Error(`${error.message}\nthe wizard reads: ${await driver.execute(`return document.querySelector(${JSON.stringify(wizard)})?.innerText`)}`);
    }
    await clickContaining(driver, '.dock button', '下一步：生成检查');
    await find(driver, '.step2__group-head', { timeoutMs: 20_000 });

    // The review queue opened from step 2 paints above the wizard and takes the first Escape.
    await clickContaining(driver, '.step2 button', '待复核');
    const queue = '[role="dialog"][aria-label="待复核队列"]';
    await find(driver, queue);
    await driver.waitFor(
      `const q = document.querySelector(${JSON.stringify(queue)}); const r = q.getBoundingClientRect();
       return q.contains(document.elementFromPoint(r.x + r.width / 2, r.y + 40));`,
      { what: 'the queue on top' },
    );
    await shotSmallBothThemes(driver, 'mail-hands-queue-over-wizard');
    await driver.request('POST', driver.s('/actions'), {
      actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] }],
    });
    await driver.waitFor(`return !document.querySelector(${JSON.stringify(queue)}) && !!document.querySelector(${JSON.stringify(wizard)})`, {
      what: 'the queue closed, the wizard still open',
    });

    const toConfirm = async () => {
      await find(driver, '.step2__group-head', { timeoutMs: 20_000 });
      await click(driver, '[data-review-all]');
      await click(driver, '[data-review-all]');
      await clickContaining(driver, '.dock button', '下一步：确认发送');
      await waitContaining(driver, '.step3', '不可撤回');
    };
    await toConfirm();
    // The service refuses the enrolment: the preview is outdated. Nothing was sent; 重新生成 is the way on.
    await controller.control('data', '/faults', {
      method: 'POST',
      body: { server: 'data', method: 'POST', path: '/api/v1/mail/enroll', action: { status: 409, body: { detail: '[upstream] 英文版本已过期，请重新生成预览', error_code: 'stale_revision', error_source: 'enroll' } } },
    });
    await click(driver, '[data-confirm]');
    await waitContaining(driver, '[data-enroll-outdated]', '入列没有完成', 15_000);
    assert.equal(await driver.execute('return document.querySelector("[data-confirm]").disabled'), true);
    await shot(driver, 'mail-hands-enrol-outdated');
    await click(driver, '.dock [data-regenerate]');
    await toConfirm();

    // A double-click on 确认发送: one enrolment, and its result stays on screen.
    await controller.control('data', '/requests', { method: 'DELETE' });
    const confirmId = await find(driver, '[data-confirm]');
    await movePointer(
      driver,
      { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: confirmId }, x: 0, y: 0 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    );
    await waitContaining(driver, '[data-enrolled]', '今日真实发出', 20_000);
    await sleep(600);
    assert.ok(await driver.execute(`return !!document.querySelector(${JSON.stringify(wizard)})`), 'the wizard still open with its result');
    assert.equal(await enrolPosts(), 1);
    const kept = await driver.execute('return document.querySelector("[data-basket-kept]").innerText');
    assert.match(kept, /没有入列，仍留在待发清单/);
    await shotSmallBothThemes(driver, 'mail-hands-enrol-result');
    await clickContaining(driver, '.dock button', '留在线索');
    await driver.waitFor(`return !document.querySelector(${JSON.stringify(wizard)})`, { what: 'the wizard closed' });
    const basket = await driver.execute('return JSON.parse(localStorage.getItem("tirn.leads.selection-basket.v1") || "[]")');
    const ids = basket.map((x) => (typeof x === 'string' ? x : x.id)).sort();
    assert.deepEqual(ids, [noEmail, review].sort());
  });

  it('a pause asks first, naming the count, and the card shows the paused members', async () => {
    await clickContaining(driver, '.sidebar__nav-item', '邮件');
    await clickContaining(driver, '.mail-view__tab', '序列');
    const card = '[data-sequence="standard-4step"]';
    await find(driver, card, { timeoutMs: 15_000 });
    await clickContaining(driver, `${card} button`, '暂停');
    await waitContaining(driver, '.confirm-popover', '人的后续跟进邮件将停发');
    await shot(driver, 'mail-hands-pause-asked');
    await clickContaining(driver, '.confirm-popover button', '暂停 ');
    await waitContaining(driver, `${card} [data-paused-count]`, '已暂停', 15_000);
    await find(driver, `${card} button`);
    assert.equal(await driver.execute(`return [...document.querySelectorAll(${JSON.stringify(`${card} button`)})].some((b) => b.innerText === '暂停')`), false);
    await shotSmallBothThemes(driver, 'mail-hands-paused-card');
    await clickContaining(driver, `${card} button`, '恢复');
    await driver.waitFor(`return !document.querySelector(${JSON.stringify(`${card} [data-paused-count]`)})`, { timeoutMs: 15_000, what: 'the card resumed' });
  });

  it('查看该线索 opens the lead above the wizard, Escape closes only the lead, and the wizard is as it was', async () => {
    const wizard = '[role="dialog"][aria-label="发送开发信"]';
    await controller.control('data', '/mail/preview', { method: 'POST', body: { failure: 'lead_language' } });
    await clickContaining(driver, '.sidebar__nav-item', '线索');
    await find(driver, '.basket-bar__toggle', { timeoutMs: 20_000 });
    await click(driver, '.basket-bar__toggle');
    await click(driver, '.basket__send');
    await find(driver, wizard);
    await waitContaining(driver, '.step1', '来源 ', 20_000);
    await chooseProductLines(driver);
    await clickContaining(driver, '.dock button', '下一步：生成检查');
    await clickContaining(driver, '.dock button', '查看该线索');
    const drawer = 'aside[aria-label="下钻面板"][data-open="true"]';
    await find(driver, drawer);
    await driver.waitFor(
      `const d = document.querySelector(${JSON.stringify(drawer)}); const r = d.getBoundingClientRect();
       return r.width > 300 && d.contains(document.elementFromPoint(r.x + r.width / 2, r.y + 60));`,
      { timeoutMs: 5000, what: 'the lead drawer above the wizard' },
    );
    await shotSmallBothThemes(driver, 'mail-hands-lead-over-wizard');
    await driver.request('POST', driver.s('/actions'), {
      actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] }],
    });
    await find(driver, 'aside[aria-label="下钻面板"][data-open="false"]');
    assert.ok(await driver.execute(`return !!document.querySelector(${JSON.stringify(wizard)})`), 'the wizard still open');
    await waitContaining(driver, '.dock', '查看该线索');
    await click(driver, '[aria-label="关闭向导"]');
    await driver.waitFor(`return !document.querySelector(${JSON.stringify(wizard)})`, { what: 'the wizard closed' });
  });

  it('the role switch reads the role it switched to and offers the other one', async () => {
    const current = () => driver.execute('return document.querySelector("[data-role-current]")?.innerText');
    const target = () => driver.execute('return document.querySelector("[data-target-role]:checked")?.dataset.targetRole');
    const open = async () => {
      await click(driver, '.sidebar-menu__gear');
      await clickContaining(driver, '.sidebar-menu__item', '切换角色');
      await find(driver, '[data-role-current]');
    };
    await open();
    await waitContaining(driver, '[data-role-current]', '主控（含桌面）');
    assert.equal(await target(), 'desktop');
    await click(driver, '[data-role-switch-confirm]');
    await waitContaining(driver, '[data-role-switch-status]', '已切换为只装桌面。', 60_000);
    await waitContaining(driver, '[data-role-current]', '只装桌面');
    assert.equal(await target(), 'controller');
    await shot(driver, 'mail-hands-role-switched');
    await clickContaining(driver, '.role-switch button', '关闭');
    await driver.waitFor('return !document.querySelector("[data-role-current]")', { what: 'the dialog closed' });

    // Opened again, the tool's pointer still names the tool: the record decides.
    await open();
    await waitContaining(driver, '[data-role-current]', '当前角色：只装桌面');
    assert.equal(await current(), '当前角色：只装桌面');
    assert.equal(await target(), 'controller');
    assert.equal(await driver.execute('return document.querySelector("[data-role-switch-status]").innerText.trim()'), '');
  });
});
