// The login screen's rules and the two login roads: addresses derived from
// the local serve state, the remote form's checks, and the dual login that
// signs in to the gateway and the data service at the same time.

import { resolveDataServiceUrl } from '@/data/dataService';
import { restartRevisionBridge } from '@/data/revisionBridge';
import { commands } from '@/bindings/commands';
import { errorMessage, sleep as realSleep } from './errors';
import type { ServeState } from '@/bindings/records';
import type { DataCredentials } from '@/bindings/vaultAuth';

export const DERIVED_DATA_PORT = 9719;
export const DATA_LOGIN_RETRY_DELAYS_MS = [800, 2000, 4000] as const;

export const FILL_ALL_TEXT = '请填完所有必填字段（数据服务地址可选）';
export const NO_PROFILE_TEXT = '未找到专用 profile（状态目录下的 active_profile 缺失）——请先运行 tirn onboard';
export const NO_SERVE_TEXT = '未检测到本机 tirn serve——请先运行 `tirn serve start`';
export const DATA_UNREACHABLE_TEXT =
  '数据服务不可达，工作台数据暂不可用（聊天不受影响）。请确认 CLI 侧 tirn serve 已启动（tirn serve start 会同时拉起数据与 ostrel 双侧 daemon）。';

export function gatewayUrlFromServe(serve: ServeState): string {
  const host = serve.bindHost === '0.0.0.0' ? '127.0.0.1' : serve.bindHost;
  // An IPv6 literal needs brackets in an address.
  const shown = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  return `http://${shown}:${serve.ostrelPort}`;
}

export function dataUrlFromServe(serve: ServeState): string {
  return `http://127.0.0.1:${serve.dataPort}`;
}

const WITH_PORT = /^(https?:\/\/[^/:]+):\d+\/?$/;
const WITHOUT_PORT = /^(https?:\/\/[^/:]+)\/?$/;

/** What the empty data-service field stands for, from the gateway address as typed. */
export function dataFieldPlaceholder(gatewayInput: string): string {
  const url = gatewayInput.trim();
  const withPort = WITH_PORT.exec(url);
  if (withPort) return `${withPort[1]}:${DERIVED_DATA_PORT}`;
  const withoutPort = WITHOUT_PORT.exec(url);
  if (withoutPort) return `${withoutPort[1]}:${DERIVED_DATA_PORT}`;
  return `自动推导 <gateway主机>:${DERIVED_DATA_PORT}`;
}

/** The gateway address with the data service's port; null when it does not parse. */
export function deriveDataUrl(gatewayUrl: string): string | null {
  try {
    const url = new URL(gatewayUrl);
    url.port = String(DERIVED_DATA_PORT);
    return url.toString().replace(/\/$/, '');
  } catch {
    return null;
  }
}

export interface RemoteForm {
  url: string;
  dataUrl: string;
  profile: string;
  username: string;
  password: string;
}

export interface LoginRequest {
  url: string;
  dataUrl: string | null;
  profile: string;
  username: string;
  /** As typed: a password is never trimmed. */
  password: string;
}

export type RemoteFormCheck = { ok: true; request: LoginRequest } | { ok: false; error: string };

export function checkRemoteForm(form: RemoteForm): RemoteFormCheck {
  const url = form.url.trim();
  const profile = form.profile.trim();
  const username = form.username.trim();
  if (!url || !profile || !username || form.password === '') return { ok: false, error: FILL_ALL_TEXT };
  const dataUrl = form.dataUrl.trim();
  return { ok: true, request: { url, dataUrl: dataUrl || null, profile, username, password: form.password } };
}

export class DataLoginError extends Error {
  override readonly name = 'DataLoginError';
  constructor(
    message: string,
    readonly url: string,
  ) {
    super(message);
  }
}

export interface DualLoginResult {
  ostrel: { ok: true; token: string } | { ok: false; error: string };
  dataNotice: string | null;
}

export interface DualLoginDeps {
  setDataToken: (token: string) => Promise<void>;
  setDataCredentials: (credentials: DataCredentials) => Promise<void>;
  sleep?: (ms: number) => Promise<void>;
}

async function gatewaySide(gatewayUrl: string, username: string, password: string): Promise<DualLoginResult['ostrel']> {
  try {
    const r = await commands.loginPassword(gatewayUrl, username, password);
    return r.status === 'ok' ? { ok: true, token: r.data.token } : { ok: false, error: errorMessage(r.error) };
  } catch (error) {
    return { ok: false, error: errorMessage(error) };
  }
}

async function dataHealthy(url: string): Promise<boolean> {
  try {
    const r = await commands.probeDataService(url);
    return r.status === 'ok' && r.data.healthy;
  } catch {
    return false;
  }
}

async function dataSide(
  url: string,
  username: string,
  password: string,
  deps: DualLoginDeps,
): Promise<void> {
  const wait = deps.sleep ?? realSleep;
  let token: string;
  for (let attempt = 0; ; attempt++) {
    let failure: string;
    try {
      const r = await commands.loginDataService(url, username, password);
      if (r.status === 'ok') {
        token = r.data.token;
        break;
      }
      failure = errorMessage(r.error);
    } catch (error) {
      failure = errorMessage(error);
    }
    if (attempt >= DATA_LOGIN_RETRY_DELAYS_MS.length) throw new DataLoginError(failure, url);
    // A healthy service refused the login itself: asking again would not help.
    if (await dataHealthy(url)) throw new DataLoginError(failure, url);
    await wait(DATA_LOGIN_RETRY_DELAYS_MS[attempt]!);
  }
  if (token) {
    await deps.setDataToken(token);
    await deps.setDataCredentials({ username, password });
  }
  await restartRevisionBridge();
}

/** Both logins at once; resolves when both have settled and never rejects. */
export async function runDualLogin(
  gatewayUrl: string,
  username: string,
  password: string,
  dataUrl: string | null,
  deps: DualLoginDeps,
): Promise<DualLoginResult> {
  const data = (async () => {
    const url = dataUrl ?? (await resolveDataServiceUrl());
    await dataSide(url, username, password, deps);
  })();
  const [ostrel, dataOutcome] = await Promise.all([
    gatewaySide(gatewayUrl, username, password),
    data.then(
      () => null,
      (error: unknown) => error,
    ),
  ]);
  if (dataOutcome === null) return { ostrel, dataNotice: null };
  if (dataOutcome instanceof DataLoginError && (await dataHealthy(dataOutcome.url))) {
    return { ostrel, dataNotice: `数据服务登录失败：${dataOutcome.message}` };
  }
  if (!(dataOutcome instanceof DataLoginError)) console.error('data-service login side failed:', dataOutcome);
  return { ostrel, dataNotice: DATA_UNREACHABLE_TEXT };
}
