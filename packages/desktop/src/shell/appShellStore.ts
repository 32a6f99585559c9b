// The one `App` state of the page, over the page's own chat store, vault and theme.

import { createAppShell, type AppShell } from './appShell';
import { useShellChat } from './chatPort';
import { useTheme } from '@/bindings/theme';
import { useVaultAuth } from '@/bindings/vaultAuth';

let shell: AppShell | null = null;

export function useAppShell(): AppShell {
  shell ??= createAppShell({ chat: useShellChat(), vault: useVaultAuth(), theme: useTheme() });
  return shell;
}
