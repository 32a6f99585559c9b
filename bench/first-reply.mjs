// node bench/first-reply.mjs [--runs N]   (under an X display; scripts/bench sets one up)
// The first reply of a page life: each run starts the application afresh,
// logs in, opens the chat a moment after the workspace (as a user would),
// and asks for a reply of 400 deltas paced 1 ms apart. The page records
// its animation frames from the send until the reply is complete; the
// figure is the longest frame (the longest gap between two frames). The
// floor is the second reply of the same page life, with everything loaded.
//   {"bench":"first_reply","figure":"first_reply_longest_frame_ms","ours":...,"floor":...,"ours_max":...,"floor_max":...,"runs":N}

import { setTimeout as sleep } from 'node:timers/promises';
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

async function reply(driver) {
  await driver.execute(PROBE, []);
  await sendPrompt(driver, PROMPT);
  return driver.executeAsync('window.__firstReply.then(arguments[0])', [], 60_000);
}

const results = { ours: [], floor: [] };
for (let run = 0; run < RUNS; run++) {
  const road = await startLocalRoad();
  try {
    await road.driver.setScriptTimeout(60_000);
    await loginLocal(road.driver);
    await chatOpen(road.driver);
    await sleep(1000);
    results.ours.push(await reply(road.driver));
    results.floor.push(await reply(road.driver));
  } finally {
    await road.stop();
  }
}

const line = {
  bench: 'first_reply',
  figure: 'first_reply_longest_frame_ms',
  ours: round(median(results.ours)),
  floor: round(median(results.floor)),
  ours_max: round(Math.max(...results.ours)),
  floor_max: round(Math.max(...results.floor)),
  runs: RUNS,
};
console.log(JSON.stringify(line));
console.error(
  `first_reply_longest_frame_ms: ${line.ours_max <= GOAL_MS ? 'within' : 'OUTSIDE'} the goal (every run ≤ ${GOAL_MS} ms; worst ${line.ours_max} ms, the second reply's worst ${line.floor_max} ms)`,
);
