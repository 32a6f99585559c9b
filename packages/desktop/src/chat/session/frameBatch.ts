// Streamed text gathered and applied once per frame, not once per piece.

export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

export function useFrameBatch(frames: FrameScheduler, apply: (text: string) => void) {
  let pending = '';
  let frame: number | null = null;

  function cancelFrame(): void {
    if (frame !== null) frames.cancel(frame);
    frame = null;
  }

  /** Applies what has gathered now. */
  function flush(): void {
    cancelFrame();
    if (pending === '') return;
    const text = pending;
    pending = '';
    apply(text);
  }

  return {
    /** Gathers text for the next frame. */
    push(text: string): void {
      pending += text;
      frame ??= frames.request(() => {
        frame = null;
        flush();
      });
    },
    flush,
    /** Drops what has gathered, unapplied. */
    discard(): void {
      cancelFrame();
      pending = '';
    },
  };
}
