// Stand-ins for the framework plugins' end-to-end tests: a minisign signer,
// a loopback HTTPS server with a certificate made by openssl at test time, a
// default handler that records what the application launches, and a
// private session bus with a notification service.

import { execFileSync, spawn } from 'node:child_process';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { WAIT_BUDGET_MS } from './driver.mjs';
import { BUILD } from './fixtures.mjs';

/** Minisign keys and signatures ("ED": Ed25519 over the BLAKE2b-512 digest). */
export class MinisignSigner {
  constructor() {
    const { publicKey, privateKey } = generateKeyPairSync('ed25519');
    this.privateKey = privateKey;
    this.keyId = randomBytes(8);
    this.rawPublic = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  }

  /** The public key file, base64-encoded whole, as the updater's settings hold it. */
  publicKeyBase64() {
    const line = Buffer.concat([Buffer.from('Ed'), this.keyId, this.rawPublic]).toString('base64');
    return Buffer.from(`untrusted comment: minisign public key\n${line}\n`).toString('base64');
  }

  /** The signature file of `message`, base64-encoded whole, as a manifest holds it. */
  sign(message, trustedComment) {
    const digest = createHash('blake2b512').update(message).digest();
    const sig = sign(null, digest, this.privateKey);
    const line = Buffer.concat([Buffer.from('ED'), this.keyId, sig]).toString('base64');
    const global = sign(null, Buffer.concat([sig, Buffer.from(trustedComment)]), this.privateKey).toString('base64');
    const file = `untrusted comment: signature from tirn test key\n${line}\ntrusted comment: ${trustedComment}\n${global}\n`;
    return Buffer.from(file).toString('base64');
  }
}

/** A CA and a server certificate for 127.0.0.1, made with openssl in `dir`. */
export function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=tirn test CA',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '1',
    '-extfile', 'server.ext', '-out', 'server.pem');
  return {
    ca: join(dir, 'ca.pem'),
    key: readFileSync(join(dir, 'server.key')),
    cert: readFileSync(join(dir, 'server.pem')),
  };
}

/** An HTTPS server on the loopback; `routes` maps a path to a handler (req, res). */
export async function startTls({ key, cert }, routes) {
  const seen = [];
  const server = createServer({ key, cert }, (req, res) => {
    seen.push(req.url);
    const route = routes[req.url];
    if (!route) {
      res.writeHead(404);
      res.end();
      return;
    }
    route(req, res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    origin: `https://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((r) => server.close(r)),
  };
}

/**
 * Registers a default handler for web, mail and telephone addresses and for
 * folders in the home's XDG folders: a script that appends its argument
 * count and arguments to `log` as one JSON line per launch.
 */
export function installRecordingHandler(home) {
  const apps = join(home.env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  mkdirSync(home.env.XDG_CONFIG_HOME, { recursive: true });
  const log = join(home.dir, 'launched.log');
  const script = join(home.dir, 'record-launch');
  writeFileSync(
    script,
    `#!/usr/bin/env node\nrequire('node:fs').appendFileSync(${JSON.stringify(log)}, JSON.stringify(process.argv.slice(2)) + '\\n');\n`,
  );
  chmodSync(script, 0o755);
  const types = ['x-scheme-handler/http', 'x-scheme-handler/https', 'x-scheme-handler/mailto', 'x-scheme-handler/tel',
    'inode/directory'];
  writeFileSync(
    join(apps, 'tirn-test-handler.desktop'),
    `[Desktop Entry]\nType=Application\nName=Tirn test handler\nExec=${script} %u\nMimeType=${types.join(';')};\nNoDisplay=true\n`,
  );
  const defaults = types.map((t) => `${t}=tirn-test-handler.desktop`).join('\n');
  writeFileSync(join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'), `[Default Applications]\n${defaults}\n[Added Associations]\n${types.map((t) => `${t}=tirn-test-handler.desktop;`).join('\n')}\n`);
  return {
    /** Every launch so far, each the list of arguments the handler got. */
    launches: () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    async waitFor(count, timeoutMs = WAIT_BUDGET_MS) {
      const deadline = Date.now() + timeoutMs;
      while (Date.now() < deadline) {
        const all = this.launches();
        if (all.length >= count) return all;
        await sleep(50);
      }
      throw new Error(`expected ${count} launches, saw ${JSON.stringify(this.launches())}`);
    },
  };
}

/** A private session bus with the test notification service on it. */
export async function startSessionBus(dir) {
  const socket = join(dir, 'bus');
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:path=${socket}`], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon did not start')), 10_000);
    bus.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(out.trim().split('\n')[0]);
      }
    });
  });
  const service = spawn(join(BUILD, 'tests/plugins/fake-notification-service'), [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  let text = '';
  service.stdout.on('data', (d) => {
    text += d;
    let at;
    while ((at = text.indexOf('\n')) >= 0) {
      lines.push(text.slice(0, at));
      text = text.slice(at + 1);
    }
  });
  const deadline = Date.now() + 10_000;
  while (!lines.includes('ready')) {
    if (Date.now() > deadline) throw new Error('the notification service did not start');
    await sleep(20);
  }
  return {
    address,
    notifications: () => lines.filter((l) => l.startsWith('notify\t')).map((l) => l.split('\t').slice(1)),
    stop() {
      service.kill('SIGTERM');
      bus.kill('SIGTERM');
    },
  };
}

/** Presses `keys` (xdotool key names) in the X window titled `title`. */
export async function pressInWindow(title, keys, timeoutMs = WAIT_BUDGET_MS) {
  const deadline = Date.now() + timeoutMs;
  let id = '';
  while (!id) {
    try {
      // Only a viewable window takes the focus: GTK names a dialog's window
      // before it maps it, and focusing it then fails with BadMatch.
      id = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { stdio: 'pipe' }).toString().trim().split('\n')[0];
    } catch {
      // Not mapped yet.
    }
    if (!id) {
      if (Date.now() > deadline) throw new Error(`no window titled ${title}`);
      await sleep(100);
    }
  }
  // No window manager under Xvfb: give the dialog the focus, then type.
  execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'pipe' });
  await sleep(200);
  for (const k of keys) {
    if (k.startsWith('type:')) execFileSync('xdotool', ['type', '--delay', '20', k.slice(5)], { stdio: 'pipe' });
    else execFileSync('xdotool', ['key', k], { stdio: 'pipe' });
    await sleep(150);
  }
}
