// A small WebDriver client for WebKitWebDriver and the application under
// test: plain fetch, a time-out on every call, and clean-up of the driver
// and the application it started.

import { AsyncLocalStorage } from 'node:async_hooks';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Budgets that hold on two busy cores, where an element click that waits for
// the page, or a first script in a new page, has taken well over 15 s.
/** A driver call made outside any step. */
export const CALL_BUDGET_MS = 60_000;
/** A wait for a state of the page. */
export const WAIT_BUDGET_MS = 30_000;
/** From the session request to a page that answers. */
export const SESSION_BUDGET_MS = 60_000;

// The deadline of the step the current code runs in (see `step`).
const stepDeadline = new AsyncLocalStorage();

/**
 * Runs `fn` as one step with `budgetMs` for all of it: every driver call made
 * inside, however deep in helpers, may take what is left of that budget, so
 * a slow click spends the step's time instead of a fixed time of its own. A
 * step inside another never outlives the outer one.
 */
export function step(budgetMs, fn) {
  const outer = stepDeadline.getStore();
  const deadline = Date.now() + budgetMs;
  return stepDeadline.run(outer === undefined ? deadline : Math.min(outer, deadline), fn);
}

/** The milliseconds left of the current step; `fallback` outside any step. */
export function stepLeft(fallback = CALL_BUDGET_MS) {
  const deadline = stepDeadline.getStore();
  return deadline === undefined ? fallback : Math.max(0, deadline - Date.now());
}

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

/** The process's own name (tirn-desktop, WebKitWebProcess…); '' once it has ended. */
export async function processName(pid) {
  const { readFile } = await import('node:fs/promises');
  try {
    return (await readFile(`/proc/${pid}/comm`, 'utf8')).trim();
  } catch {
    return ''; // ended meanwhile
  }
}

export class Driver {
  constructor(env) {
    this.env = env;
    this.proc = null;
    this.base = null;
    this.session = null;
    this.output = '';
  }

  /** Starts WebKitWebDriver with `env` (inherited by the application). */
  static async start({ env = {} } = {}) {
    const driver = new Driver(env);
    await driver.launch();
    return driver;
  }

  async launch() {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, ...this.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc = proc;
    this.base = `http://127.0.0.1:${port}`;
    proc.stdout.on('data', (d) => (this.output += d));
    proc.stderr.on('data', (d) => (this.output += d));
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      try {
        const r = await fetch(`${this.base}/status`, { signal: AbortSignal.timeout(1000) });
        if (r.ok) return;
      } catch {
        // Not listening yet.
      }
      await sleep(50);
    }
    await this.stop();
    throw new Error('WebKitWebDriver did not start');
  }

  // The deadline is a timer of our own that the call races against, and so
  // is `signal`: fetch has been seen to leave a call pending for ever, with
  // its connection gone and its abort lost, and a benchmark then waits with
  // nothing to wake it. Without `timeoutMs` the call has what is left of the
  // step it belongs to.
  async request(method, path, body, timeoutMs = undefined, signal = undefined) {
    const inStep = timeoutMs === undefined && stepDeadline.getStore() !== undefined;
    timeoutMs ??= stepLeft();
    const ask = new AbortController();
    let timer;
    let stopped;
    const given = new Promise((_, reject) => {
      stopped = () => {
        ask.abort(signal.reason);
        reject(signal.reason);
      };
      timer = setTimeout(() => {
        const late = new Error(`${method} ${path}: no answer within ${timeoutMs} ms${inStep ? ', the rest of its step' : ''}`);
        ask.abort(late);
        reject(late);
      }, timeoutMs);
      if (signal?.aborted) stopped();
      else signal?.addEventListener('abort', stopped, { once: true });
    });
    const exchange = async () => {
      const r = await fetch(`${this.base}${path}`, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: ask.signal,
      });
      const json = await r.json();
      // Errors come with a non-2xx status; a script's own value may hold "error".
      if (!r.ok) {
        const v = json.value ?? {};
        throw new Error(`${method} ${path}: ${v.error ?? r.status}: ${v.message ?? ''}`);
      }
      return json.value;
    };
    try {
      return await Promise.race([exchange(), given]);
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', stopped);
    }
  }

  // WebKitWebDriver waits on, without an answer, for an application that
  // ended before it connected: the session request gives up once every
  // process the driver started has ended, with what they printed. One such
  // failure is retried with a fresh driver; the first one's output is kept
  // on standard error.
  async newSession(binary, args = ['--automation']) {
    try {
      return await this.tryNewSession(binary, args);
    } catch (first) {
      process.stderr.write(`[driver] ${first.message}; trying once more with a fresh driver\n`);
      await this.stop();
      await this.launch();
      return this.tryNewSession(binary, args);
    }
  }

  async tryNewSession(binary, args) {
    const from = this.output.length;
    const ask = new AbortController();
    let ended = false;
    let watching = true;
    const watch = (async () => {
      let seen = false;
      while (watching) {
        await sleep(200);
        const alive = this.proc.pid ? (await descendants(this.proc.pid)).length > 0 : false;
        if (alive) seen = true;
        else if (seen && watching) {
          ended = true;
          ask.abort();
          return;
        }
      }
    })();
    try {
      const capabilities = { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } };
      const value = await this.request('POST', '/session', { capabilities }, SESSION_BUDGET_MS, ask.signal);
      this.session = value.sessionId;
      return value;
    } catch (error) {
      const why = ended ? 'the application ended before the session was made' : `no session: ${error.message}`;
      throw new Error(`${why}; it printed:\n${this.output.slice(from).slice(-4000)}`);
    } finally {
      watching = false;
      await watch;
    }
  }

  s(path) {
    if (!this.session) throw new Error('no session');
    return `/session/${this.session}${path}`;
  }

  /** Runs `fn` (a function's source) with `args` in the page; `timeoutMs` defaults to the step's. */
  execute(script, args = [], timeoutMs = undefined) {
    return this.request('POST', this.s('/execute/sync'), { script, args }, timeoutMs);
  }

  /** The last argument of the script is the callback that ends it. */
  executeAsync(script, args = [], timeoutMs = undefined) {
    return this.request('POST', this.s('/execute/async'), { script, args }, timeoutMs);
  }

  async setScriptTimeout(ms) {
    await this.request('POST', this.s('/timeouts'), { script: ms });
  }

  url() {
    return this.request('GET', this.s('/url'));
  }

  refresh() {
    return this.request('POST', this.s('/refresh'), {});
  }

  windowRect() {
    return this.request('GET', this.s('/window/rect'));
  }

  setWindowRect(rect) {
    return this.request('POST', this.s('/window/rect'), rect);
  }

  async screenshot() {
    return Buffer.from(await this.request('GET', this.s('/screenshot')), 'base64');
  }

  /** Polls `script` until it returns a truthy value; the polls share the wait's budget. */
  waitFor(script, { timeoutMs = WAIT_BUDGET_MS, what = 'condition' } = {}) {
    return step(timeoutMs, async () => {
      let last;
      for (;;) {
        try {
          last = await this.execute(script);
        } catch (error) {
          // A poll cut off by the budget's end is the wait's own time-out.
          if (stepLeft() > 0) throw error;
          break;
        }
        if (last) return last;
        if (stepLeft() <= 50) break;
        await sleep(50);
      }
      throw new Error(`timed out waiting for ${what} within ${timeoutMs} ms (last: ${JSON.stringify(last)})`);
    });
  }

  /** Waits until no CSS transition of the page is running (a theme's colours, a hover, a drawer sliding open). */
  transitionsOver({ timeoutMs = WAIT_BUDGET_MS } = {}) {
    return this.waitFor('return document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== "running")', {
      timeoutMs,
      what: 'the transitions to end',
    });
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
