// Work that can wait until the frame showing a change is painted.

/**
 * Runs `run` once, just after the next frame is painted; after `fallbackMs`
 * at the latest, since a hidden page paints no frames.
 */
export function afterNextPaint(run: () => void, fallbackMs = 100): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    clearTimeout(fallback);
    run();
  };
  const fallback = setTimeout(once, fallbackMs);
  // A frame's callbacks run before it is painted: a task queued from one runs after.
  requestAnimationFrame(() => setTimeout(once, 0));
}

/** Resolves in a task of its own: what waited meanwhile (input, a frame) runs first. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
