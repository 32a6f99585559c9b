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
    queued[0]?.[0]();
    await vi.waitFor(() => expect(queued).toHaveLength(2));
    // Loaded, but the first render waits for an idle period of its own.
    expect(markdownStats.renders).toBe(before);
    queued[1]?.[0]();
    expect(markdownStats.renders).toBe(before + 1);
  });

  it('falls back to a timer where idle callbacks do not exist', async () => {
    const win = Object.assign(Object.create(window) as Window, { requestIdleCallback: undefined, setTimeout: window.setTimeout.bind(window) });
    const before = markdownStats.renders;
    preloadMarkdownWhenIdle(win);
    await vi.advanceTimersByTimeAsync(MARKDOWN_FALLBACK_DELAY_MS - 1);
    expect(markdownStats.renders).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(async () => {
      await vi.advanceTimersByTimeAsync(MARKDOWN_FALLBACK_DELAY_MS);
      expect(markdownStats.renders).toBe(before + 1);
    });
  });

  it('hands every caller the same component', async () => {
    const [a, b] = await Promise.all([loadMarkdownContent(), loadMarkdownContent()]);
    expect(a).toBe(b);
    expect(await loadMarkdownContent()).toBe(a);
  });
});
