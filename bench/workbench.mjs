// node bench/workbench.mjs [--runs N] [--only filter|quadrant|burst]   (under an X display; scripts/bench sets one up)
// The workbench lists in the real window against the stand-in with 2,000
// leads:
// - a leads filter change to the new page painted, against the same request
//   made by a bare fetch in the page that writes the rows into a plain
//   table (the floor); the two interleaved, median of the runs;
// - the longest main-thread task while the quadrant of all 2,000 companies is
//   drawn, hovered and switched to and from the list;
// - a burst of 100 revision signals in one second while the task board (over
//   200 tasks) and a drawer panel are open, once with a task drill-down and
//   once with a background-check panel (the drawer holds one panel at a
//   time): the data-service reads each list gets, counted at the stand-in,
//   and the longest main-thread task while the board re-renders.
// Main-thread tasks are measured as the chat's streaming bench does
// (main-thread.mjs), with every backend message as a task boundary too.
// One JSON line per figure on stdout; whether each goal holds on stderr.

import { setTimeout as sleep } from 'node:timers/promises';

import { clickText } from '../tests/e2e/chat-support.mjs';
import { find, loginLocal, startLocalRoad } from '../tests/e2e/shell-support.mjs';
import { ELEMENT } from '../tests/e2e/driver.mjs';
import { TASK_MARKS } from './main-thread.mjs';
import { median, round } from './stats.mjs';

const LEADS = 2000;
const TASKS = 200;
const SIGNALS = 100;
const BURST_MS = 1000;
const LONG_TASK_MS = 50;
const PAINT_GOAL_MS = 100;
const READS_GOAL = 2;
const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 7;
const LEADS_PATH = '/api/v1/workspace/leads';
const ROWS = '.leads-view .data-table__row';

// Resolves `window.__paint` with the time from the start of the change to the
// first frame after the one that showed exactly the expected rows. "ours"
// changes the filter select of the leads view; "floor" fetches the same query
// itself and writes the rows into a plain table over the view.
const PAINT_PROBE = `
  const [kind, expected, select, value, url] = arguments;
  const want = [...expected].sort().join(",");
  let finish;
  window.__paint = new Promise((resolve) => (finish = resolve));
  let table = null;
  let shown;
  if (kind === "ours") {
    shown = () => [...document.querySelectorAll(${JSON.stringify(ROWS)})].map((r) => r.dataset.rowId).sort().join(",") === want;
  } else {
    table = document.createElement("table");
    table.style.cssText = "position:fixed;left:0;top:0;width:60%;z-index:9999;background:#fff;font-size:13px";
    document.body.append(table);
    shown = () => [...table.rows].map((r) => r.dataset.rowId).sort().join(",") === want;
  }
  const start = performance.now();
  if (kind === "ours") {
    const el = document.querySelectorAll(".filter-bar select")[select];
    el.value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  } else {
    fetch(url).then((r) => r.json()).then((body) => {
      const body2 = document.createElement("tbody");
      for (const lead of body.data.leads) {
        const tr = document.createElement("tr");
        tr.dataset.rowId = lead.company_id;
        for (const v of [lead.company_name, lead.tier, lead.composite_score, lead.country, lead.status]) {
          const td = document.createElement("td");
          td.textContent = v ?? "—";
          tr.append(td);
        }
        body2.append(tr);
      }
      table.append(body2);
    }, (e) => finish({ error: String(e) }));
  }
  let seen = false;
  const frame = () => {
    if (seen) {
      const painted = performance.now() - start;
      table?.remove();
      finish({ ms: painted });
      return;
    }
    seen = shown();
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  setTimeout(() => finish({ error: "the rows did not show within 10 s" }), 10000);`;

// Task marks for a stretch of work driven from outside: `window.__marks`
// holds the handle, `window.__marksFrom` the start.
const MARKS_START = `${TASK_MARKS}
  window.__marks = installTaskMarks({ backendMessages: true });
  window.__marksFrom = performance.now();`;
const MARKS_STOP = `
  const m = window.__marks;
  m.stop();
  return m.figures(window.__marksFrom, performance.now());`;

const road = await startLocalRoad(['--leads', String(LEADS), '--heartbeat-ms', '0']);
const { controller, driver } = road;
const control = controller.control;
const service = async (path, init = {}) => {
  const r = await fetch(`${controller.dataServiceUrl}${path}`, {
    ...init,
    headers: { 'content-type': 'application/json', ...(init.headers ?? {}) },
    signal: AbortSignal.timeout(10_000),
  });
  if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`);
  return r.json();
};
const waitPage = (body, what, timeoutMs = 20_000) => driver.waitFor(body, { timeoutMs, what });
const lines = [];
const goals = [];
const emit = (line) => {
  lines.push(line);
  console.log(JSON.stringify(line));
};

// Filter states visited one change at a time, tier and status in turn, each
// state new (no cached page), each with rows.
async function filterSteps(count) {
  const tiers = ['A', 'B', 'C', 'D'];
  const statuses = ['untouched', 'sent', 'in_sequence', 'needs_review', 'replied', 'ignored'];
  const seen = new Set([',']);
  const steps = [];
  let tier = '';
  let status = '';
  for (let i = 0; steps.length < count && i < 200; i++) {
    const changeTier = i % 2 === 0;
    const next = changeTier ? tiers[(i >> 1) % tiers.length] : statuses[(i >> 1) % statuses.length];
    const [t, s] = changeTier ? [next, status] : [tier, next];
    if (seen.has(`${t},${s}`)) continue;
    const query = new URLSearchParams({ ...(t ? { tier: t } : {}), ...(s ? { status: s } : {}), offset: '0', limit: '20', sort: 'score', order: 'desc' });
    const ids = (await service(`${LEADS_PATH}?${query}`)).data.leads.map((l) => l.company_id);
    if (ids.length === 0) continue;
    seen.add(`${t},${s}`);
    [tier, status] = [t, s];
    steps.push({ select: changeTier ? 0 : 1, value: next, ids });
  }
  return steps;
}

async function filterFigure() {
  const origin = await driver.execute('return location.origin');
  await control('data', '/cors', { method: 'POST', body: { origin } });
  const steps = await filterSteps(RUNS + 1);
  const ours = [];
  const floor = [];
  for (const [i, step] of steps.entries()) {
    await control('data', '/requests', { method: 'DELETE' });
    const mine = await driver.executeAsync(`${PAINT_PROBE}\nwindow.__paint.then(arguments[arguments.length - 1]);`, ['ours', step.ids, step.select, step.value, null], 20_000);
    if (mine.error) throw new Error(`filter change ${i}: ${mine.error}`);
    const asked = (await control('data', `/requests?method=GET&path=${encodeURIComponent(LEADS_PATH)}`)).filter((r) => r.path === LEADS_PATH && /(^|&)limit=20(&|$)/.test(r.query));
    if (asked.length === 0) throw new Error(`filter change ${i}: the page asked for no leads page`);
    const url = `${controller.dataServiceUrl}${LEADS_PATH}?${asked.at(-1).query}`;
    const bare = await driver.executeAsync(`${PAINT_PROBE}\nwindow.__paint.then(arguments[arguments.length - 1]);`, ['floor', step.ids, 0, null, url], 20_000);
    if (bare.error) throw new Error(`bare fetch ${i}: ${bare.error}`);
    // The first change warms the code paths of both.
    if (i > 0) {
      ours.push(mine.ms);
      floor.push(bare.ms);
    }
    await sleep(300);
  }
  await control('data', '/cors', { method: 'DELETE' });
  const line = {
    bench: 'workbench',
    figure: 'workbench_leads_filter_painted_ms',
    ours: round(median(ours)),
    floor: round(median(floor)),
    ratio: round(median(ours) / Math.max(1, median(floor)), 2),
    ours_max: round(Math.max(...ours)),
    goal: PAINT_GOAL_MS,
    runs: ours.length,
  };
  emit(line);
  goals.push(`workbench leads filter change painted: ${line.ours < PAINT_GOAL_MS ? 'within' : 'OUTSIDE'} the goal (median under ${PAINT_GOAL_MS} ms: ours ${line.ours} ms, the bare fetch ${line.floor} ms)`);
  // Back to the whole list.
  await driver.execute('for (const s of document.querySelectorAll(".filter-bar select")) { s.value = ""; s.dispatchEvent(new Event("change", { bubbles: true })); }');
}

async function quadrantFigure() {
  const q = await service(`${LEADS_PATH}/quadrant`);
  const unscored = q.companies.filter((c) => c.composite_score === null).length;
  const drawn = q.companies.length - unscored + Math.min(90, unscored);
  const worst = [];
  for (let run = 0; run < Math.max(2, Math.ceil(RUNS / 3)); run++) {
    await waitPage(`return document.querySelectorAll(${JSON.stringify(ROWS)}).length > 0`, 'the list');
    await driver.execute(MARKS_START);
    await clickText(driver, '.mode-btn', '象限');
    await waitPage(`return document.querySelectorAll(".quadrant .hit").length === ${drawn}`, `${drawn} quadrant points`);
    // The pointer over a series of companies, resting on some long enough for their tooltips.
    const ids = await driver.execute(`
      const hits = [...document.querySelectorAll(".quadrant .hit")];
      const step = Math.max(1, Math.floor(hits.length / 24));
      return hits.filter((_, i) => i % step === 0).slice(0, 24);
    `);
    const actions = ids.flatMap((el, i) => [
      { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: el[ELEMENT] }, x: 0, y: 0 },
      { type: 'pause', duration: i % 6 === 5 ? 420 : 40 },
    ]);
    await driver.request('POST', driver.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
    await driver.request('DELETE', driver.s('/actions'));
    await clickText(driver, '.mode-btn', '列表');
    await waitPage(`return document.querySelectorAll(${JSON.stringify(ROWS)}).length > 0 && !document.querySelector(".quadrant")`, 'the list again');
    await clickText(driver, '.mode-btn', '象限');
    await waitPage(`return document.querySelectorAll(".quadrant .hit").length === ${drawn}`, 'the quadrant again');
    await clickText(driver, '.mode-btn', '列表');
    await waitPage(`return document.querySelectorAll(${JSON.stringify(ROWS)}).length > 0 && !document.querySelector(".quadrant")`, 'the list at the end');
    await sleep(200);
    worst.push(await driver.execute(MARKS_STOP));
  }
  const tasks = worst.map((w) => w.longestTaskMs);
  emit({
    bench: 'workbench',
    figure: 'workbench_quadrant_longest_task_ms',
    ours: round(median(tasks)),
    ours_max: round(Math.max(...tasks)),
    longest_timer_wait_ms: round(Math.max(...worst.map((w) => w.longestTimerWaitMs))),
    longest_frame_script_ms: round(Math.max(...worst.map((w) => w.longestScriptMs))),
    companies: q.companies.length,
    points: drawn,
    goal: LONG_TASK_MS,
    method: worst[0].method,
    runs: tasks.length,
  });
  goals.push(`workbench quadrant longest task: ${Math.max(...tasks) <= LONG_TASK_MS ? 'within' : 'OUTSIDE'} the goal (no task over ${LONG_TASK_MS} ms in any run: worst ${round(Math.max(...tasks))} ms over ${drawn} points)`);
}

// Queued background checks (held in the queue) until the board lists TASKS tasks.
async function fillBoard() {
  await control('data', '/config', { method: 'POST', body: { autoAdvanceTasks: false } });
  let total = (await service('/api/v1/workspace/task-board?offset=0&limit=10&sort=created_at&order=desc')).data.total;
  const leads = (await service(`${LEADS_PATH}?status=untouched&offset=0&limit=500&sort=score&order=desc`)).data.leads;
  for (const lead of leads) {
    if (total >= TASKS) break;
    const run = await service('/api/v1/profiling/run', {
      method: 'POST',
      body: JSON.stringify({ company_name: lead.company_name, company_id: lead.company_id, website: null, depth: 'quick', force: true }),
    });
    if (run.outcome === 'submitted') total += 1;
  }
  if (total < TASKS) throw new Error(`only ${total} tasks on the board`);
  return total;
}

const clickButton = (label, scope) =>
  driver.execute(
    `const b = [...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find((x) => x.innerText.trim() === ${JSON.stringify(label)} && !x.disabled);
     if (b) b.click(); return !!b;`,
  );

async function openRow(kind) {
  const id = await driver.execute(`
    const rows = [...document.querySelectorAll(".tasks-view tbody tr[data-row-id]")];
    const row = rows.find((r) => r.dataset.rowId.startsWith(${JSON.stringify(kind === 'discover' ? 't-' : 'p-')}));
    if (!row) return null;
    row.scrollIntoView({ block: "center" });
    return row.dataset.rowId;
  `);
  if (!id) throw new Error(`no ${kind} task on the board's page`);
  await driver.request('POST', driver.s(`/element/${await find(driver, `tr[data-row-id="${id}"] td.col-market`)}/click`), {});
  await waitPage('return !!document.querySelector(".drilldown-panel, [class*=drilldown-panel]")?.innerText.trim()', `the panel of ${id}`);
  await sleep(1500);
  return id;
}

async function burst(panel) {
  // The board on a page that holds the kind of task whose panel is wanted.
  await driver.execute(`document.querySelector('.tasks-view [aria-label="按任务类型筛选"] button:nth-child(${panel === 'discover' ? 2 : 3})')?.click()`);
  await waitPage(`return [...document.querySelectorAll(".tasks-view tbody tr[data-row-id]")].some((r) => r.dataset.rowId.startsWith(${JSON.stringify(panel === 'discover' ? 't-' : 'p-')}))`, 'the board filtered');
  const taskId = await openRow(panel);
  await driver.execute(MARKS_START);
  await control('data', '/requests', { method: 'DELETE' });
  const started = Date.now();
  for (let i = 0; i < SIGNALS; i++) {
    await control('data', '/revision', { method: 'POST', body: { domain: i % 2 ? 'leads' : 'tasks' } });
    const due = started + ((i + 1) * BURST_MS) / SIGNALS;
    if (due > Date.now()) await sleep(due - Date.now());
  }
  const burstMs = Date.now() - started;
  // Long enough for every refresh the burst caused, and a retry's wait.
  await sleep(3000);
  const figures = await driver.execute(MARKS_STOP);
  const reads = {};
  for (const r of await control('data', '/requests?server=data&method=GET')) {
    const key = r.path.replace(/\/(t|p|e|c)-[\w-]+/g, '/:id');
    reads[key] = (reads[key] ?? 0) + 1;
  }
  const worst = Math.max(0, ...Object.entries(reads).filter(([p]) => !p.includes('/revision')).map(([, n]) => n));
  const name = panel === 'discover' ? 'drilldown' : 'profiling';
  emit({ bench: 'workbench', figure: `workbench_burst_${name}_reads_per_list`, ours: worst, goal: READS_GOAL, reads, signals: SIGNALS, burst_ms: burstMs, task: taskId });
  emit({
    bench: 'workbench',
    figure: `workbench_burst_${name}_longest_task_ms`,
    ours: round(figures.longestTaskMs),
    longest_timer_wait_ms: round(figures.longestTimerWaitMs),
    longest_frame_script_ms: round(figures.longestScriptMs),
    goal: LONG_TASK_MS,
    method: figures.method,
    tasks: TASKS,
  });
  goals.push(`workbench burst with the ${name} panel: reads per list ${worst <= READS_GOAL ? 'within' : 'OUTSIDE'} the goal (at most ${READS_GOAL}: ${JSON.stringify(reads)}, the revision probe not counted); longest task ${figures.longestTaskMs <= LONG_TASK_MS ? 'within' : 'OUTSIDE'} the goal (no task over ${LONG_TASK_MS} ms: ${round(figures.longestTaskMs)} ms)`);
}

async function burstFigures() {
  await fillBoard();
  await driver.waitFor(
    `const b = [...document.querySelectorAll(".sidebar button")].find((x) => x.innerText.trim() === "任务");
     if (b) b.click();
     return !!b;`,
    { what: 'the tasks entry' },
  );
  await waitPage('return document.querySelectorAll(".tasks-view tbody tr[data-row-id]").length === 10', 'the board');
  await burst('discover');
  await burst('profiling');
}

let failed = false;
try {
  await driver.setScriptTimeout(60_000);
  await loginLocal(driver);
  await waitPage(`return document.querySelectorAll(${JSON.stringify(ROWS)}).length === 20`, 'the first leads page');
  const only = process.argv.indexOf('--only') > 0 ? process.argv[process.argv.indexOf('--only') + 1] : null;
  if (!only || only === 'filter') await filterFigure();
  if (!only || only === 'quadrant') await quadrantFigure();
  if (!only || only === 'burst') await burstFigures();
} catch (error) {
  failed = true;
  console.error(`workbench bench failed: ${error?.stack ?? error}`);
} finally {
  await road.stop();
}
for (const g of goals) console.error(g);
if (failed) process.exitCode = 1;
