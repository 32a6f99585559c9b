// node bench/memory.mjs [--replies N] [--rounds N]   (under an X display; scripts/bench sets one up)
// The memory of all the application's processes (the application, its web
// and network processes) in the real window on the local road: after mount
// (the workspace shown), after every view, dialog and drawer panel was opened
// once and closed again, and after N streamed replies (200 unless told; a
// new conversation every 20, as a user would start one).
// With --rounds N the views, dialogs and panels are opened N times, each
// round measured: memory that levels off after the first round is a one-time
// cost (compiled code, style and font caches), memory that grows every round
// is kept by something.
// Both resident memory (RSS) and proportional memory (PSS, which counts pages
// shared between the processes, such as libraries, once). The page cannot
// force a garbage collection, so each point settles a few seconds and takes
// the median of several samples. One JSON line per point and measure:
//   {"bench":"memory","figure":...,"mb":...,"after_mount_mb":...,"difference_mb":...}
// Goal: every later point within 20 MB of the one after mount.

import { readFile } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';

import { agentReplies, chatOpen, waitReply } from '../tests/e2e/chat-support.mjs';
import { descendants } from '../tests/e2e/driver.mjs';
import { click, loginLocal, startLocalRoad } from '../tests/e2e/shell-support.mjs';
import { median, round } from './stats.mjs';

const repliesArg = process.argv.indexOf('--replies');
const REPLIES = repliesArg > 0 ? Number(process.argv[repliesArg + 1]) : 200;
const roundsArg = process.argv.indexOf('--rounds');
const ROUNDS = roundsArg > 0 ? Number(process.argv[roundsArg + 1]) : 1;
const SETTLE_MS = 5000;
const SAMPLES = 5;
const SAMPLE_GAP_MS = 1000;
const GOAL_MB = 20;
// A reply of about 1.6 KB with paragraph breaks: 200 deltas of 8 characters.
const PROMPT = '[deltas=200 size=8 delay=0]';
const CONVERSATION = 20;

async function until(probe, { timeoutMs = 20_000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const v = await probe();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function field(path, name) {
  try {
    const text = await readFile(path, 'utf8');
    const m = new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0; // the process ended meanwhile
  }
}

// Summed over the driver's descendants: the application and the processes it started.
async function memory(driver) {
  const pids = await descendants(driver.proc.pid);
  let rss = 0;
  let pss = 0;
  for (const pid of pids) {
    rss += await field(`/proc/${pid}/status`, 'VmRSS');
    pss += await field(`/proc/${pid}/smaps_rollup`, 'Pss');
  }
  return { rss: rss / 1024, pss: pss / 1024, processes: pids.length };
}

async function settled(driver) {
  await sleep(SETTLE_MS);
  const samples = [];
  for (let i = 0; i < SAMPLES; i++) {
    if (i) await sleep(SAMPLE_GAP_MS);
    samples.push(await memory(driver));
  }
  return { rss: median(samples.map((s) => s.rss)), pss: median(samples.map((s) => s.pss)) };
}

const byText = (css, label) =>
  `[...document.querySelectorAll(${JSON.stringify(css)})].find((el) => el.textContent.trim() === ${JSON.stringify(label)} && !el.disabled)`;

async function press(driver, css, label) {
  await until(() => driver.execute(`const el = ${byText(css, label)}; if (el) el.click(); return !!el;`), { what: `"${label}"` });
}

async function showView(driver, label, css) {
  // The workbench's views are listed once the sidebar shows the workbench.
  if (label !== '对话') await press(driver, '.sidebar__seg', '工作台');
  await press(driver, label === '对话' ? '.sidebar__seg' : '.sidebar__nav-item', label);
  await until(() => driver.execute(`return !!document.querySelector(${JSON.stringify(css)})`), { what: `the ${label} view` });
}

async function openDialog(driver, label) {
  await click(driver, 'button[aria-label="菜单"]');
  await press(driver, '.sidebar-menu__item', label);
  await until(() => driver.execute('return !!document.querySelector("[role=dialog]")'), { what: `the ${label} dialog` });
  await sleep(500); // its first requests answered
  // The close control of the dialog, else Escape as a user would.
  await driver.execute(`
    const close = document.querySelector('[role=dialog] button[aria-label^="关闭"]');
    if (close) close.click();
    else document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`);
  await until(() => driver.execute('return !document.querySelector("[role=dialog]")'), { what: `the ${label} dialog to close` });
}

async function closeDrawer(driver, what) {
  await sleep(500);
  await click(driver, 'button[aria-label="关闭下钻"]');
  await until(() => driver.execute('return !document.querySelector(".drilldown-panel--open, .drilldown-panel [class*=__body]")'), {
    what: `the ${what} drawer to close`,
  });
}

async function openRow(driver, id, cell, what) {
  await until(() => driver.execute(`return !!document.querySelector('tr[data-row-id="${id}"]')`), { what: `the row of ${what}` });
  await driver.execute(`const c = document.querySelector('tr[data-row-id="${id}"] ${cell}'); c.scrollIntoView({ block: "center" }); c.click();`);
  await until(() => driver.execute('return !!document.querySelector("[aria-label=\\"关闭下钻\\"]")'), { what: `the ${what} drawer` });
  await closeDrawer(driver, what);
}

async function everyPart(driver, controller) {
  const get = async (path) => (await fetch(`${controller.dataServiceUrl}${path}`, { signal: AbortSignal.timeout(5000) })).json();
  // The leads view and a lead's drill-down.
  await showView(driver, '线索', 'tr[data-row-id]');
  const leadId = await driver.execute('return document.querySelector("tr[data-row-id]").dataset.rowId');
  await openRow(driver, leadId, 'td:nth-child(2)', 'lead');
  // The review queue over the leads view.
  // A press while the leads view still settles can go unanswered: pressed again until the queue shows.
  // It counts as opened once it settled: on a lead, done, or unable to load.
  if (await driver.execute('const b = document.querySelector(".queue-btn"); return !!b && !b.disabled')) {
    await until(
      () => driver.execute('if (!document.querySelector(".review-queue")) document.querySelector(".queue-btn")?.click(); return !!document.querySelector(".review-queue");'),
      { what: 'the review queue' },
    );
    await until(() => driver.execute('return !!document.querySelector(".review-queue__progress, .review-queue__done, .review-queue__state.is-error")'), {
      what: 'the review queue to settle',
    });
    await click(driver, 'button[aria-label="退出复核"]');
    await until(() => driver.execute('return !document.querySelector(".review-queue")'), { what: 'the review queue to close' });
  }
  // The task board and one task of each panel: profiling, contact mining, a prospecting drill-down.
  await showView(driver, '任务', '.tasks-view tbody tr');
  const rows = await driver.execute('return [...document.querySelectorAll(".tasks-view tr[data-row-id]")].map((r) => r.dataset.rowId)');
  for (const type of ['profiling', 'enrich', 'discover']) {
    const board = await get(`/api/v1/workspace/task-board?task_type=${type}&offset=0&limit=20&sort=created_at&order=desc`);
    const task = (board.data?.tasks ?? board.tasks ?? []).find((t) => rows.includes(t.task_id) && (type !== 'enrich' || t.company_id));
    if (task) await openRow(driver, task.task_id, 'td.col-market', `the ${type} task`);
    else process.stderr.write(`memory: no ${type} task on the board to open\n`);
  }
  await showView(driver, '邮件', '.mail-view');
  // A scheduled job's runs.
  await click(driver, '.cron-list__toggle');
  await until(() => driver.execute('return !!document.querySelector(".cron-row__name")'), { what: 'the job rows' });
  await driver.execute('document.querySelector(".cron-row__name").closest("button").click()');
  await until(() => driver.execute('return !!document.querySelector(".cron-runs-panel")'), { what: 'the job runs' });
  await closeDrawer(driver, 'job runs');
  await click(driver, '.cron-list__toggle');
  for (const label of ['我的账户', '连接状态', '设置', '切换角色', '关于']) await openDialog(driver, label);
  await showView(driver, '对话', '.chat');
}

// The composer filled by script and sent: typing key by key would time the driver, not the page.
async function send(driver, prompt) {
  await until(
    () =>
      driver.execute(
        `const box = document.querySelector('textarea[aria-label="发消息给 Agent"]');
         if (!box || box.disabled) return false;
         box.value = arguments[0];
         box.dispatchEvent(new Event("input", { bubbles: true }));
         return true;`,
        [prompt],
      ),
    { what: 'the composer' },
  );
  await until(() => driver.execute('const b = document.querySelector(\'button[aria-label="发送"]\'); if (b && !b.disabled) b.click(); return !!b && !b.disabled;'), {
    what: 'the send button',
  });
}

// A new conversation every CONVERSATION replies, as a user would start one:
// what a conversation left behind stays measured, what it shows does not grow without end.
async function replies(driver, count) {
  for (let i = 0; i < count; i++) {
    if (i > 0 && i % CONVERSATION === 0) {
      await until(() => driver.execute('const b = document.querySelector(".session-history__new"); if (b && !b.disabled) b.click(); return !!b && !b.disabled;'), {
        what: 'a new conversation',
      });
      await until(async () => (await agentReplies(driver)) === 0, { what: 'the empty conversation' });
    }
    const before = await agentReplies(driver);
    await send(driver, PROMPT);
    await waitReply(driver, before, { timeoutMs: 30_000 });
  }
}

let base = null;
let within = true;
// Printed as measured, so that a later failure keeps the earlier points.
function report(name, m) {
  base ??= m;
  for (const measure of ['rss', 'pss']) {
    const difference = m[measure] - base[measure];
    if (m !== base && difference > GOAL_MB) within = false;
    console.log(
      JSON.stringify({
        bench: 'memory',
        figure: `memory_${name}_${measure}_mb`,
        mb: round(m[measure]),
        after_mount_mb: round(base[measure]),
        difference_mb: round(difference),
      }),
    );
  }
}

const road = await startLocalRoad(['--heartbeat-ms', '0']);
const { controller, driver } = road;
try {
  await driver.setScriptTimeout(60_000);
  await loginLocal(driver);
  await until(() => driver.execute('return !!document.querySelector("tr[data-row-id]")'), { what: 'the leads' });
  report('after_mount', await settled(driver));
  for (let round = 1; round <= ROUNDS; round++) {
    await everyPart(driver, controller);
    await showView(driver, '线索', 'tr[data-row-id]');
    report(round === 1 ? 'after_views' : `after_views_round_${round}`, await settled(driver));
  }
  await chatOpen(driver);
  await replies(driver, REPLIES);
  report(`after_${REPLIES}_replies`, await settled(driver));
} finally {
  await road.stop();
}
console.error(`memory: ${within ? 'within' : 'OUTSIDE'} the goal (every point within ${GOAL_MB} MB of the one after mount)`);
