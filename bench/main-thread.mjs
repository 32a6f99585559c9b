// The page's main-thread tasks as a benchmark sees them from inside the page.
// WebKitGTK reports no long-task entries, so the longest task comes from the
// task boundaries the page sees instead: each JSON parse (every socket and
// data reply the page reads is parsed), optionally each message the backend
// hands the page, each timer of a 0 ms heartbeat, and the start of each
// rendering update (its first animation-frame callback). The longest span
// without a boundary holds one task, or one rendering update with its
// layout and paint. Where the engine does report long tasks, those are used.
// The heartbeat's own longest wait is reported too: a burst queues many
// short tasks ahead of a timer.
//
// TASK_MARKS is page script text: it defines `installTaskMarks(options)`,
// to be pasted at the head of a benchmark's page script. The returned handle
// records from installation on; `figures(from, to)` gives the longest task,
// timer wait and frame script of the marks that overlap [from, to], and
// `stop()` puts everything back.

export const TASK_MARKS = `
const installTaskMarks = ({ backendMessages = false } = {}) => {
  const marks = [];
  const beats = [];
  const scripts = [];
  const long = [];
  let method = "boundaries";
  const nativeParse = JSON.parse;
  JSON.parse = function (text, reviver) {
    marks.push(performance.now());
    return nativeParse.call(JSON, text, reviver);
  };
  // The backend calls the transport's receive once per reply or event, each
  // in a script of its own: the start of a task.
  const transport = backendMessages ? window.__tirn_automation : null;
  if (transport && typeof transport.receive === "function") {
    const nativeReceive = transport.receive;
    transport.receive = function (message) {
      marks.push(performance.now());
      return nativeReceive.call(transport, message);
    };
  }
  // Every animation-frame callback of the page, with the microtasks it queued
  // (the component framework's update among them): the script part of a frame.
  const nativeFrame = window.requestAnimationFrame;
  let markedFrame = null;
  window.requestAnimationFrame = (cb) => nativeFrame.call(window, (t) => {
    const start = performance.now();
    if (t !== markedFrame) {
      markedFrame = t;
      marks.push(start);
    }
    try {
      cb(t);
    } finally {
      queueMicrotask(() => scripts.push([start, performance.now() - start]));
    }
  });
  let observer = null;
  if (typeof PerformanceObserver !== "undefined" && (PerformanceObserver.supportedEntryTypes || []).includes("longtask")) {
    method = "longtask";
    observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) long.push([e.startTime, e.duration]);
    });
    observer.observe({ type: "longtask" });
  }
  let beating = true;
  const beat = () => {
    const now = performance.now();
    beats.push(now);
    marks.push(now);
    if (beating) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  // The spans between consecutive times that overlap [from, to]; the span
  // still open at "to" counts too.
  const gaps = (xs, from, to) => [...xs, to].slice(1).map((x, i) => [xs[i], x - xs[i]]).filter(([at, g]) => at + g > from && at < to);
  return {
    nativeFrame,
    stop() {
      beating = false;
      window.requestAnimationFrame = nativeFrame;
      JSON.parse = nativeParse;
      if (transport && Object.prototype.hasOwnProperty.call(transport, "receive")) delete transport.receive;
      observer?.disconnect();
    },
    figures(from, to) {
      return {
        longestTaskMs: method === "longtask"
          ? Math.max(0, ...long.filter(([at, d]) => at + d > from && at < to).map(([, d]) => d))
          : Math.max(0, ...gaps(marks, from, to).map(([, g]) => g)),
        longestTimerWaitMs: Math.max(0, ...gaps(beats, from, to).map(([, g]) => g)),
        longestScriptMs: Math.max(0, ...scripts.filter(([at]) => at >= from && at <= to).map(([, d]) => d)),
        method,
      };
    },
  };
};`;
