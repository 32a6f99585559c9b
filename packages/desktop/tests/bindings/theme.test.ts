import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTheme } from '@/bindings/theme';

let prefersDark = false;
let changeListeners: ((e: MediaQueryListEvent) => void)[] = [];

beforeEach(() => {
  prefersDark = false;
  changeListeners = [];
  vi.stubGlobal('matchMedia', (query: string) => ({
    media: query,
    get matches() {
      return prefersDark;
    },
    addEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => changeListeners.push(fn),
    removeEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => {
      changeListeners = changeListeners.filter((f) => f !== fn);
    },
  }));
});
afterEach(() => vi.unstubAllGlobals());

function systemChanges(dark: boolean) {
  prefersDark = dark;
  for (const fn of [...changeListeners]) fn({ matches: dark } as MediaQueryListEvent);
}

const attr = () => document.documentElement.getAttribute('data-theme');

describe('useTheme', () => {
  it.each([
    [null, 'auto'],
    ['auto', 'auto'],
    ['sepia', 'auto'],
    ['dark', 'dark'],
    ['light', 'light'],
  ])('saved theme %s gives mode %s', (saved, mode) => {
    const theme = useTheme();
    theme.init(saved);
    expect(theme.mode.value).toBe(mode);
  });

  it('follows the system only in auto, writing the resolved value and never "auto"', () => {
    const theme = useTheme();
    theme.init(null);
    expect(attr()).toBe('light');
    systemChanges(true);
    expect(attr()).toBe('dark');
    expect(theme.resolved.value).toBe('dark');
    theme.setTheme('light');
    systemChanges(false);
    systemChanges(true);
    expect(attr()).toBe('light');
    expect(changeListeners).toHaveLength(0);
  });

  it('keeps a single system listener across repeated init', () => {
    const theme = useTheme();
    theme.init('auto');
    theme.init(undefined);
    theme.setTheme('auto');
    expect(changeListeners).toHaveLength(1);
  });
});
