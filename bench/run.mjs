// node bench/run.mjs [--runs N]   (under an X display; scripts/bench sets one up)
// Runs the application and the floor program interleaved, several times
// each, and prints one JSON line per figure:
//   {"figure":..., "ours":..., "floor":..., "ratio":...}
// Figures: start to page mounted and window shown (ms, median); round trip
// of a trivial command (µs, median over 2,000 sequential calls, timed on
// the native side); the same with a 100 KB reply (the settings command
// reading a 100 KB settings file); the same 100 KB reply from the bridge's
// own echo, answered from a worker thread like a task command, which leaves
// out the settings reader, and once more answered on the main thread, which
// leaves out the hand-over to a worker and back; summed resident memory of all processes after
// mount (MB, median), and their proportional memory (PSS: pages shared
// between processes, such as libraries, counted once).
// Start stages (ms from the launch, median, ours beside the floor): both
// programs print the start-up trace (TIRN_PERF_TRACE=1) with the same labels
// at the same steps; the launcher gives the window's mapping and first paint.

import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Driver } from '../tests/e2e/driver.mjs';
import { median, round } from './stats.mjs';
import { APP, BUILD, IDENTIFIER, makeHome } from '../tests/e2e/fixtures.mjs';

const FLOOR = join(BUILD, 'bench', 'bench-floor');
// TIRN_BENCH_APP: another build of the application, to compare before and after a change.
const OURS = process.env.TIRN_BENCH_APP || APP;
const LAUNCH = join(BUILD, 'bench', 'bench-launch');
const CALLS = 2000;
const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 5;

// Steps of the start, as the trace marks them in both programs, then the
// launcher's own observations.
const STAGES = [
  ['main_entered', 't_backend_entry'],
  ['framework_built', 't_build_done'],
  ['window_created', 't_setup_start'],
  ['page_committed', 't_webview'],
  ['window_shown', null],
  ['first_paint', null],
];

// The trace's first page-load line, as times from the launch (ms).
function traceStages(stderr, launchWallMs) {
  const line = stderr.split('\n').find((l) => l.startsWith('[TIRN_PERF] phase=page_load '));
  if (!line) return null;
  const wallStart = Number(/ wall_start_ms=(\d+)/.exec(line)[1]);
  const marks = {};
  for (const [, label, ms] of line.matchAll(/ (t_\w+)=(\d+\.\d)/g)) marks[label] ??= Number(ms);
  const offset = wallStart - launchWallMs;
  const out = {};
  for (const [stage, label] of STAGES) if (label && label in marks) out[stage] = offset + marks[label];
  return out;
}

function startRun(binary, home) {
  const r = spawnSync(LAUNCH, ['30000', '1000', 'Tirn Desktop', binary], {
    env: { ...process.env, ...home.env, TIRN_PERF_TRACE: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
    maxBuffer: 64 * 1024 * 1024,
  });
  if (r.status !== 0) throw new Error(`launch of ${binary} failed: ${r.stderr}`);
  const s = JSON.parse(r.stdout.toString());
  s.stages = { ...traceStages(r.stderr.toString(), s.launch_wall_ms), window_shown: s.shown_ms, first_paint: s.paint_ms };
  return s;
}

// Intervals between consecutive arrivals of `count` sequential calls: each
// is one full round trip, page to backend and back to the page's next call.
async function series(driver, count, args, echo = false) {
  const r = await driver.executeAsync(
    `const done = arguments[arguments.length - 1];
     const [count, args, echo] = arguments;
     const T = window.__tirn_automation;
     (async () => {
       await T.plugin('automation', 'arrivals', {});
       for (let i = 0; i < count; i++) {
         if (echo) await T.plugin('automation', 'echo', args);
         else await T.invoke('load_config', args);
       }
       return T.plugin('automation', 'arrivals', {});
     })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`,
    [count, args, echo],
    120_000,
  );
  if (!r.ok) throw new Error(`round trip series failed: ${r.e}`);
  const t = r.v;
  const gaps = [];
  for (let i = 1; i < t.length; i++) gaps.push((t[i] - t[i - 1]) * 1000);
  return gaps;
}

async function openSession(binary, home) {
  const driver = await Driver.start({ env: home.env });
  try {
    await driver.newSession(binary);
    await driver.setScriptTimeout(120_000);
    await driver.waitFor('return !!window.__tirn_automation', { what: 'the page', timeoutMs: 20_000 });
    await series(driver, 100, {}); // warm-up
  } catch (e) {
    await driver.stop();
    throw e;
  }
  return driver;
}

const LARGE_RECORD = JSON.stringify({
  gatewayUrl: '',
  hasAuthToken: false,
  deviceName: '',
  dataServiceUrl: 'http://127.0.0.1:9719',
  displayName: 'x'.repeat(100 * 1024),
  theme: null,
  lastConnectedAt: null,
});

const home = makeHome();
mkdirSync(join(home.env.XDG_CONFIG_HOME, IDENTIFIER), { recursive: true });
const fresh = () => ({ start: [], rss: [], small: [], large: [], echoLarge: [], echoLargeInline: [], pss: [], stages: [] });
const results = { ours: fresh(), floor: fresh() };
const programs = [
  ['floor', FLOOR],
  ['ours', OURS],
];
try {
  for (let run = 0; run < RUNS; run++) {
    for (const [who, binary] of run % 2 ? [...programs].reverse() : programs) {
      rmSync(home.configFile, { force: true });
      const s = startRun(binary, home);
      results[who].start.push(s.shown_ms);
      results[who].rss.push(s.rss_mb);
      results[who].pss.push(s.pss_mb);
      (results[who].paint ??= []).push(s.paint_ms);
      results[who].stages.push(s.stages);
      await sleep(300); // leftover web processes end
    }
  }
  // Both programs run side by side and take turns in short series, so
  // that a shared, busy machine weighs on both alike. The application reads
  // the large record from its settings file; the floor knows the argument.
  const ourHome = makeHome();
  mkdirSync(join(ourHome.env.XDG_CONFIG_HOME, IDENTIFIER), { recursive: true });
  const drivers = {};
  try {
    drivers.floor = await openSession(FLOOR, home);
    drivers.ours = await openSession(OURS, ourHome);
    const rounds = 10;
    for (const [key, args, echo] of [
      ['small', {}, false],
      ['echoLarge', { large: true }, true],
      ['echoLargeInline', { large: true, inline: true }, true],
      ['large', { bench: 'large' }, false],
    ]) {
      if (key === 'large') writeFileSync(ourHome.configFile, LARGE_RECORD);
      for (let round = 0; round < rounds; round++) {
        for (const who of round % 2 ? ['ours', 'floor'] : ['floor', 'ours']) {
          results[who][key].push(...(await series(drivers[who], CALLS / rounds, args, echo)));
        }
      }
    }
  } finally {
    await drivers.floor?.stop();
    await drivers.ours?.stop();
    ourHome.remove();
  }
} finally {
  home.remove();
}

const figures = [
  ['start_to_shown_ms', 'start', 1.1],
  ['round_trip_small_us', 'small', 1.3],
  ['round_trip_100kb_us', 'large', 1.3],
  ['round_trip_100kb_bridge_us', 'echoLarge', 1.1],
  ['rss_after_mount_mb', 'rss', null],
  ['pss_after_mount_mb', 'pss', null],
];
for (const [figure, key, goal] of figures) {
  const ours = median(results.ours[key]);
  const floor = median(results.floor[key]);
  console.log(JSON.stringify({ figure, ours: round(ours), floor: round(floor), ratio: round(ours / floor, 3) }));
  const verdict = goal ? ours / floor <= goal : ours <= floor + 30;
  console.error(`${figure}: ${verdict ? 'within' : 'OUTSIDE'} the goal (${goal ? `ratio ≤ ${goal}` : 'floor + 30 MB'})`);
}

// The bridge's echo answered on the main thread: what is left of the
// bridge's own cost without the hand-over to a worker and back.
{
  const ours = median(results.ours.echoLargeInline);
  const floor = median(results.floor.echoLargeInline);
  const withHandOver = median(results.ours.echoLarge);
  console.log(
    JSON.stringify({
      figure: 'round_trip_100kb_bridge_inline_us',
      ours: round(ours),
      floor: round(floor),
      ratio: round(ours / floor, 3),
      hand_over_us: round(withHandOver - ours),
    }),
  );
}

// From process start to the first frame the page paints in the window (a
// missed paint counts as the longest possible, so it cannot pass unseen).
{
  const paints = (who) => results[who].paint.map((ms) => (ms < 0 ? Infinity : ms));
  const ours = median(paints('ours'));
  const floor = median(paints('floor'));
  console.log(JSON.stringify({ figure: 'start_to_first_paint_ms', ours: round(ours), floor: round(floor), ratio: round(ours / floor, 3) }));
  console.error(`start_to_first_paint_ms: ${ours / floor <= 1.1 ? 'within' : 'OUTSIDE'} the goal (ratio ≤ 1.1)`);
}

// Where the start's time goes: each stage from the launch, and the step from
// the stage before it, ours beside the floor.
{
  let before = null;
  for (const [stage] of STAGES) {
    // A missed paint (-1) or a missing trace line leaves that run out.
    const seen = (v) => Number.isFinite(v) && v >= 0;
    const at = (who) => results[who].stages.map((st) => st[stage]).filter(seen);
    const step = (who) =>
      results[who].stages
        .filter((st) => seen(st[stage]) && (!before || seen(st[before])))
        .map((st) => (before ? st[stage] - st[before] : st[stage]));
    const [ours, floor] = [at('ours'), at('floor')];
    if (ours.length && floor.length) {
      console.log(
        JSON.stringify({
          figure: 'start_stage_ms',
          stage,
          ours: round(median(ours)),
          floor: round(median(floor)),
          ours_step: round(median(step('ours'))),
          floor_step: round(median(step('floor'))),
        }),
      );
    }
    before = stage;
  }
}
