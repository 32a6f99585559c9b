// The steps of the two login roads: the local tool's serve state, or an
// address with a user name and password. Each says in a sentence what failed.

import { commands } from '@/bindings/commands';
import type { ServeState, TirnConfig } from '@/bindings/records';
import type { ConfigPatch } from '@/bindings/settings';
import type { ThemeMode } from '@/bindings/theme';
import { errorMessage } from './errors';
import { dataUrlFromServe, NO_PROFILE_TEXT, NO_SERVE_TEXT, type LoginRequest } from './login';

/** What a login writes to the settings besides its own fields. */
export interface LoginRecordContext {
  now: () => Date;
  userAgent: () => string;
  /** The theme chosen, null when it follows the system. */
  theme: () => ThemeMode | null;
}

export type LocalServe = ServeState & { profile: string };

/** The local tool's serve state, or the sentence that says why it cannot be used. */
export async function readLocalServe(): Promise<{ serve: LocalServe } | { error: string }> {
  let serve: ServeState | null;
  try {
    const read = await commands.loadServeState();
    if (read.status === 'error') return { error: `读取本机 serve 状态失败：${errorMessage(read.error)}` };
    serve = read.data;
  } catch (error) {
    return { error: `读取本机 serve 状态失败：${errorMessage(error)}` };
  }
  if (!serve) return { error: NO_SERVE_TEXT };
  if (!serve.profile) return { error: NO_PROFILE_TEXT };
  return { serve: { ...serve, profile: serve.profile } };
}

/** Saves the pairing that restores a local login at the next start; the notice when that failed. */
export async function saveLocalPairing(gatewayUrl: string, serve: LocalServe): Promise<string | null> {
  let saved;
  try {
    saved = await commands.saveOnboardPairing(gatewayUrl, serve.token, serve.profile);
  } catch (error) {
    saved = { status: 'error' as const, error: errorMessage(error) };
  }
  return saved.status === 'error' ? `自动登录持久化失败：${errorMessage(saved.error)}` : null;
}

/** The settings of a local login: its token stays in the pairing, not in the vault. */
export function localLoginSettings(gatewayUrl: string, serve: LocalServe, context: LoginRecordContext) {
  return (current: TirnConfig): ConfigPatch => ({
    gatewayUrl,
    deviceName: current.deviceName || context.userAgent(),
    displayName: current.displayName || '',
    hasAuthToken: false,
    theme: context.theme(),
    dataServiceUrl: dataUrlFromServe(serve),
    lastConnectedAt: context.now().toISOString(),
    profile: undefined,
  });
}

export function remoteLoginSettings(request: LoginRequest, dataUrl: string | null, context: LoginRecordContext) {
  return (current: TirnConfig): ConfigPatch => ({
    gatewayUrl: request.url,
    deviceName: context.userAgent(),
    displayName: request.username,
    hasAuthToken: true,
    lastConnectedAt: context.now().toISOString(),
    theme: context.theme(),
    dataServiceUrl: dataUrl ?? current.dataServiceUrl,
    profile: request.profile,
  });
}
