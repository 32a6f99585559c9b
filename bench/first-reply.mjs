// node bench/first-reply.mjs [--runs N]   (under an X display; scripts/bench sets one up)
// The first reply of a page life: each run starts the application afresh,
// logs in, opens the chat a moment after the workspace (as a user would),
// and asks for a reply of 400 deltas paced 1 ms apart. The page records
// its animation frames from the send until the reply is complete; the
// figure is the longest frame (the longest gap between two frames). The
// floor is the second reply of the same page life, with everything loaded.
// Beside it, the processor time the application's threads spent on each
// reply: the web process's main thread (the page's script, style, layout and
// paint recording) and its compositing threads (the compositor, the GL
// rasteriser's and the painter's workers). The page's own tasks stay short;
// a long frame with an idle main thread is the compositor's.
//   {"bench":"first_reply","figure":"first_reply_longest_frame_ms","ours":...,"floor":...,"ours_max":...,"floor_max":...,"runs":N}
//   {"bench":"first_reply","figure":"first_reply_main_thread_cpu_ms" | "first_reply_compositing_cpu_ms","ours":...,"floor":...,...}

import { readdirSync, readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { descendants } from '../tests/e2e/driver.mjs';
import { chatOpen, sendPrompt } from '../tests/e2e/chat-support.mjs';
import { loginLocal, startLocalRoad } from '../tests/e2e/shell-support.mjs';
import { median, round } from './stats.mjs';

const GOAL_MS = 50;
const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 5;
const PROMPT = '[deltas=400 size=8 delay=1]';

// Installed before the prompt is sent; resolves with the longest frame from
// the reply's first text until it shows its copy tools (it is complete).
const PROBE = `
  const agentBubbles = () => [...document.querySelectorAll(".bubble--agent")].filter((b) => b.querySelector(".bubble__body"));
  const before = agentBubbles().length;
  let prev = null;
  let longest = 0;
  window.__firstReply = new Promise((resolve) => {
    const frame = (now) => {
      const bubbles = agentBubbles();
      const started = bubbles.length > before;
      // Gaps that end in a frame showing the reply: the driver's typing and
      // click before it are not the reply's.
      if (started && prev !== null) longest = Math.max(longest, now - prev);
      prev = now;
      const done = started && !!bubbles[bubbles.length - 1].querySelector(".bubble__tools");
      if (done) resolve(longest);
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });`;

// Thread names as the kernel keeps them (15 characters, cut at the front
// by the engine): its compositor, the GL rasteriser's and the painter's workers.
const COMPOSITING = /Compositor$|^llvmpipe|^Skia/;
const TICK_MS = 10;

// Processor time (ms) of every thread of `pids`: the main threads of web
// processes, compositing threads, and the rest.
function threadTimes(pids) {
  const t = { main: 0, compositing: 0 };
  for (const pid of pids) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // ended meanwhile
    }
    for (const tid of tasks) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const ms = (Number(fields[11]) + Number(fields[12])) * TICK_MS;
        if (COMPOSITING.test(name)) t.compositing += ms;
        else if (tid === String(pid) && name.startsWith('WebKitWebProces')) t.main += ms;
      } catch {
        // ended meanwhile
      }
    }
  }
  return t;
}

async function reply(road) {
  const { driver } = road;
  await driver.execute(PROBE, []);
  const pids = await descendants(driver.proc.pid);
  const before = threadTimes(pids);
  await sendPrompt(driver, PROMPT);
  const longest = await driver.executeAsync('window.__firstReply.then(arguments[0])', [], 60_000);
  const after = threadTimes(pids);
  return { longest, main: after.main - before.main, compositing: after.compositing - before.compositing };
}

const results = { ours: [], floor: [] };
for (let run = 0; run < RUNS; run++) {
  const road = await startLocalRoad();
  try {
    await road.driver.setScriptTimeout(60_000);
    await loginLocal(road.driver);
    await chatOpen(road.driver);
    await sleep(1000);
    results.ours.push(await reply(road));
    results.floor.push(await reply(road));
  } finally {
    await road.stop();
  }
}

const figure = (name, key) => {
  const [ours, floor] = [results.ours, results.floor].map((rs) => rs.map((r) => r[key]));
  return {
    bench: 'first_reply',
    figure: `first_reply_${name}`,
    ours: round(median(ours)),
    floor: round(median(floor)),
    ours_max: round(Math.max(...ours)),
    floor_max: round(Math.max(...floor)),
    runs: RUNS,
  };
};
const line = figure('longest_frame_ms', 'longest');
console.log(JSON.stringify(line));
console.log(JSON.stringify(figure('main_thread_cpu_ms', 'main')));
console.log(JSON.stringify(figure('compositing_cpu_ms', 'compositing')));
console.error(
  `first_reply_longest_frame_ms: ${line.ours_max <= GOAL_MS ? 'within' : 'OUTSIDE'} the goal (every run ≤ ${GOAL_MS} ms; worst ${line.ours_max} ms, the second reply's worst ${line.floor_max} ms)`,
);
