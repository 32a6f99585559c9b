// The Markdown renderer is a script of its own. It is fetched, compiled and
// run once while the page is idle after start, so the first reply of a page
// life does not wait for it in the middle of streaming.

import type { Component } from 'vue';

type Idle = (callback: () => void, options?: { timeout: number }) => number;

/** An idle period comes at the latest this long after the request. */
export const MARKDOWN_IDLE_TIMEOUT_MS = 2000;
/** Without idle callbacks (the engine of this window has none): this long after the next painted frame. */
export const MARKDOWN_FALLBACK_DELAY_MS = 300;

// Exercises the parts compiled on first use: inline rules, the link finder,
// task lists, tables and the sanitiser; and the reply's type: Chinese text in
// its body, bold and heading faces.
const WARM_UP =
  '# a 标题\n\n**b 加粗** `c` https://example.com\n\n拓客分与背调安全分同时领先的公司优先开发，其余按节奏跟进。\n\n' +
  '- [x] d\n\n| e | f |\n|---|:-:|\n| 1 | 2 |\n';

let loading: Promise<Component> | null = null;

/** The reply's Markdown component; one load per page life, shared by every caller. */
export function loadMarkdownContent(): Promise<Component> {
  loading ??= import('./components/MarkdownContent.vue').then((m) => m.default);
  // A failed load is tried again by the next caller.
  loading.catch(() => (loading = null));
  return loading;
}

/**
 * Lays `html` out once in the reply's type, unseen, and takes it away again:
 * the engine looks up the fallback fonts of Chinese text for each size and
 * face the first time it lays them out, a pause that would otherwise fall in
 * the first frame of the first reply.
 */
function layOutUnseen(doc: Document, html: string): void {
  const host = doc.querySelector('.tirn-app') ?? doc.body;
  const box = doc.createElement('div');
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText =
    'position:fixed;left:0;top:0;width:720px;visibility:hidden;pointer-events:none;font-size:var(--text-base);line-height:1.6';
  // Our own constant, through the sanitiser.
  box.innerHTML = html;
  host.append(box);
  void box.offsetHeight;
  box.remove();
}

async function loadAndWarm(doc: Document, idle: (run: () => void) => void): Promise<void> {
  await loadMarkdownContent();
  const { renderMarkdown } = await import('./markdown');
  // The first render and its first layout each run in an idle period of
  // their own: together they are long enough to hold back a frame of a view
  // that draws itself over several frames.
  idle(() => {
    const html = renderMarkdown(WARM_UP);
    idle(() => layOutUnseen(doc, html));
  });
}

/** Starts the load once the page is idle; never throws. */
export function preloadMarkdownWhenIdle(win: Window & { requestIdleCallback?: Idle } = window): void {
  const idle = (run: () => void) => {
    if (typeof win.requestIdleCallback === 'function') {
      win.requestIdleCallback(run, { timeout: MARKDOWN_IDLE_TIMEOUT_MS });
      return;
    }
    // Not before the first frame is painted: the load would hold it back.
    let ran = false;
    const once = () => {
      if (ran) return;
      ran = true;
      run();
    };
    win.requestAnimationFrame(() => win.setTimeout(once, MARKDOWN_FALLBACK_DELAY_MS));
    win.setTimeout(once, MARKDOWN_IDLE_TIMEOUT_MS);
  };
  idle(() => {
    loadAndWarm(win.document, idle).catch((error: unknown) => console.error('Markdown renderer preload failed:', error));
  });
}
