// The encrypted vault as the page uses it, in the real window: records saved
// and removed in one run are read back after the application restarts, the
// snapshot on disk holds nothing in the clear, and a wrong password or an
// altered snapshot is refused with the file left as it was.

import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver } from './driver.mjs';
import { APP, IDENTIFIER, MOUNTED, inPage, makeHome } from './fixtures.mjs';

const CLIENT = 'tirn-desktop';
const TOKEN = 'gw-token-3b9f0c1d7e2a';
const CREDENTIALS = JSON.stringify({ username: 'sales-lead', password: 'pw-8c41e0' });

// The page's own opening sequence: data folder, snapshot path, password
// setting, initialise, then load the client or create it on first use.
const OPEN = async (T) => {
  const dir = await T.plugin('path', 'resolve_directory', { directory: 'appData' });
  const path = await T.plugin('path', 'join', { paths: [dir, 'tirn-desktop.hold'] });
  const password = await T.plugin('vault', 'password', {});
  await T.plugin('vault', 'initialize', { path, password });
  try {
    await T.plugin('vault', 'load_client', { path, client: 'tirn-desktop' });
  } catch {
    await T.plugin('vault', 'create_client', { path, client: 'tirn-desktop' });
  }
  return path;
};

// Runs `body(T, path, ...args)` in the page after opening the vault. The
// page's policy allows no eval, so the source is put together here.
const withVault = (driver, body, ...args) =>
  inPage(driver, `async (T, ...args) => (${body})(T, await (${OPEN})(T), ...args)`, ...args);

async function session(home, env = {}) {
  const driver = await Driver.start({ env: { ...home.env, ...env } });
  await driver.newSession(APP);
  await driver.waitFor(MOUNTED, { what: 'the page to mount' });
  return driver;
}

describe('encrypted vault', { timeout: 120_000 }, () => {
  let home;
  let driver;
  const snapshot = () => join(home.env.XDG_DATA_HOME, IDENTIFIER, 'tirn-desktop.hold');
  const salt = () => join(home.env.XDG_DATA_HOME, IDENTIFIER, 'salt.txt');

  before(() => {
    home = makeHome();
  });

  after(async () => {
    await driver?.stop();
    home?.remove();
  });

  it('saves and removes records that the next run of the application reads back', async () => {
    driver = await session(home);
    const r = await withVault(
      driver,
      async (T, path, client, token, credentials) => {
        const enc = (s) => Array.from(new TextEncoder().encode(s));
        await T.plugin('vault', 'save_store_record', { path, client, key: 'auth_token', value: enc(token) });
        await T.plugin('vault', 'save_store_record', { path, client, key: 'data_service_credentials', value: enc(credentials) });
        await T.plugin('vault', 'save_store_record', { path, client, key: 'data_service_token', value: enc('short-lived') });
        await T.plugin('vault', 'save', { path });
        await T.plugin('vault', 'remove_store_record', { path, client, key: 'data_service_token' });
        await T.plugin('vault', 'save', { path });
        return path;
      },
      CLIENT,
      TOKEN,
      CREDENTIALS,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.value, snapshot());
    await driver.stop();
    driver = null;

    const file = readFileSync(snapshot());
    for (const clear of [TOKEN, 'sales-lead', 'pw-8c41e0', 'auth_token', 'short-lived', CLIENT, 'tirn-desktop-vault-v1'])
      assert.equal(file.includes(clear), false, `${clear} is readable in the snapshot`);
    assert.equal(statSync(snapshot()).mode & 0o777, 0o600);
    assert.equal(statSync(salt()).mode & 0o777, 0o600);
    assert.equal(statSync(salt()).size, 32);

    driver = await session(home);
    const back = await withVault(
      driver,
      async (T, path, client) => {
        const dec = (b) => (b === null ? null : new TextDecoder().decode(new Uint8Array(b)));
        const get = async (key) => dec(await T.plugin('vault', 'get_store_record', { path, client, key }));
        return [await get('auth_token'), await get('data_service_credentials'), await get('data_service_token')];
      },
      CLIENT,
    );
    assert.deepEqual(back, { ok: true, value: [TOKEN, CREDENTIALS, null] });
    await driver.stop();
    driver = null;
  });

  it('refuses a wrong password and an altered snapshot, and leaves the file as it is', async () => {
    const good = readFileSync(snapshot());
    // The password is a backend setting: another value does not open this snapshot.
    driver = await session(home, { TIRN_VAULT_PASSWORD: 'someone-elses-vault-v9' });
    const wrong = await inPage(driver, OPEN);
    assert.equal(wrong.ok, false);
    assert.match(wrong.error, /password does not open this snapshot/);
    assert.deepEqual(readFileSync(snapshot()), good);
    await driver.stop();

    const altered = Buffer.from(good);
    altered[altered.length - 20] ^= 0x40;
    writeFileSync(snapshot(), altered);
    driver = await session(home);
    const refused = await inPage(driver, OPEN);
    assert.equal(refused.ok, false);
    assert.match(refused.error, /altered or is damaged/);
    assert.deepEqual(readFileSync(snapshot()), altered);
    // Truncated: the same, and the page's next attempt after the repair works.
    writeFileSync(snapshot(), good.subarray(0, 40));
    const truncated = await inPage(driver, OPEN);
    assert.equal(truncated.ok, false);
    assert.match(truncated.error, /truncated/);
    writeFileSync(snapshot(), good);
    const repaired = await inPage(driver, OPEN);
    assert.equal(repaired.ok, true, JSON.stringify(repaired));
  });
});
