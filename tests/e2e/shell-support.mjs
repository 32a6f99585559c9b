// Shared by the page-shell end-to-end tests: the stand-in controller as a
// child process, element look-ups and input as a user gives it, and the
// screenshots of each screen.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Driver, ELEMENT, WAIT_BUDGET_MS, step, stepLeft } from './driver.mjs';
import { APP, BUILD, MOUNTED, ROOT, frames, makeHome } from './fixtures.mjs';

export const DEMO_USER = 'demo';
export const DEMO_PASSWORD = 'tirn-demo';
const CONTROLLER = join(ROOT, 'tools', 'standins', 'controller', 'main.mjs');
export const STANDIN_TOOL = join(ROOT, 'tools', 'standins', 'tirn', 'tirn');

/** Starts the stand-in controller with `args`; resolves once it prints its ready line. */
export async function startController(args = []) {
  const proc = spawn(process.execPath, [CONTROLLER, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`controller did not start: ${err}`)), 15_000);
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(JSON.parse(out.slice(0, nl)));
      }
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`controller exited with ${code}: ${err}`));
    });
  });
  const control = async (server, path, { method = 'GET', body } = {}) => {
    const base = server === 'data' ? ready.dataServiceUrl : ready.gatewayUrl;
    const r = await fetch(`${base}/__control${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
    return r.json();
  };
  return {
    ...ready,
    control,
    async stop() {
      if (proc.exitCode !== null) return;
      const ended = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGTERM');
      await Promise.race([ended, sleep(3000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
    },
  };
}

/** The first element matching `css`, waiting up to `timeoutMs` for it. */
export function find(driver, css, { timeoutMs = WAIT_BUDGET_MS } = {}) {
  return step(timeoutMs, async () => {
    let last;
    while (stepLeft() > 0) {
      try {
        const el = await driver.request('POST', driver.s('/element'), { using: 'css selector', value: css });
        return el[ELEMENT];
      } catch (error) {
        last = error;
      }
      await sleep(100);
    }
    throw new Error(`no element ${css}: ${last?.message}`);
  });
}

/**
 * A real pointer click on `css`; finding it and the click share `timeoutMs`,
 * since the click's answer waits for the page to handle it.
 */
export function click(driver, css, { timeoutMs = WAIT_BUDGET_MS } = {}) {
  return step(timeoutMs, async () => {
    const id = await find(driver, css);
    await driver.request('POST', driver.s(`/element/${id}/click`), {});
  });
}

const SELECT_ALL = '\uE009a\uE009';
const BACKSPACE = '\uE003';

/** Replaces the element's text with `text`, as key presses that the page hears. */
export function type(driver, css, text, { timeoutMs = WAIT_BUDGET_MS } = {}) {
  return step(timeoutMs, async () => {
    const id = await find(driver, css);
    await driver.request('POST', driver.s(`/element/${id}/value`), { text: SELECT_ALL + BACKSPACE + text });
  });
}

export function text(driver, css) {
  return driver.execute(`const el = document.querySelector(${JSON.stringify(css)}); return el ? el.innerText : null;`);
}

export function screen(driver) {
  return driver.execute('const el = document.querySelector(".tirn-app"); return el ? el.dataset.screen : null;');
}

export async function waitScreen(driver, name, timeoutMs = 45_000) {
  // Shown once its cross-fade is over: the leaving layer (laid over the new
  // screen while both fade) removed and the entering one's fade ended.
  await driver.waitFor(
    `const app = document.querySelector(".tirn-app");
     return !!app && app.dataset.screen === ${JSON.stringify(name)} &&
       [...app.children].every((c) => c.style.position !== "absolute" && c.getAnimations().every((a) => a.playState !== "running"));`,
    { timeoutMs, what: `the ${name} screen, its fade over` },
  );
}


export async function shot(driver, name) {
  await frames(driver);
  const png = await driver.screenshot();
  mkdirSync(join(BUILD, 'screenshots'), { recursive: true });
  writeFileSync(join(BUILD, 'screenshots', `${name}.png`), png);
  return png;
}

/** A fresh home, a stand-in controller started with `controllerArgs`, and the application on that home, its page mounted. */
async function startRoad(home, controllerArgs) {
  const controller = await startController(controllerArgs);
  const driver = await Driver.start({ env: home.env });
  await driver.newSession(APP);
  await driver.waitFor(MOUNTED, { what: 'the page to mount' });
  return {
    home,
    controller,
    driver,
    async stop() {
      await driver.stop();
      await controller.stop();
      home.remove();
    },
  };
}

/**
 * The local road: the home's tool folder holds the serve state of the new
 * controller (`extraArgs` added to its command line).
 */
export async function startLocalRoad(extraArgs = []) {
  const home = makeHome();
  mkdirSync(home.env.TIRN_HOME, { recursive: true });
  const args = ['--serve-json', join(home.env.TIRN_HOME, 'serve.json'), '--write-active-profile', '--data-open', ...extraArgs];
  if (existsSync(STANDIN_TOOL)) args.push('--tirn-bin', STANDIN_TOOL);
  return startRoad(home, args);
}

/**
 * The remote road: a desktop machine whose role was already chosen (so the
 * first-run guide stays away) and a controller that gates its gateway with
 * tickets. `env` is added to the application's environment.
 */
export function startRemoteRoad(extraArgs = [], env = {}) {
  const home = makeHome();
  Object.assign(home.env, env);
  mkdirSync(home.env.TIRN_HOME, { recursive: true });
  writeFileSync(join(home.env.TIRN_HOME, 'install_role.json'), JSON.stringify({ role: 'desktop', chosenAt: new Date().toISOString() }));
  return startRoad(home, ['--gated', ...extraArgs]);
}

/**
 * A German locale (decimal comma) for the application, generated once into
 * the build folder since the machine may have none installed: the
 * environment that selects it.
 */
export function germanLocaleEnv() {
  const dir = join(BUILD, 'locales');
  if (!existsSync(join(dir, 'de_DE.UTF-8', 'LC_NUMERIC'))) {
    mkdirSync(dir, { recursive: true });
    try {
      execFileSync('localedef', ['-i', 'de_DE', '-f', 'UTF-8', join(dir, 'de_DE.UTF-8')], { stdio: 'ignore' });
    } catch {
      // Warnings end it with a non-zero status; the files are what counts.
    }
  }
  if (!existsSync(join(dir, 'de_DE.UTF-8', 'LC_NUMERIC'))) throw new Error('localedef made no de_DE.UTF-8 locale');
  return { LOCPATH: dir, LC_ALL: 'de_DE.UTF-8', LANG: 'de_DE.UTF-8' };
}

/** The login screen with the local connection chosen. */
export async function localModeShown(driver) {
  await waitScreen(driver, 'login');
  await driver.waitFor('return document.querySelector("input[name=login-mode][value=local]")?.checked === true', {
    what: 'the local mode',
  });
}

/** Connects locally from the login screen and waits for the workspace. */
export async function loginLocal(driver) {
  await localModeShown(driver);
  await click(driver, '.login-card__submit');
  await waitScreen(driver, 'workspace');
}

/**
 * Fills the remote form of the login screen with the stand-in `controller`'s
 * addresses, the profile and the demo user, and submits it.
 */
export async function submitRemoteLogin(driver, controller) {
  await type(driver, 'input[placeholder="http://192.168.1.20:9119"]', controller.gatewayUrl);
  // The data field's placeholder follows the gateway address.
  const inputs = await driver.execute('return [...document.querySelectorAll(".login-field__input")].map((i) => i.placeholder)');
  await type(driver, `input[placeholder="${inputs[1]}"]`, controller.dataServiceUrl);
  await type(driver, 'input[placeholder="tirn-agent"]', 'tirn-agent');
  await type(driver, 'input[placeholder="username"]', DEMO_USER);
  await type(driver, 'input[placeholder="password"]', DEMO_PASSWORD);
  await click(driver, '.login-card__submit');
}

/** The remote login form filled and sent; resolves on the workspace. */
export async function loginRemote(driver, controller) {
  await waitScreen(driver, 'login');
  await submitRemoteLogin(driver, controller);
  await waitScreen(driver, 'workspace');
}

/**
 * The workspace opens on the leads view; the chat and its session history
 * show after a press of "对话" in the sidebar (nothing to do when already there).
 */
export async function showChat(driver) {
  await driver.waitFor('return !!document.querySelector(".sidebar")', { what: 'the sidebar' });
  await driver.execute(`
    const seg = [...document.querySelectorAll(".sidebar__seg")].find((b) => b.textContent.trim() === "对话");
    if (seg && seg.getAttribute("aria-pressed") !== "true") seg.click();
  `);
}

/** Moves the pointer onto the centre of `css`. */
export async function hover(driver, css) {
  const id = await find(driver, css);
  await movePointer(driver, { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 });
}

/** Runs pointer `actions` of the mouse, then releases whatever they left pressed. */
export async function movePointer(driver, ...actions) {
  await driver.request('POST', driver.s('/actions'), {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
  });
  await driver.request('DELETE', driver.s('/actions'));
}

/** Polls the async `probe` until it gives a truthy value, which it returns; its driver calls share the budget. */
export function until(probe, { timeoutMs = WAIT_BUDGET_MS, intervalMs = 100, what = 'condition' } = {}) {
  return step(timeoutMs, async () => {
    let last;
    while (stepLeft() > 0) {
      last = await probe();
      if (last) return last;
      await sleep(intervalMs);
    }
    throw new Error(`timed out waiting for ${what} within ${timeoutMs} ms (last: ${JSON.stringify(last)})`);
  });
}

/** Clicks, with a real pointer click, the first enabled element matching `css` whose text contains `label`. */
export function clickContaining(driver, css, label, { timeoutMs = WAIT_BUDGET_MS } = {}) {
  return step(timeoutMs, () => clickContainingNow(driver, css, label));
}

async function clickContainingNow(driver, css, label) {
  await driver.waitFor(
    `return [...document.querySelectorAll(${JSON.stringify(css)})].some((e) => e.innerText.includes(${JSON.stringify(label)}) && !e.disabled)`,
    { what: `an enabled ${css} with "${label}"` },
  );
  await driver.execute(
    `document.querySelectorAll('[data-e2e-target]').forEach((e) => e.removeAttribute('data-e2e-target'));
     const el = [...document.querySelectorAll(arguments[0])].find((e) => e.innerText.includes(arguments[1]) && !e.disabled);
     el.scrollIntoView({ block: 'center' });
     el.setAttribute('data-e2e-target', '');`,
    [css, label],
  );
  await click(driver, '[data-e2e-target]');
}

/** Waits until some element matching `css` has `label` in its text. */
export const waitContaining = (driver, css, label, timeoutMs = WAIT_BUDGET_MS) =>
  driver.waitFor(
    `return [...document.querySelectorAll(${JSON.stringify(css)})].some((e) => e.innerText.includes(${JSON.stringify(label)}))`,
    { timeoutMs, what: `${css} with "${label}"` },
  );

/** Saves, through the stand-in tool, a business profile with one product line (what outreach mail needs). */
export function seedBusinessProfile(road) {
  const profile = {
    company_name_zh: '恒钧机床',
    company_name_en: 'Hengjun Machinery',
    brand_short: 'Hengjun',
    business_description: 'CNC lathes and fiber laser cutters',
    advantages: ['ISO 9001'],
    product_lines: [{ product_line_id: '3f2b8c1e-0a4d-4c6e-9b1a-2d3e4f5a6b7c', name: 'CNC lathes', models: ['HJ-CK6150'], hs_code: '8458' }],
    target_regions: ['VN'],
    target_customer_types: ['manufacturer'],
  };
  execFileSync(STANDIN_TOOL, ['config', 'set', 'business', '--data', JSON.stringify(profile)], { env: { ...process.env, ...road.home.env } });
}

/** Step 1 of the enrolment wizard: every source still without a product line gets the first one offered. */
export async function chooseProductLines(driver) {
  for (let i = 0; i < 3; i += 1) {
    const open = await driver.execute(
      `const s = [...document.querySelectorAll('.step1 select')].find((x) => x.options[0]?.value === '');
       if (!s) return false;
       s.value = s.options[1].value; s.dispatchEvent(new Event('change')); return true;`,
    );
    if (!open) break;
    // The choice is saved on the service and the plan read again before the next one shows.
    await sleep(800);
  }
}

/**
 * The screen as it is, then at the least window size in both themes. The theme is set on the
 * page directly: the sidebar's theme switch lies under an open dialog's backdrop.
 */
export async function shotSmallBothThemes(driver, name) {
  await shot(driver, name);
  const rect = await driver.windowRect();
  await driver.setWindowRect({ width: 960, height: 640 });
  await driver.waitFor('return innerWidth === 960 && innerHeight === 640', { what: 'the least window size' });
  for (const theme of ['light', 'dark']) {
    await driver.execute(`document.documentElement.setAttribute('data-theme', '${theme}')`);
    await shot(driver, `${name}-960-${theme}`);
  }
  await driver.execute("document.documentElement.setAttribute('data-theme', 'light')");
  await driver.setWindowRect({ width: rect.width, height: rect.height });
  await driver.waitFor('return innerWidth > 960', { what: 'the window size back' });
}
