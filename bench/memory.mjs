// node bench/memory.mjs [--replies N] [--from N] [--rounds N]   (under an X display; scripts/bench sets one up)
// The memory of all the application's processes (the application, its web
// and network processes) in the real window on the local road, beside a
// floor measured in the same run.
// - Views: after mount (the workspace shown), then after each of --rounds
//   rounds (5 unless told) in which every view, dialog and drawer panel is
//   opened once and closed again. The first rounds fill the engine's caches
//   (compiled code, styles, fonts); a round after the second that still adds
//   memory means something of a closed view stays.
// - Replies: N streamed replies (600 unless told), a new conversation every
//   20 as a user would start one, measured every 100 replies. The floor is a
//   bare socket of the same page, in a window of its own started afresh,
//   that asks the same gateway for the same replies and writes each reply's
//   paragraphs into an element of its own, dropping them every 20 replies:
//   what the engine costs to receive and show that much text. Both are driven
//   alike (one driver call to send, then the driver polls until the reply is
//   whole), since each driver call costs the web process memory too.
// Both resident memory (RSS) and proportional memory (PSS, which counts pages
// shared between the processes, such as libraries, once); the goals are on
// RSS. The page cannot force a garbage collection, and the engine collects
// and hands back what it freed on timers of its own: at rest the level holds
// for 5 to 45 seconds, then drops in one step, by as much as 20 MB (or holds).
// A level that merely held for a while still counts what was about to go, so
// each point samples every two seconds for WINDOW_MS after a short pause and
// takes the lowest median of SAMPLES consecutive samples: the level the
// processes come down to. The machine's load (1-minute average) is noted
// beside each point, and low_at_s says when that level began.
// One JSON line per figure:
//   {"bench":"memory","figure":...,"mb":...,"load":...}
//   {"bench":"memory","figure":..._rss_by_process_mb,"<process name>":mb,...,"load":...}
//   {"bench":"memory","figure":...,"ours_mb":...,"floor_mb":...,"goal":...,"holds":...}
// Goals: from reply --from (100) to the last reply the application grows no
// more than the floor + 10 MB; every round of the views after the second
// adds at most 5 MB.

import { readFile } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';

import { agentReplies, chatOpen, waitReply } from '../tests/e2e/chat-support.mjs';
import { descendants, processName } from '../tests/e2e/driver.mjs';
import { click, loginLocal, startLocalRoad } from '../tests/e2e/shell-support.mjs';
import { median, round } from './stats.mjs';

const numberArg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const REPLIES = numberArg('--replies', 600);
// Growth is compared from this reply on: the first replies fill the engine's caches.
const FROM = Math.min(numberArg('--from', 100), REPLIES);
const ROUNDS = numberArg('--rounds', 5);
const POINT_EVERY = 100;
const SETTLE_MS = 5000;
const SAMPLES = 5;
const SAMPLE_GAP_MS = 2000;
const WINDOW_MS = 50_000;
const REPLIES_OVER_FLOOR_MB = 10;
const ROUND_ADDS_MB = 5;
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
  const byProcess = {};
  for (const pid of pids) {
    const own = await field(`/proc/${pid}/status`, 'VmRSS');
    rss += own;
    pss += await field(`/proc/${pid}/smaps_rollup`, 'Pss');
    const name = (await processName(pid)) || 'ended';
    byProcess[name] = (byProcess[name] ?? 0) + own / 1024;
  }
  return { rss: rss / 1024, pss: pss / 1024, processes: pids.length, byProcess };
}

// The machine is shared: the 1-minute load average beside each point.
async function load() {
  return Number((await readFile('/proc/loadavg', 'utf8')).split(' ')[0]);
}

async function restingLevel(driver) {
  const start = Date.now();
  await sleep(SETTLE_MS);
  const samples = [];
  while (Date.now() - start < SETTLE_MS + WINDOW_MS) {
    samples.push({ ...(await memory(driver)), atS: (Date.now() - start) / 1000 });
    await sleep(SAMPLE_GAP_MS);
  }
  let low = null;
  for (let i = 0; i + SAMPLES <= samples.length; i++) {
    const run = samples.slice(i, i + SAMPLES);
    const rss = median(run.map((s) => s.rss));
    if (!low || rss < low.rss) low = { rss, run };
  }
  const { run } = low;
  const names = [...new Set(run.flatMap((s) => Object.keys(s.byProcess)))];
  const byProcess = Object.fromEntries(names.map((name) => [name, round(median(run.map((s) => s.byProcess[name] ?? 0)))]));
  return {
    rss: low.rss,
    pss: median(run.map((s) => s.pss)),
    load: await load(),
    lowAtS: round(run[0].atS),
    byProcess,
  };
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

// The composer filled by script and sent in one call, as the floor asks in
// one call: typing key by key would time the driver, not the page, and every
// driver call costs the web process memory of its own, so both sides make
// the same calls per reply (one to send, then the same polling until the
// reply is whole). The page waits for the composer and for the send button,
// which enables once the page has taken the text in.
async function send(driver, prompt) {
  const r = await driver.executeAsync(
    `const [prompt, done] = arguments;
     const deadline = Date.now() + 20000;
     const step = () => {
       const box = document.querySelector('textarea[aria-label="发消息给 Agent"]');
       const button = document.querySelector('button[aria-label="发送"]');
       if (box && !box.disabled && box.value !== prompt) {
         box.value = prompt;
         box.dispatchEvent(new Event("input", { bubbles: true }));
       }
       if (box && box.value === prompt && button && !button.disabled) {
         const before = [...document.querySelectorAll(".bubble--agent")].filter((b) => b.querySelector(".bubble__body")).length;
         button.click();
         return done({ before });
       }
       if (Date.now() > deadline) return done({ error: "timed out waiting for the composer and the send button" });
       setTimeout(step, 50);
     };
     step();`,
    [prompt],
    30_000,
  );
  if (r.error) throw new Error(r.error);
  return r.before;
}

// The chat: a new conversation every CONVERSATION replies, as a user would
// start one, so what a conversation left behind stays measured while what it
// shows does not grow without end.
const chat = {
  async newConversation(driver) {
    await until(() => driver.execute('const b = document.querySelector(".session-history__new"); if (b && !b.disabled) b.click(); return !!b && !b.disabled;'), {
      what: 'a new conversation',
    });
    await until(async () => (await agentReplies(driver)) === 0, { what: 'the empty conversation' });
  },
  async reply(driver) {
    await waitReply(driver, await send(driver, PROMPT), { timeoutMs: 30_000 });
  },
};

// The floor: a bare socket of the same page. Each reply's text goes into an
// element of its own as it streams (at most once per frame), a paragraph per
// blank line; the elements are dropped with each new conversation. It sends
// no client capabilities, so the gateway raises no requests on it.
const FLOOR_PAGE = `
  const [url] = arguments;
  const at = document.querySelector(".chat__scroll").getBoundingClientRect();
  const view = document.createElement("div");
  view.style.cssText = "position:fixed;left:" + at.left + "px;top:" + at.top + "px;width:" + at.width + "px;height:" + at.height + "px;overflow-y:auto;background:#fff;z-index:9999;white-space:pre-wrap;font-size:14px;line-height:1.6";
  document.body.append(view);
  const ws = new WebSocket(url);
  const waiting = new Map();
  let nextId = 1;
  let sessionId = null;
  let text = "";
  let written = 0;
  let complete = true;
  let reply = null;
  let paragraph = null;
  let frame = 0;
  const call = (method, params) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      ws.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
    });
  const write = () => {
    frame = 0;
    const pieces = text.slice(written).split("\\n\\n");
    written = text.length;
    pieces.forEach((piece, i) => {
      if (i > 0) {
        paragraph = document.createElement("p");
        reply.append(paragraph);
      }
      if (piece !== "") paragraph.append(piece);
    });
  };
  ws.onmessage = (event) => {
    const f = JSON.parse(event.data);
    if (f.id !== undefined && waiting.has(f.id)) {
      const w = waiting.get(f.id);
      waiting.delete(f.id);
      if (f.error) w.reject(new Error(f.error.message));
      else w.resolve(f.result);
      return;
    }
    if (f.method !== "event") return;
    if (f.params.type === "message.delta") {
      text += f.params.payload?.text ?? "";
      frame ||= requestAnimationFrame(write);
    }
    if (f.params.type === "message.complete") {
      if (frame) cancelAnimationFrame(frame);
      write();
      complete = true;
    }
  };
  const opened = new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("the floor's socket did not open"));
  });
  window.__memoryFloor = {
    async newConversation() {
      await opened;
      view.replaceChildren();
      const old = sessionId;
      sessionId = (await call("session.create", {})).session_id;
      if (old) await call("session.close", { session_id: old });
    },
    async ask(prompt) {
      text = "";
      written = 0;
      complete = false;
      reply = document.createElement("div");
      paragraph = document.createElement("p");
      reply.append(paragraph);
      view.append(reply);
      await call("prompt.submit", { session_id: sessionId, text: prompt });
    },
    done: () => complete,
  };`;

const floor = {
  async newConversation(driver) {
    const r = await driver.executeAsync('window.__memoryFloor.newConversation().then(() => arguments[0](null), (e) => arguments[0](String(e)))');
    if (r) throw new Error(`floor: ${r}`);
  },
  async reply(driver) {
    const r = await driver.executeAsync('window.__memoryFloor.ask(arguments[0]).then(() => arguments[1](null), (e) => arguments[1](String(e)))', [PROMPT]);
    if (r) throw new Error(`floor: ${r}`);
    await driver.waitFor('return window.__memoryFloor.done()', { timeoutMs: 30_000, what: 'the floor reply' });
  },
};

/** Runs `count` replies of `kind`, measuring every POINT_EVERY and at the end; the points by reply number. */
async function replies(driver, kind, count, name) {
  const points = new Map();
  for (let i = 0; i < count; i++) {
    if (i % CONVERSATION === 0 && (i > 0 || kind === floor)) await kind.newConversation(driver);
    await kind.reply(driver);
    const n = i + 1;
    if (n % POINT_EVERY === 0 || n === count || n === FROM) {
      const m = await restingLevel(driver);
      points.set(n, m);
      line(`${name}_after_${n}_replies`, m);
    }
  }
  return points;
}

// Printed as measured, so that a later failure keeps the earlier points.
function line(name, m) {
  for (const measure of ['rss', 'pss']) {
    console.log(JSON.stringify({ bench: 'memory', figure: `memory_${name}_${measure}_mb`, mb: round(m[measure]), load: m.load, low_at_s: m.lowAtS }));
  }
  // Where it went: each process's own RSS.
  console.log(JSON.stringify({ bench: 'memory', figure: `memory_${name}_rss_by_process_mb`, ...m.byProcess, load: m.load }));
}

function verdict(figure, fields, holds, goal) {
  console.log(JSON.stringify({ bench: 'memory', figure, ...fields, goal, holds }));
  console.error(`${figure}: ${holds ? 'within' : 'OUTSIDE'} the goal (${goal})`);
}

async function session(run) {
  const road = await startLocalRoad(['--heartbeat-ms', '0']);
  try {
    await road.driver.setScriptTimeout(60_000);
    await loginLocal(road.driver);
    await until(() => road.driver.execute('return !!document.querySelector("tr[data-row-id]")'), { what: 'the leads' });
    return await run(road);
  } finally {
    await road.stop();
  }
}

// The floor first, in a window of its own: the same page, logged in, the chat shown.
const floorPoints = await session(async ({ controller, driver }) => {
  await chatOpen(driver);
  const url = `ws://127.0.0.1:${controller.gatewayPort}/api/ws?token=${encodeURIComponent(controller.token)}`;
  await driver.execute(FLOOR_PAGE, [url]);
  return replies(driver, floor, REPLIES, 'floor');
});

const ourPoints = await session(async ({ controller, driver }) => {
  const mount = await restingLevel(driver);
  line('after_mount', mount);
  let previous = mount;
  const adds = [];
  for (let r = 1; r <= ROUNDS; r++) {
    await everyPart(driver, controller);
    await showView(driver, '线索', 'tr[data-row-id]');
    const m = await restingLevel(driver);
    const add = m.rss - previous.rss;
    console.log(
      JSON.stringify({
        bench: 'memory',
        figure: `memory_views_round_${r}_rss_mb`,
        mb: round(m.rss),
        over_mount_mb: round(m.rss - mount.rss),
        round_adds_mb: round(add),
        pss_mb: round(m.pss),
        load: m.load,
        low_at_s: m.lowAtS,
      }),
    );
    console.log(JSON.stringify({ bench: 'memory', figure: `memory_views_round_${r}_rss_by_process_mb`, ...m.byProcess, load: m.load }));
    if (r > 2) adds.push(add);
    previous = m;
  }
  if (adds.length) {
    const most = Math.max(...adds);
    verdict('memory_views_round_adds_after_second_rss_mb', { ours_mb: round(most), rounds: ROUNDS }, most <= ROUND_ADDS_MB, `every round after the second adds ≤ ${ROUND_ADDS_MB} MB`);
  }
  await chatOpen(driver);
  return replies(driver, chat, REPLIES, 'chat');
});

const growth = (points) => points.get(REPLIES).rss - points.get(FROM).rss;
const ours = growth(ourPoints);
const floorGrowth = growth(floorPoints);
verdict(
  `memory_replies_${FROM}_to_${REPLIES}_growth_rss_mb`,
  { ours_mb: round(ours), floor_mb: round(floorGrowth), load: ourPoints.get(REPLIES).load },
  ours <= floorGrowth + REPLIES_OVER_FLOOR_MB,
  `from reply ${FROM} to ${REPLIES} ≤ the floor + ${REPLIES_OVER_FLOOR_MB} MB`,
);
