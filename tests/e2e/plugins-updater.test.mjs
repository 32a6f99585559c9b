// The self-updater as the page uses it, in the real window, against a
// loopback TLS stand-in of the release host (its certificate made by
// openssl for this run and trusted through the automation-only settings):
// the check finds a newer signed release, the download reports progress,
// the install replaces the target file, and a tampered or wrongly signed
// release is refused before anything is installed.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver } from './driver.mjs';
import { APP, MOUNTED, inPage, makeHome, startRemote } from './fixtures.mjs';
import { MinisignSigner, makeCertificates, startTls } from './plugins-support.mjs';
import { until } from './shell-support.mjs';

const NEW_VERSION = '0.6.0';

// Check, then download with the progress events delivered to a listener of
// the event name handed to the updater, then optionally install.
const UPDATE = async (T, install) => {
  const update = await T.plugin('updater', 'check', {});
  if (update === null) return { update: null };
  const events = [];
  const name = `updater-download-${update.rid}-${Math.random().toString(36).slice(2)}`;
  const stop = await T.listen(name, (e) => events.push(e.payload));
  const outcome = {};
  try {
    await T.plugin('updater', 'download', { rid: update.rid, onEvent: name });
    outcome.downloaded = true;
  } catch (error) {
    outcome.downloadError = error;
  } finally {
    stop();
  }
  if (install) {
    try {
      await T.plugin('updater', 'install', { rid: update.rid });
      outcome.installed = true;
    } catch (error) {
      outcome.installError = error;
    }
  }
  await T.plugin('resources', 'close', { rid: update.rid });
  delete update.rawJson;
  return { update, events, ...outcome };
};

describe('self-update', { timeout: 120_000 }, () => {
  let home;
  let driver;
  let tls;
  let plain;
  let signer;
  let mode = 'good';
  const payload = randomBytes(300_000);
  const target = () => join(home.dir, 'installed-tirn-desktop');

  before(async () => {
    home = makeHome();
    const certs = makeCertificates(home.dir);
    signer = new MinisignSigner();
    const stranger = new MinisignSigner();
    const manifest = (signature) =>
      JSON.stringify({
        version: NEW_VERSION,
        notes: '修复与改进',
        pub_date: '2026-12-01T08:00:00Z',
        platforms: {
          'darwin-x86_64': { url: `${tls.origin}/wrong-platform`, signature: 'x' },
          'linux-x86_64': { url: `${tls.origin}/download/tirn-desktop`, signature },
        },
      });
    const signatures = {
      good: () => signer.sign(payload, `timestamp:1765800000\tfile:tirn-desktop\tversion:${NEW_VERSION}`),
      tampered: () => signer.sign(payload, `timestamp:1765800000\tversion:${NEW_VERSION}`),
      unversioned: () => signer.sign(payload, 'timestamp:1765800000\tfile:tirn-desktop'),
      stranger: () => stranger.sign(payload, `version:${NEW_VERSION}`),
    };
    // A release host that sends the updater to plain http must be skipped.
    plain = await startRemote();
    tls = await startTls(certs, {
      '/moved/latest.json': (req, res) => {
        res.writeHead(302, { location: `${plain.origin}/latest.json` });
        res.end();
      },
      '/missing/latest.json': (req, res) => {
        res.writeHead(404);
        res.end();
      },
      '/channels/desktop/latest.json': (req, res) => {
        if (mode === 'current') {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ version: '0.5.2', url: `${tls.origin}/x`, signature: 'x' }));
          return;
        }
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(manifest(signatures[mode]()));
      },
      '/download/tirn-desktop': (req, res) => {
        const body = mode === 'tampered' ? Buffer.concat([payload.subarray(0, 1000), Buffer.from('!'), payload.subarray(1001)]) : payload;
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
        // In pieces, so progress comes in more than one event.
        let at = 0;
        const next = () => {
          if (at >= body.length) return res.end();
          res.write(body.subarray(at, at + 65536));
          at += 65536;
          setTimeout(next, 20);
        };
        next();
      },
    });
    writeFileSync(target(), 'the build before the update');
    driver = await Driver.start({
      env: {
        ...home.env,
        // Honoured only under automation: the first two endpoints fail, the third answers.
        TIRN_TEST_UPDATER_ENDPOINTS: `${tls.origin}/moved/latest.json,${tls.origin}/missing/latest.json,${tls.origin}/channels/desktop/latest.json`,
        TIRN_TEST_UPDATER_PUBKEY: signer.publicKeyBase64(),
        TIRN_TEST_UPDATER_CA: certs.ca,
        TIRN_TEST_UPDATER_INSTALL_PATH: target(),
      },
    });
    await driver.newSession(APP);
    await driver.waitFor(MOUNTED, { what: 'the page to mount' });
    // The page runs its own silent check once it has mounted; on a busy
    // machine it can still be on its way through the endpoints when the
    // first case starts, so let it reach the last one before counting.
    await until(async () => tls.seen.includes('/channels/desktop/latest.json'), {
      timeoutMs: 20_000,
      intervalMs: 50,
      what: "the page's start-up check to reach the release host's last endpoint",
    });
    tls.seen.length = 0;
  });

  after(async () => {
    await driver?.stop();
    await tls?.close();
    await plain?.close();
    home?.remove();
  });

  it('finds no update when the offered version is not newer', async () => {
    mode = 'current';
    assert.deepEqual(await inPage(driver, async (T) => T.plugin('updater', 'check', {})), { ok: true, value: null });
    assert.deepEqual(tls.seen.slice(0, 3), ['/moved/latest.json', '/missing/latest.json', '/channels/desktop/latest.json']);
    assert.deepEqual(plain.seen, [], 'the redirect to plain http was not followed');
  });

  it('finds a newer signed release, downloads it with progress and installs it', async () => {
    mode = 'good';
    const r = await inPage(driver, UPDATE, true);
    assert.equal(r.ok, true, JSON.stringify(r));
    const { update, events, downloaded, installed } = r.value;
    assert.deepEqual(
      { ...update, rid: typeof update.rid },
      { rid: 'number', currentVersion: '0.5.2', version: NEW_VERSION, date: '2026-12-01T08:00:00Z', body: '修复与改进' },
    );
    assert.equal(downloaded, true, JSON.stringify(r.value));
    assert.equal(installed, true, JSON.stringify(r.value));
    assert.deepEqual(events[0], { event: 'Started', data: { contentLength: payload.length } });
    assert.deepEqual(events.at(-1), { event: 'Finished' });
    const progress = events.filter((e) => e.event === 'Progress');
    assert.ok(progress.length > 1, `progress came in ${progress.length} events`);
    assert.equal(progress.reduce((n, e) => n + e.data.chunkLength, 0), payload.length);
    assert.deepEqual(readFileSync(target()), payload);
    assert.equal(statSync(target()).mode & 0o111, 0o111);
  });

  it('refuses a tampered download, a signature without its version and a stranger key, and installs nothing', async () => {
    const cases = [
      ['tampered', /signature does not verify: signature verification failed/],
      [
        'unversioned',
        /^The update signature does not specify the version it was signed for, which `requireSignedVersion` requires\. Re-sign and re-publish this release, or disable `requireSignedVersion`\.$/,
      ],
      ['stranger', /signature was made with another key/],
    ];
    writeFileSync(target(), 'the build before the update');
    for (const [which, message] of cases) {
      mode = which;
      const r = await inPage(driver, UPDATE, true);
      assert.equal(r.ok, true, JSON.stringify(r));
      assert.match(String(r.value.downloadError), message, which);
      assert.equal(r.value.installError, 'the update has not been downloaded', which);
      assert.equal(r.value.events.some((e) => e.event === 'Finished'), false, which);
      assert.equal(readFileSync(target(), 'utf8'), 'the build before the update', which);
    }
    const staging = join(home.dir, `.installed-tirn-desktop.update.`);
    assert.equal(existsSync(staging), false);
  });

  it('releases the update handle through resources.close', async () => {
    mode = 'good';
    const r = await inPage(driver, async (T) => {
      const update = await T.plugin('updater', 'check', {});
      await T.plugin('resources', 'close', { rid: update.rid });
      try {
        await T.plugin('updater', 'download', { rid: update.rid });
        return 'downloaded';
      } catch (error) {
        return error;
      }
    });
    assert.equal(r.ok, true);
    assert.match(r.value, /^update handle \d+ is invalid$/);
  });
});
