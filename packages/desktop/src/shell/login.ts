// The login screen's rules and the two login roads: addresses derived from
// the local serve state, the remote form's checks, and the dual login that
// signs in to the gateway and the data service at the same time.

import { resolveDataServiceUrl } from '@/data/dataService';
import { restartRevisionBridge } from '@/data/revisionBridge';
import { commands } from '@/bindings/commands';
import { errorMessage, sleep as realSleep } from './errors';
import type { DataCredentials } from '@/bindings/vaultAuth';

export const DERIVED_DATA_PORT = 9719;
/** The profile that onboarding sets up, taken when the Profile field is left empty. */
export const DEFAULT_PROFILE = 'tirn-agent';
export const DATA_LOGIN_RETRY_DELAYS_MS = [800, 2000, 4000] as const;

export const FILL_ALL_TEXT = '请填完所有必填字段（数据服务地址可选）';
export const NO_PROFILE_TEXT = '未找到专用 profile（状态目录下的 active_profile 缺失）——请先运行 tirn onboard';
export const NO_SERVE_TEXT = '未检测到本机 tirn serve——请先运行 `tirn serve start`';
/** The data address guessed from the gateway's does not answer: said at once, with where to give the right one. */
export function guessedDataUnreachableText(url: string): string {
  return `按 Gateway 地址推导的数据服务地址 ${url} 连接不上，工作台数据暂不可用（聊天不受影响）。如数据服务在其他地址，请退出登录，在登录页的“数据服务地址（可选）”中填写后重新连接。`;
}
export const DATA_UNREACHABLE_TEXT =
  '数据服务不可达，工作台数据暂不可用（聊天不受影响）。请确认 CLI 侧 tirn serve 已启动（tirn serve start 会同时拉起数据与 ostrel 双侧 daemon）。';

export { dataUrlFromServe, gatewayUrlFromServe } from '@/bindings/serveState';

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

export type LoginField = keyof RemoteForm;

export type RemoteFormCheck = { ok: true; request: LoginRequest } | { ok: false; error: string; field: LoginField };

export const BAD_GATEWAY_ADDRESS_TEXT =
  'Gateway 地址格式不对：请填写以 http:// 或 https:// 开头的地址，例如 http://192.168.1.20:9119';
export const BAD_DATA_ADDRESS_TEXT = '数据服务地址格式不对：请填写以 http:// 或 https:// 开头的地址，或留空自动推导';

export const CREDENTIALS_IN_ADDRESS_TEXT =
  '地址里不能带用户名或密码（例如 http://user:pw@host）：请从地址中删去 “…@” 这部分，账号和密码填在下面的输入框里。';

/** Whether the address carries a user name or password before its host. */
export function hasCredentials(text: string): boolean {
  try {
    const url = new URL(text);
    return url.username !== '' || url.password !== '';
  } catch {
    return false;
  }
}

/** An address the login can send to: http or https with a host. */
export function isServiceAddress(text: string): boolean {
  try {
    const url = new URL(text);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
}

/**
 * The profile an empty Profile field stands for: the one this machine's serve
 * names when the address is that serve's gateway (its port), else the default.
 */
export function fallbackProfile(gatewayInput: string, serve: { ostrelPort: number; profile?: string | null } | null): string {
  if (!serve?.profile) return DEFAULT_PROFILE;
  try {
    const url = new URL(gatewayInput.trim());
    const port = url.port === '' ? (url.protocol === 'https:' ? 443 : 80) : Number(url.port);
    return port === serve.ostrelPort ? serve.profile : DEFAULT_PROFILE;
  } catch {
    return DEFAULT_PROFILE;
  }
}

export function checkRemoteForm(form: RemoteForm, emptyProfile: string = DEFAULT_PROFILE): RemoteFormCheck {
  const url = form.url.trim();
  // Left empty, the field stands for the controller's own profile where it is known, else the default.
  const profile = form.profile.trim() || emptyProfile;
  const username = form.username.trim();
  const empty = (
    [
      ['url', url],
      ['username', username],
      ['password', form.password],
    ] as const
  ).find(([, value]) => value === '');
  if (empty) return { ok: false, error: FILL_ALL_TEXT, field: empty[0] };
  // Checked here, so a mistyped address fails at once instead of after the login's time-outs.
  if (!isServiceAddress(url)) return { ok: false, error: BAD_GATEWAY_ADDRESS_TEXT, field: 'url' };
  if (hasCredentials(url)) return { ok: false, error: CREDENTIALS_IN_ADDRESS_TEXT, field: 'url' };
  const dataUrl = form.dataUrl.trim();
  if (dataUrl && !isServiceAddress(dataUrl)) return { ok: false, error: BAD_DATA_ADDRESS_TEXT, field: 'dataUrl' };
  if (dataUrl && hasCredentials(dataUrl)) return { ok: false, error: CREDENTIALS_IN_ADDRESS_TEXT, field: 'dataUrl' };
  return { ok: true, request: { url, dataUrl: dataUrl || null, profile, username, password: form.password } };
}

export interface GatewayLoginExplanation {
  /** One plain sentence saying what went wrong and what to do. */
  sentence: string;
  /** The field to correct, when one is at fault. */
  field: LoginField | null;
  /** The sentence names the cause; false for the catch-all, where the raw text is the only clue. */
  known: boolean;
}

const UNREACHABLE = '连不上这个 Gateway 地址：请确认地址和端口无误，且部署机上的 tirn serve 正在运行。';
const NOT_A_GATEWAY = '这个地址有服务应答，但它不是 Gateway 的登录接口：请检查地址和端口。';

/** Turns the gateway login's failure text into what the user can act on. */
export function explainGatewayLogin(error: string): GatewayLoginExplanation {
  if (/^failed to fetch providers: HTTP /.test(error) || error.startsWith('providers response not JSON')) {
    return { sentence: NOT_A_GATEWAY, field: 'url', known: true };
  }
  if (error.startsWith('failed to fetch providers:') || error.startsWith('login request failed:')) {
    return { sentence: UNREACHABLE, field: 'url', known: true };
  }
  switch (error) {
    case 'invalid credentials':
      return { sentence: '用户名或密码不对：请核对后重新输入密码。', field: 'password', known: true };
    case 'too many login attempts, try later':
      return { sentence: '登录尝试次数过多：请稍等几分钟再试。', field: null, known: true };
    case 'unknown provider':
    case 'no password provider configured on gateway':
      return { sentence: '这个 Gateway 没有开启密码登录：请联系部署 tirn serve 的管理员。', field: null, known: true };
    case 'gateway provider unreachable':
      return { sentence: 'Gateway 暂时无法核验账号：请稍后再试，或联系管理员。', field: null, known: true };
    case 'login succeeded but no access_token cookie found':
      return { sentence: 'Gateway 接受了登录却没有给出凭证：请确认地址直接指向 Gateway。', field: 'url', known: true };
    default:
      return { sentence: '登录 Gateway 失败：请检查地址与账号后重试。', field: null, known: false };
  }
}

/** The guessed data address did not answer its health probe: no login was tried there. */
export class GuessedDataUnreachable extends Error {
  override readonly name = 'GuessedDataUnreachable';
  constructor(readonly url: string) {
    super(`data service at ${url} unreachable`);
  }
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
  /** The data address was guessed from the gateway's, not typed: probed before the login is tried. */
  dataUrlGuessed?: boolean;
  /** Whether this attempt is still the current one; an attempt that is over writes nothing. */
  current?: () => boolean;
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
  // A guess that does not answer is said at once rather than after the retries.
  if (deps.dataUrlGuessed && !(await dataHealthy(url))) throw new GuessedDataUnreachable(url);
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
  const current = deps.current ?? (() => true);
  if (!current()) return;
  if (token) {
    await deps.setDataToken(token);
    if (!current()) return;
    await deps.setDataCredentials({ username, password });
  }
  if (current()) await restartRevisionBridge();
}

/** Both logins at once; never rejects. Resolves once both sides have settled. */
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
  })().then(
    () => null,
    (error: unknown) => error,
  );
  const ostrel = await gatewaySide(gatewayUrl, username, password);
  // The attempt is over only once its data side is: until then it may still write.
  const dataOutcome = await data;
  if (!ostrel.ok) {
    // The gateway's answer decides, and the data side (most often failing for
    // the same reason) adds no warning of its own.
    if (dataOutcome !== null && !(dataOutcome instanceof DataLoginError) && !(dataOutcome instanceof GuessedDataUnreachable)) console.error('data-service login side failed:', dataOutcome);
    return { ostrel, dataNotice: null };
  }
  if (dataOutcome === null) return { ostrel, dataNotice: null };
  if (dataOutcome instanceof GuessedDataUnreachable) return { ostrel, dataNotice: guessedDataUnreachableText(dataOutcome.url) };
  if (dataOutcome instanceof DataLoginError && (await dataHealthy(dataOutcome.url))) {
    return { ostrel, dataNotice: `数据服务登录失败：${dataOutcome.message}` };
  }
  if (!(dataOutcome instanceof DataLoginError)) console.error('data-service login side failed:', dataOutcome);
  return { ostrel, dataNotice: DATA_UNREACHABLE_TEXT };
}
