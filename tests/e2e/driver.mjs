// A small WebDriver client for WebKitWebDriver and the application under
// test: plain fetch, a time-out on every call, and clean-up of the driver
// and the application it started.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Descendants of `pid` (the driver starts the application as its child).
export async function descendants(pid) {
  const { readdir, readFile } = await import('node:fs/promises');
  const parents = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), ppid);
    } catch {
      // The process ended meanwhile.
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, parent] of parents) {
      if (parent === p) {
        out.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

export class Driver {
  constructor(proc, port) {
    this.proc = proc;
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
    this.output = '';
  }

  /** Starts WebKitWebDriver with `env` (inherited by the application). */
  static async start({ env = {} } = {}) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const driver = new Driver(proc, port);
    proc.stdout.on('data', (d) => (driver.output += d));
    proc.stderr.on('data', (d) => (driver.output += d));
    const deadline = Date.now() + 10_000;
    while (Date.now() < deadline) {
      try {
        const r = await fetch(`${driver.base}/status`, { signal: AbortSignal.timeout(1000) });
        if (r.ok) return driver;
      } catch {
        // Not listening yet.
      }
      await sleep(50);
    }
    await driver.stop();
    throw new Error('WebKitWebDriver did not start');
  }

  async request(method, path, body, timeoutMs = 15_000) {
    const r = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await r.json();
    // Errors come with a non-2xx status; a script's own value may hold "error".
    if (!r.ok) {
      const v = json.value ?? {};
      throw new Error(`${method} ${path}: ${v.error ?? r.status}: ${v.message ?? ''}`);
    }
    return json.value;
  }

  async newSession(binary, args = ['--automation']) {
    const value = await this.request(
      'POST',
      '/session',
      { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } },
      30_000,
    );
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    if (!this.session) throw new Error('no session');
    return `/session/${this.session}${path}`;
  }

  /** Runs `fn` (a function's source) with `args` in the page. */
  execute(script, args = [], timeoutMs = 15_000) {
    return this.request('POST', this.s('/execute/sync'), { script, args }, timeoutMs);
  }

  /** The last argument of the script is the callback that ends it. */
  executeAsync(script, args = [], timeoutMs = 15_000) {
    return this.request('POST', this.s('/execute/async'), { script, args }, timeoutMs);
  }

  async setScriptTimeout(ms) {
    await this.request('POST', this.s('/timeouts'), { script: ms });
  }

  url() {
    return this.request('GET', this.s('/url'));
  }

  refresh() {
    return this.request('POST', this.s('/refresh'), {}, 20_000);
  }

  windowRect() {
    return this.request('GET', this.s('/window/rect'));
  }

  setWindowRect(rect) {
    return this.request('POST', this.s('/window/rect'), rect);
  }

  async screenshot() {
    return Buffer.from(await this.request('GET', this.s('/screenshot'), undefined, 30_000), 'base64');
  }

  /** Polls `script` until it returns a truthy value. */
  async waitFor(script, { timeoutMs = 10_000, what = 'condition' } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.execute(script);
      if (last) return last;
      await sleep(50);
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }

  /** Deletes the session, then ends the application and the driver. */
  async stop() {
    const children = this.proc.pid ? await descendants(this.proc.pid) : [];
    if (this.session) {
      try {
        await this.request('DELETE', this.s(''), undefined, 5_000);
      } catch {
        // The application may be gone already.
      }
      this.session = null;
    }
    for (const pid of children) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // Already ended.
      }
    }
    if (this.proc.exitCode === null) {
      const ended = new Promise((resolve) => this.proc.once('exit', resolve));
      this.proc.kill('SIGTERM');
      await Promise.race([ended, sleep(3000)]);
      if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    }
  }
}
