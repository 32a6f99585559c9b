// Failures of the user's own shell actions reach the window, not only the
// console: a theme that cannot be saved, and a sign-out that cannot clear
// the stored pairing. Both are forced by putting a folder where the file
// must be written or removed.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { click, loginLocal, shot, startLocalRoad, text, waitScreen } from './shell-support.mjs';

/** Puts a non-empty folder at `path` until the returned function puts `content` back. */
function blockFile(path, content) {
  rmSync(path, { force: true });
  mkdirSync(join(path, 'held'), { recursive: true });
  return () => {
    rmSync(path, { recursive: true, force: true });
    if (content !== null) writeFileSync(path, content);
  };
}

describe('shell failures shown to the user', { timeout: 120_000 }, () => {
  let road;
  let driver;

  before(async () => {
    road = await startLocalRoad();
    ({ driver } = road);
    await loginLocal(driver);
    // The login stores the pairing and then the settings after the workspace shows.
    const pairing = join(road.home.env.TIRN_HOME, 'pairing.json');
    for (let i = 0; i < 100; i += 1) {
      if (existsSync(pairing) && existsSync(road.home.configFile)) {
        if (JSON.parse(readFileSync(road.home.configFile, 'utf8')).lastConnectedAt) break;
      }
      await sleep(100);
    }
  });

  after(async () => {
    await road?.stop();
  });

  it('says when the chosen theme could not be saved, and keeps it for this run', async () => {
    const unblock = blockFile(road.home.configFile, readFileSync(road.home.configFile, 'utf8'));
    try {
      await click(driver, '.sidebar__bar .theme-toggle__btn[aria-label="深色"]');
      await driver.waitFor('return !!document.querySelector(".sidebar__bar .theme-toggle__error")', {
        what: 'the theme save notice',
      });
      assert.equal(await text(driver, '.sidebar__bar .theme-toggle__error'), '外观偏好未能保存，仅本次运行有效');
      assert.equal(await driver.execute('return document.documentElement.dataset.theme'), 'dark');
      await shot(driver, 'shell-theme-save-failed');
    } finally {
      unblock();
    }
    await click(driver, '.sidebar__bar .theme-toggle__btn[aria-label="浅色"]');
    await driver.waitFor('return !document.querySelector(".sidebar__bar .theme-toggle__error")', {
      what: 'the notice to go once a choice is stored',
    });
  });

  it('names what sign-out left behind on the login screen', async () => {
    const pairing = join(road.home.env.TIRN_HOME, 'pairing.json');
    const unblock = blockFile(pairing, null);
    try {
      await click(driver, '.sidebar-menu__gear');
      await click(driver, '.sidebar-menu__item.is-danger');
      await waitScreen(driver, 'login');
      assert.equal(
        await text(driver, '.tirn-app__error'),
        '退出登录时未能清除：本机自动登录配对。它们仍留在本机，可重新登录后再退出一次。',
      );
      await shot(driver, 'shell-sign-out-left-behind');
    } finally {
      unblock();
    }
  });
});
