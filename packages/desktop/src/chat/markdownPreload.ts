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
// task lists, tables and the sanitiser.
const WARM_UP = '# a\n\n**b** `c` https://example.com\n\n- [x] d\n\n| e | f |\n|---|:-:|\n| 1 | 2 |\n';

let loading: Promise<Component> | null = null;

/** The reply's Markdown component; one load per page life, shared by every caller. */
export function loadMarkdownContent(): Promise<Component> {
  loading ??= import('./components/MarkdownContent.vue').then((m) => m.default);
  // A failed load is tried again by the next caller.
  loading.catch(() => (loading = null));
  return loading;
}

async function loadAndWarm(idle: (run: () => void) => void): Promise<void> {
  await loadMarkdownContent();
  const { renderMarkdown } = await import('./markdown');
  // The first render runs in an idle period of its own.
  idle(() => void renderMarkdown(WARM_UP));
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
    loadAndWarm(idle).catch((error: unknown) => console.error('Markdown renderer preload failed:', error));
  });
}
