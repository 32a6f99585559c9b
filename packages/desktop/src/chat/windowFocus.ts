// Whether the page's window has focus, from the page's own focus events and
// the framework's window events (the web view does not always see the latter).

import { listen } from '@/framework';
import { WINDOW_FOCUS_EVENT } from '@/data/revisionSignal';

export const WINDOW_BLUR_EVENT = 'window-blur';

export interface WindowFocus {
  readonly focused: boolean;
}

let tracker: { focused: boolean } | null = null;

function listenQuietly(event: string, handler: () => void): void {
  try {
    listen(event, handler).catch((error: unknown) => console.warn(`listen ${event} failed:`, error));
  } catch (error) {
    console.warn(`listen ${event} failed:`, error);
  }
}

/** One tracker for the page's life; its listeners are never removed. */
export function useWindowFocus(): WindowFocus {
  if (tracker) return tracker;
  const state = { focused: true };
  tracker = state;
  window.addEventListener('focus', () => (state.focused = true));
  window.addEventListener('blur', () => (state.focused = false));
  listenQuietly(WINDOW_FOCUS_EVENT, () => (state.focused = true));
  listenQuietly(WINDOW_BLUR_EVENT, () => (state.focused = false));
  return state;
}
