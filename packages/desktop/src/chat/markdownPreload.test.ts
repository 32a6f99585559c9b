import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { markdownStats } from './markdown';
import { MARKDOWN_FALLBACK_DELAY_MS, MARKDOWN_IDLE_TIMEOUT_MS, loadMarkdownContent, preloadMarkdownWhenIdle } from './markdownPreload';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('preloadMarkdownWhenIdle', () => {
  it('loads and warms the renderer in idle periods, asking for them with a time-out', async () => {
    const queued: Array<[() => void, { timeout: number } | undefined]> = [];
    const win = Object.assign(Object.create(window) as Window, {
      requestIdleCallback: (run: () => void, options?: { timeout: number }) => queued.push([run, options]),
    });
    const before = markdownStats.renders;
    preloadMarkdownWhenIdle(win);
    expect(queued).toHaveLength(1);
    expect(queued[0]?.[1]).toEqual({ timeout: MARKDOWN_IDLE_TIMEOUT_MS });
    expect(markdownStats.renders).toBe(before);
    await loadMarkdownContent(); // the script itself is cached from here on
    queued[0]?.[0]();
    await vi.waitFor(() => expect(queued).toHaveLength(2));
    // Loaded, but the first render waits for an idle period of its own.
    expect(markdownStats.renders).toBe(before);
    queued[1]?.[0]();
    expect(markdownStats.renders).toBe(before + 1);
    // Its layout waits for one more.
    expect(queued).toHaveLength(3);
    expect(queued[2]?.[1]).toEqual({ timeout: MARKDOWN_IDLE_TIMEOUT_MS });
  });

  it.each([
    ['after the next painted frame', true, MARKDOWN_FALLBACK_DELAY_MS],
    ['after the time-out when no frame is painted', false, MARKDOWN_IDLE_TIMEOUT_MS],
  ])('falls back to a timer where idle callbacks do not exist: %s', async (_name, paints, waitMs) => {
    const win = Object.assign(Object.create(window) as Window, {
      requestIdleCallback: undefined,
      requestAnimationFrame: (run: FrameRequestCallback) => (paints ? window.setTimeout(() => run(0), 16) : 0),
      setTimeout: window.setTimeout.bind(window),
    });
    const before = markdownStats.renders;
    const started = Date.now();
    preloadMarkdownWhenIdle(win);
    await loadMarkdownContent(); // the script itself is cached from here on
    for (let t = 0; t < 3 * waitMs && markdownStats.renders === before; t += 10) await vi.advanceTimersByTimeAsync(10);
    expect(markdownStats.renders).toBe(before + 1);
    // Two waits: one before the load, one before the first render.
    const waited = Date.now() - started;
    expect(waited).toBeGreaterThanOrEqual(2 * waitMs);
    expect(waited).toBeLessThan(2 * (waitMs + 16) + 100);
  });

  it("lays the warm-up out once, unseen, in the reply's type, with Chinese text, and takes it away", async () => {
    const queued: Array<() => void> = [];
    const win = Object.assign(Object.create(window) as Window, {
      requestIdleCallback: (run: () => void) => queued.push(run),
    });
    const app = document.createElement('div');
    app.className = 'tirn-app';
    document.body.append(app);
    const laidOut: Array<{ text: string; style: string; hidden: string | null }> = [];
    const layout = vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      if (this.parentElement === app) laidOut.push({ text: this.textContent ?? '', style: this.style.cssText, hidden: this.getAttribute('aria-hidden') });
      return 0;
    });
    try {
      preloadMarkdownWhenIdle(win);
      await loadMarkdownContent();
      queued[0]?.();
      await vi.waitFor(() => expect(queued).toHaveLength(2));
      expect(laidOut).toEqual([]);
      queued[1]?.();
      // Rendered; laid out in an idle period of its own.
      expect(laidOut).toEqual([]);
      expect(queued).toHaveLength(3);
      queued[2]?.();
      expect(laidOut).toHaveLength(1);
      expect(laidOut[0]?.text).toMatch(/[\u4e00-\u9fff]{8}/);
      expect(laidOut[0]?.style).toContain('visibility: hidden');
      expect(laidOut[0]?.style).toContain('var(--text-base)');
      expect(laidOut[0]?.hidden).toBe('true');
      expect(app.childElementCount).toBe(0);
    } finally {
      layout.mockRestore();
      app.remove();
    }
  });

  it('hands every caller the same component', async () => {
    const [a, b] = await Promise.all([loadMarkdownContent(), loadMarkdownContent()]);
    expect(a).toBe(b);
    expect(await loadMarkdownContent()).toBe(a);
  });
});
