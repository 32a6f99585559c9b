// Sign-out's clearing steps. None stops the rest: every failed step is
// logged, the next one runs, and what could not be cleared is named.

import { commands } from '@/bindings/commands';
import { updateConfig } from '@/bindings/settings';
import { forgetDataRelogin } from '@/data/dataService';
import { resetInFlightRegistry } from '@/data/inFlight';
import { forgetLastDataRequest } from '@/data/lastRequest';
import { resetRevisionBaseline } from '@/data/revisionSignal';
import { useSelectionBasket } from '@/shared/selectionBasket';
import type { AppShellVault } from './appShell';
import type { ShellChat } from './chatPort';

/** What sign-out could leave behind on this machine, as the user reads it. */
export const SIGN_OUT_LEFTOVERS = {
  pairing: '本机自动登录配对',
  auth_token: '网关登录令牌',
  data_service_token: '数据服务令牌',
  data_service_credentials: '数据服务账号凭据',
  config: '设置中的登录标记',
} as const;
export type SignOutLeftover = keyof typeof SIGN_OUT_LEFTOVERS;

export function signOutNoticeText(left: readonly SignOutLeftover[]): string {
  if (left.length === 0) return '';
  const items = left.map((item) => SIGN_OUT_LEFTOVERS[item]).join('、');
  return `退出登录时未能清除：${items}。它们仍留在本机，可重新登录后再退出一次。`;
}

/** Runs one clearing step; false when it failed. */
async function cleared(what: string, step: () => Promise<{ status: string; error?: unknown } | void>): Promise<boolean> {
  try {
    const result = await step();
    if (result && result.status === 'error') {
      console.error(`${what} failed:`, result.error);
      return false;
    }
    return true;
  } catch (error) {
    console.error(`${what} failed:`, error);
    return false;
  }
}

/** Clears what this machine keeps of the login; returns what stayed. */
export async function clearStoredLogin(vault: AppShellVault): Promise<SignOutLeftover[]> {
  const steps: [SignOutLeftover, string, () => Promise<{ status: string; error?: unknown } | void>][] = [
    ['pairing', 'clear onboard pairing', () => commands.clearOnboardPairing()],
    ['auth_token', 'vault clear auth_token', vault.clearToken],
    ['data_service_token', 'vault clear data_service_token', vault.clearDataToken],
    ['data_service_credentials', 'vault clear data_service_credentials', vault.clearDataCredentials],
    ['config', 'config credential reset', () => updateConfig({ hasAuthToken: false, profile: undefined })],
  ];
  const left: SignOutLeftover[] = [];
  for (const [key, what, step] of steps) {
    if (!(await cleared(what, step))) left.push(key);
  }
  return left;
}

/** Removes the data-service token and credentials, which a login without them must not use (best effort). */
export async function forgetDataLogin(vault: Pick<AppShellVault, 'clearDataToken' | 'clearDataCredentials'>): Promise<void> {
  await cleared('vault clear data_service_token', vault.clearDataToken);
  await cleared('vault clear data_service_credentials', vault.clearDataCredentials);
  forgetDataRelogin();
}

function logged(what: string, step: () => void): void {
  try {
    step();
  } catch (error) {
    console.error(`${what} failed:`, error);
  }
}

/**
 * Forgets the page's own memory of the login: requests under way, the
 * revision seen, the conversation, and the selection basket (on a shared
 * machine the next person must not inherit the previous one's picks).
 */
export function forgetPageLogin(chat: ShellChat): void {
  logged('clear in-flight registry', resetInFlightRegistry);
  logged('forget data-service re-login', forgetDataRelogin);
  logged('empty selection basket', () => useSelectionBasket().clear());
  logged('reset revision baseline', resetRevisionBaseline);
  logged('forget last data request', forgetLastDataRequest);
  logged('chat disconnect', () => chat.disconnect());
}
