// node bench/chat-stream.mjs [--runs N]   (under an X display; scripts/bench sets one up)
// The chat's streaming in the real window: the stand-in agent sends a reply
// of 2,000 deltas of 8 characters, once as fast as it can and once paced
// 1 ms apart (about two seconds, so that many frames render a growing
// reply). Per run the page measures the time from the first frame that
// shows reply text to the first frame that shows all of it; the frames
// dropped meanwhile (gaps between animation frames of more than two frame
// times); the longest main-thread task; the longest wait of a 0 ms timer;
// and the longest script part of a frame (an animation-frame callback with
// the microtasks it queued, where the chat applies the text and re-renders).
// The longest task comes from long-task entries where the engine reports
// them, else from the task boundaries the page sees: each delta's message
// event (every socket handler here parses its frame, so the probe marks
// each parse), each timer of a 0 ms heartbeat, and the start of each
// rendering update (its first animation-frame callback). The longest span
// without a boundary holds one task, or one rendering update with its
// layout and paint. The timer's wait is longer: a burst queues thousands of
// short message tasks ahead of it.
// The floor is a bare socket of the same page that receives the same reply
// and writes its text into one small fixed element per frame: what the
// transport costs. The scroll floor writes it into one element of a plain
// scrolled view over the conversation, of its size, kept at the bottom: what
// the engine costs to show that much text as it comes, without the chat.
// Both are interleaved with the chat's runs. One JSON line per figure,
// medians of the runs and the worst:
//   {"bench":"chat_stream","figure":...,"ours":...,"floor":...,"scroll_floor":...,"ours_max":...,"floor_max":...,"scroll_floor_max":...,"runs":N}

import { availableParallelism, cpus } from 'node:os';
import { chatOpen, sendPrompt } from '../tests/e2e/chat-support.mjs';
import { TASK_MARKS } from './main-thread.mjs';
import { median, round } from './stats.mjs';
import { loginLocal, startLocalRoad } from '../tests/e2e/shell-support.mjs';

const DELTAS = 2000;
const SIZE = 8;
const FRAME_MS = 1000 / 60;
const LONG_TASK_MS = 50;
// Held to fewer cores than the machine has (scripts/bench --cores), the
// paced stream's frames may stretch a little more against the floor.
const HELD = availableParallelism() < cpus().length;
const GAP_OVER_FLOOR = HELD ? 1.5 : 1.3;
const SCRIPT_OVER_FLOOR = 2;
const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 5;

// Installed before the reply is asked for; `window.__chatStream` resolves
// with the run's figures once the whole reply is shown. "ours": the chat view shows
// the reply. "floor" and "scroll": a bare socket of the same page asks the
// gateway for the same reply and writes the text received into one element
// per frame, a small fixed one or one in a scrolled view kept at the bottom.
const PROBE = `${TASK_MARKS}
  const [kind, prompt, expected, frameMs, url] = arguments;
  const replies = () => [...document.querySelectorAll(".bubble--agent")].filter((b) => b.querySelector(".bubble__body"));
  const before = replies().length;
  const r = { first: null, last: null, done: null, frames: [] };
  let finish;
  window.__chatStream = new Promise((resolve) => (finish = resolve));
  let shown;
  let cleanup = () => {};
  if (kind !== "ours") {
    let out = document.createElement("pre");
    let view = out;
    if (kind === "scroll") {
      // Over the conversation, of its size: the reply's text in one element
      // of the conversation's width, kept at the bottom as the chat does.
      const at = document.querySelector(".chat__scroll").getBoundingClientRect();
      view = document.createElement("div");
      view.style.cssText = "position:fixed;left:" + at.left + "px;top:" + at.top + "px;width:" + at.width + "px;height:" + at.height + "px;overflow-y:auto;background:#fff;z-index:9999";
      out = document.createElement("div");
      out.style.cssText = "max-width:720px;margin:0 auto;white-space:pre-wrap;font-size:14px;line-height:1.6";
      view.append(out);
    } else {
      out.style.cssText = "position:fixed;left:0;bottom:0;width:40%;height:4em;margin:0;overflow:hidden;white-space:pre-wrap;background:#fff;z-index:9999";
    }
    document.body.append(view);
    const ws = new WebSocket(url);
    let text = "";
    let complete = false;
    ws.onopen = () => ws.send(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "session.create", params: {} }));
    ws.onmessage = (event) => {
      const f = JSON.parse(event.data);
      if (f.id === 1) ws.send(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "prompt.submit", params: { session_id: f.result.session_id, text: prompt } }));
      if (f.method !== "event") return;
      if (f.params.type === "message.delta") text += f.params.payload.text;
      if (f.params.type === "message.complete") complete = true;
    };
    let written = 0;
    shown = () => {
      if (written < text.length) {
        out.append(text.slice(written));
        if (view !== out) view.scrollTop = view.scrollHeight;
      }
      written = text.length;
      return { chars: text.replace(/\\s/g, "").length, final: complete };
    };
    cleanup = () => {
      ws.close();
      view.remove();
    };
  } else {
    shown = () => {
      const all = replies();
      if (all.length <= before) return { chars: 0, final: false };
      const last = all[all.length - 1];
      return { chars: last.querySelector(".bubble__body").textContent.replace(/\\s/g, "").length, final: !!last.querySelector(".bubble__tools") };
    };
  }
  const tasks = installTaskMarks();
  const frame = () => {
    const now = performance.now();
    r.frames.push(now);
    const s = shown();
    if (s.chars > 0 && r.first === null) r.first = now;
    if (s.chars >= expected && r.last === null) r.last = now;
    if (s.final && r.last !== null) {
      r.done = now;
      tasks.stop();
      cleanup();
      // The window opens at the frame before the first text (the deltas came
      // in after it) and closes now.
      const from = r.frames[r.frames.indexOf(r.first) - 1] ?? r.first;
      const frameGaps = r.frames.slice(1).map((x, i) => [r.frames[i], x - r.frames[i]]).filter(([at, g]) => at + g > from && at < r.done);
      finish({
        renderMs: r.last - r.first,
        chars: s.chars,
        droppedFrames: frameGaps.reduce((n, [, g]) => n + (g > 2 * frameMs ? Math.round(g / frameMs) - 1 : 0), 0),
        longestFrameGapMs: Math.max(0, ...frameGaps.map(([, g]) => g)),
        ...tasks.figures(from, r.done),
      });
      return;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);`;

const SCENARIOS = [
  ['2000_deltas', 0],
  ['2000_deltas_paced', 1],
];

const road = await startLocalRoad(['--heartbeat-ms', '0']);
const { controller, driver } = road;
const KINDS = ['floor', 'scroll', 'ours'];
const results = Object.fromEntries(SCENARIOS.map(([name]) => [name, Object.fromEntries(KINDS.map((k) => [k, []]))]));
try {
  await driver.setScriptTimeout(60_000);
  await loginLocal(driver);
  await chatOpen(driver);
  const url = `ws://127.0.0.1:${controller.gatewayPort}/api/ws?token=${encodeURIComponent(controller.token)}`;
  const once = async (kind, prompt) => {
    await driver.execute(PROBE, [kind, prompt, DELTAS * SIZE, FRAME_MS, url]);
    if (kind === 'ours') await sendPrompt(driver, prompt);
    // One script that waits in the page: polling from here would itself hold up the page's main thread.
    const r = await driver.executeAsync('window.__chatStream.then(arguments[0])', [], 60_000);
    if (r.chars !== DELTAS * SIZE) throw new Error(`the ${kind} reply shows ${r.chars} of ${DELTAS * SIZE} characters`);
    return r;
  };
  for (const [name, delay] of SCENARIOS) {
    const prompt = `[deltas=${DELTAS} size=${SIZE} delay=${delay}]`;
    // A warm-up run of each: the Markdown renderer is loaded on first use.
    for (const kind of KINDS) await once(kind, prompt);
    for (let run = 0; run < RUNS; run++) {
      for (const kind of run % 2 ? [...KINDS].reverse() : KINDS) results[name][kind].push(await once(kind, prompt));
    }
  }
} finally {
  await road.stop();
}

const FIGURES = [
  ['ms', 'renderMs'],
  ['dropped_frames', 'droppedFrames'],
  ['longest_frame_gap_ms', 'longestFrameGapMs'],
  ['longest_task_ms', 'longestTaskMs'],
  ['longest_timer_wait_ms', 'longestTimerWaitMs'],
  ['longest_frame_script_ms', 'longestScriptMs'],
];
let worstTask = 0;
let worstScroll = 0;
let worstWait = 0;
for (const [name] of SCENARIOS) {
  for (const [suffix, key] of FIGURES) {
    const [ours, floor, scroll] = ['ours', 'floor', 'scroll'].map((kind) => results[name][kind].map((r) => r[key]));
    const line = {
      bench: 'chat_stream',
      figure: `chat_stream_${name}_${suffix}`,
      ours: round(median(ours)),
      floor: round(median(floor)),
      scroll_floor: round(median(scroll)),
      ours_max: round(Math.max(...ours)),
      floor_max: round(Math.max(...floor)),
      scroll_floor_max: round(Math.max(...scroll)),
      runs: ours.length,
    };
    if (key === 'longestTaskMs') line.method = results[name].ours[0].method;
    console.log(JSON.stringify(line));
  }
  worstTask = Math.max(worstTask, ...results[name].ours.map((r) => r.longestTaskMs));
  worstScroll = Math.max(worstScroll, ...results[name].scroll.map((r) => r.longestTaskMs));
  worstWait = Math.max(worstWait, ...results[name].ours.map((r) => r.longestTimerWaitMs));
}
console.error(
  `chat_stream longest task: ${worstTask <= LONG_TASK_MS ? 'within' : 'OUTSIDE'} the goal (every run ≤ ${LONG_TASK_MS} ms; worst ${round(worstTask)} ms; the scroll floor's worst ${round(worstScroll)} ms; a 0 ms timer waited at worst ${round(worstWait)} ms)`,
);
// The paced stream against the bare socket, medians of the runs. The page's
// clock counts whole milliseconds: a frame script under one counts as one.
{
  const paced = results['2000_deltas_paced'];
  const mid = (kind, key) => median(paced[kind].map((r) => r[key]));
  const [gap, floorGap] = [mid('ours', 'longestFrameGapMs'), mid('floor', 'longestFrameGapMs')];
  const [dropped, floorDropped] = [mid('ours', 'droppedFrames'), mid('floor', 'droppedFrames')];
  const [script, floorScript] = [mid('ours', 'longestScriptMs'), Math.max(1, mid('floor', 'longestScriptMs'))];
  const cores = `${availableParallelism()} of ${cpus().length} cores`;
  const within = (ok) => (ok ? 'within' : 'OUTSIDE');
  console.error(
    `chat_stream paced longest frame gap: ${within(gap <= GAP_OVER_FLOOR * floorGap)} the goal (≤ ${GAP_OVER_FLOOR}× the floor on ${cores}: ${round(gap)} ms, the floor ${round(floorGap)} ms)`,
  );
  console.error(`chat_stream paced dropped frames: ${within(dropped <= floorDropped + 1)} the goal (≤ the floor's + 1: ${dropped}, the floor ${floorDropped})`);
  console.error(
    `chat_stream paced script per frame: ${within(script <= SCRIPT_OVER_FLOOR * floorScript)} the goal (≤ ${SCRIPT_OVER_FLOOR}× the floor: ${round(script)} ms, the floor ${round(floorScript)} ms)`,
  );
}
