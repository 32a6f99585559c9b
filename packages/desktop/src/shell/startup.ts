// Restoring the last connection at start-up: a stored local pairing first,
// else a saved gated session, with a few retries while the gateway is down
// and a hint under the login screen when the connection cannot be made.

import { commands } from '@/bindings/commands';
import type { OnboardPairing } from '@/bindings/records';
import { currentServeToken, gatewayUrlFromServe, sameAddress } from '@/bindings/serveState';
import type { ShellChat } from './chatPort';
import { errorMessage, sleep as realSleep } from './errors';

export const SPLASH_LIMIT_MS = 300;
export const SPLASH_FADE_MS = 180;
export const RESTORE_RETRY_DELAYS_MS = [800, 2000, 4000] as const;

export const NOT_REACHABLE_TEXT =
  '无法连接 ostrel serve。请在 CLI 运行：tirn serve start（启动后重开本应用自动重连）。';

/** The pairing names another address than the serve that runs on this machine now. */
export function stalePairingText(serveUrl: string): string {
  return `本机保存的配对已过期：tirn serve 现在运行在 ${serveUrl}，与配对记录的地址不同。请在下方点“连接本地”重新连接（会更新配对）。`;
}

export interface ProbeSnapshot {
  reachable: boolean;
  authRequired: boolean;
}

export class RestoreConnectError extends Error {
  override readonly name = 'RestoreConnectError';
  constructor(
    override readonly cause: unknown,
    readonly probe: ProbeSnapshot | null,
  ) {
    super(errorMessage(cause));
  }
}

/** How a failed connection is explained: the gateway's expected mode and what to say. */
export interface HintSet {
  expectAuthRequired: boolean;
  mismatch: string;
  /** Said when the gateway is up in the expected mode; otherwise the earlier text stays. */
  sameMode?: string;
}

export const HINTS = {
  storedPairing: {
    expectAuthRequired: false,
    mismatch:
      '本机 pairing 凭证已失效：serve 已切换到局域网模式（密码认证）。请使用 onboard 生成的账号密码登录（见状态目录下的 remote_credentials.json），或在 CLI 运行 tirn serve uninstall && tirn serve start 切回本机模式。',
  },
  savedGated: {
    expectAuthRequired: true,
    mismatch:
      '已保存的密码凭证连接失败：serve 当前为本机模式（loopback），无需密码凭证。若要复用已保存的密码凭证（状态目录下的 remote_credentials.json），请在 CLI 运行 `tirn serve start --lan` 切换到局域网模式后重试。',
  },
  localLogin: {
    expectAuthRequired: false,
    mismatch:
      '本机 serve 已切换到局域网模式（密码认证），Local 模式不可用。请改用 Remote 模式登录，或在 CLI 运行 `tirn serve start` 切回本机模式。',
    sameMode: '受管 token 连接失败：serve 可能已重装轮换 token。请运行 `tirn serve start`（自动同步 token）后重试。',
  },
} satisfies Record<string, HintSet>;

export interface ConnectRetry {
  /** The attempt that failed, from 1. */
  attempt: number;
  attempts: number;
  /** When the next attempt starts. */
  delayMs: number;
}

export interface StartupDeps {
  chat: Pick<ShellChat, 'connect'>;
  sleep?: (ms: number) => Promise<void>;
  /** Told before each wait between attempts, so the user sees the start-up is still trying. */
  onRetry?: (retry: ConnectRetry) => void;
}

/** What the start-up screen says while it waits for the next attempt. */
export function retryText(retry: ConnectRetry): string {
  return `正在连接 ostrel serve：第 ${retry.attempt} 次未连上，${Math.ceil(retry.delayMs / 1000)} 秒后再试（共 ${retry.attempts} 次）`;
}

/** The gateway's mode as a probe sees it; null when the probe command itself failed. */
export async function probeGatewaySafely(gatewayUrl: string): Promise<ProbeSnapshot | null> {
  try {
    const r = await commands.probeGateway(gatewayUrl);
    if (r.status !== 'ok') return null;
    return { reachable: r.data.reachable, authRequired: r.data.authRequired };
  } catch {
    return null;
  }
}

export async function loadPairing(): Promise<OnboardPairing | null> {
  try {
    const r = await commands.loadOnboardPairing();
    if (r.status !== 'ok' || !r.data) return null;
    return { gatewayUrl: r.data.gatewayUrl, sessionToken: r.data.sessionToken, profile: r.data.profile || 'default' };
  } catch {
    return null;
  }
}

export interface ConnectRequest {
  gatewayUrl: string;
  token: string;
  mode?: 'gated';
  profile?: string | null;
}

/**
 * Up to four attempts while the gateway cannot be reached; a reachable
 * gateway that refuses the connection is not retried.
 */
export async function connectWithRetry(request: ConnectRequest, deps: StartupDeps): Promise<void> {
  const wait = deps.sleep ?? realSleep;
  const options = request.mode ? { mode: request.mode, profile: request.profile } : { profile: request.profile };
  let lastProbe: ProbeSnapshot | null = null;
  for (let attempt = 0; ; attempt++) {
    try {
      await deps.chat.connect(request.gatewayUrl, request.token, options);
      return;
    } catch (error) {
      if (attempt >= RESTORE_RETRY_DELAYS_MS.length) throw new RestoreConnectError(error, lastProbe);
      const probe = await probeGatewaySafely(request.gatewayUrl);
      if (probe?.reachable) throw new RestoreConnectError(error, probe);
      lastProbe = probe;
      const delayMs = RESTORE_RETRY_DELAYS_MS[attempt]!;
      deps.onRetry?.({ attempt: attempt + 1, attempts: RESTORE_RETRY_DELAYS_MS.length + 1, delayMs });
      await wait(delayMs);
    }
  }
}

export function probeOf(error: unknown): ProbeSnapshot | null {
  return error instanceof RestoreConnectError ? error.probe : null;
}

/** Sets the explanation through `setError`; never rejects. */
export async function explainConnectFailure(
  gatewayUrl: string,
  hints: HintSet,
  probe: ProbeSnapshot | null,
  setError: (text: string) => void,
): Promise<void> {
  try {
    const p = probe ?? (await probeGatewaySafely(gatewayUrl));
    if (!p) return;
    if (!p.reachable) setError(NOT_REACHABLE_TEXT);
    else if (p.authRequired !== hints.expectAuthRequired) setError(hints.mismatch);
    else if (hints.sameMode) setError(hints.sameMode);
  } catch {
    // An explanation is a courtesy; start-up goes on without it.
  }
}

export interface RestoreDeps extends StartupDeps {
  initTheme: (saved?: string | null) => void;
  getToken: () => Promise<string | null>;
  setError: (text: string) => void;
  /** Told when a saved login is found and its connection is about to be tried. */
  onSavedLogin?: () => void;
}

/** Resolves true when a connection was restored; never rejects. */
async function updatePairingToken(pairing: OnboardPairing, token: string): Promise<void> {
  try {
    const saved = await commands.saveOnboardPairing(pairing.gatewayUrl, token, pairing.profile);
    if (saved.status === 'error') console.error('pairing token update failed:', saved.error);
  } catch (error) {
    console.error('pairing token update failed:', error);
  }
}

/** The gateway of this machine's serve when it answers at another address than the pairing's; else null. */
async function liveServeElsewhere(pairing: OnboardPairing): Promise<string | null> {
  try {
    const read = await commands.loadServeState();
    if (read.status !== 'ok' || !read.data) return null;
    const serveUrl = gatewayUrlFromServe(read.data);
    if (sameAddress(serveUrl, pairing.gatewayUrl)) return null;
    return (await probeGatewaySafely(serveUrl))?.reachable ? serveUrl : null;
  } catch {
    return null;
  }
}

export async function restoreSession(deps: RestoreDeps): Promise<boolean> {
  try {
    let config = null;
    try {
      const read = await commands.loadConfig();
      if (read.status === 'ok') config = read.data;
    } catch {
      // An unreadable settings record only skips the gated restore.
    }
    if (config) deps.initTheme(config.theme ?? undefined);

    const pairing = await loadPairing();
    if (pairing) {
      // Retrying an address the serve left would only delay saying so.
      const moved = await liveServeElsewhere(pairing);
      if (moved) {
        console.error('onboard pairing is out of date: the serve runs at', moved);
        deps.setError(stalePairingText(moved));
        return false;
      }
      deps.onSavedLogin?.();
      // The tool may have restarted with a new token since the pairing was stored.
      const token = (await currentServeToken(pairing.gatewayUrl)) ?? pairing.sessionToken;
      try {
        await connectWithRetry({ gatewayUrl: pairing.gatewayUrl, token, profile: pairing.profile }, deps);
        if (token !== pairing.sessionToken) void updatePairingToken(pairing, token);
        return true;
      } catch (error) {
        console.error('onboard pairing connect failed:', error);
        await explainConnectFailure(pairing.gatewayUrl, HINTS.storedPairing, probeOf(error), deps.setError);
        return false;
      }
    }

    if (config && config.hasAuthToken && config.gatewayUrl !== '') {
      const token = await deps.getToken();
      if (!token) return false;
      deps.onSavedLogin?.();
      try {
        await connectWithRetry(
          { gatewayUrl: config.gatewayUrl, token, mode: 'gated', profile: config.profile ?? null },
          deps,
        );
        return true;
      } catch (error) {
        console.error('saved gated session connect failed:', error);
        await explainConnectFailure(config.gatewayUrl, HINTS.savedGated, probeOf(error), deps.setError);
        return false;
      }
    }
  } catch (error) {
    console.error('session restore failed:', error);
  }
  return false;
}

/** Fades the host document's splash out; a second call finds nothing or a fading element. */
export function removeSplash(doc: Document = document): void {
  const splash = doc.getElementById('startup-splash');
  if (!splash) return;
  splash.classList.add('is-done');
  setTimeout(() => splash.remove(), SPLASH_FADE_MS);
}
