// Shared set-up of the end-to-end tests: the application's paths, a home of
// its own for every run, a local server for "remote" resources, and a way
// to run async code in the page with the framework's transport at hand.

import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = join(ROOT, 'build');
export const APP = join(BUILD, 'tirn-desktop');
export const IDENTIFIER = 'dev.tirn.desktop';

/** A fresh home with its own configuration and data folders. */
export function makeHome() {
  const dir = mkdtempSync(join(tmpdir(), 'tirn-e2e-'));
  return {
    dir,
    env: {
      HOME: dir,
      XDG_CONFIG_HOME: join(dir, 'config'),
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_CACHE_HOME: join(dir, 'cache'),
      TIRN_HOME: join(dir, 'tirn'),
    },
    configFile: join(dir, 'config', IDENTIFIER, 'config.json'),
    // Web processes outlive the application briefly and may still write caches.
    remove: () => rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }),
  };
}

/** The 'sha256-...' source of every script of the page build. */
export function scriptHashes() {
  const assets = join(BUILD, 'page-dist', 'assets');
  return readdirSync(assets)
    .filter((f) => f.endsWith('.js'))
    .map((f) => `'sha256-${createHash('sha256').update(readFileSync(join(assets, f))).digest('base64')}'`);
}

/** A server on the loopback that records every request and WebSocket upgrade. */
export async function startRemote() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    if (req.url.endsWith('.js')) {
      res.writeHead(200, { 'content-type': 'text/javascript', 'access-control-allow-origin': '*' });
      res.end('window.__remoteRan = true;');
    } else {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'access-control-allow-origin': '*' });
      res.end(Buffer.alloc(16));
    }
  });
  server.on('upgrade', (req, socket) => {
    seen.push(`upgrade ${req.url}`);
    socket.destroy();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    port: server.address().port,
    seen,
    close: () => new Promise((r) => server.close(r)),
  };
}

/**
 * Runs `body` (the source of an async function taking (T, ...args), where T
 * is the page's framework transport) in the page; resolves with
 * {ok, value} or {ok: false, error} as the page saw it.
 */
export function inPage(driver, body, ...args) {
  const script = `
    const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
    const T = window.__tirn_automation;
    (${body})(T, ...args).then(
      (value) => done({ ok: true, value: value === undefined ? null : value }),
      (error) => done({ ok: false, error: error instanceof Error ? 'Error: ' + error.message : error }),
    );`;
  return driver.executeAsync(script, args);
}

/** Waits two animation frames, so a change has been painted. */
export function frames(driver) {
  return driver.executeAsync(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
  );
}

export const MOUNTED = 'return document.querySelector("[data-mounted]") !== null && !!window.__tirn_automation';
