// The colour theme: the resolved value goes to the root element's
// `data-theme` attribute, which is all the design tokens look at.

import { readonly, ref } from 'vue';

export type ThemeMode = 'light' | 'dark' | 'auto';
export type ResolvedTheme = 'light' | 'dark';

const DARK_QUERY = '(prefers-color-scheme: dark)';

const mode = ref<ThemeMode>('auto');
const resolved = ref<ResolvedTheme>('light');
let systemQuery: MediaQueryList | null = null;
let systemListener: ((event: MediaQueryListEvent) => void) | null = null;

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

function apply(): void {
  resolved.value = mode.value === 'auto' ? (systemPrefersDark() ? 'dark' : 'light') : mode.value;
  document.documentElement.setAttribute('data-theme', resolved.value);
}

function stopFollowingSystem(): void {
  if (systemQuery && systemListener) systemQuery.removeEventListener('change', systemListener);
  systemQuery = null;
  systemListener = null;
}

function followSystem(): void {
  stopFollowingSystem();
  if (typeof window.matchMedia !== 'function') return;
  systemQuery = window.matchMedia(DARK_QUERY);
  systemListener = () => {
    if (mode.value === 'auto') apply();
  };
  systemQuery.addEventListener('change', systemListener);
}

function setTheme(next: ThemeMode): void {
  mode.value = next;
  apply();
  if (next === 'auto') followSystem();
  else stopFollowingSystem();
}

function init(saved?: string | null): void {
  setTheme(saved === 'light' || saved === 'dark' || saved === 'auto' ? saved : 'auto');
}

export function useTheme() {
  return { mode: readonly(mode), resolved: readonly(resolved), init, setTheme };
}
