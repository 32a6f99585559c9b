// The page's one client of the data service: base address from the
// settings, bearer token from the vault, retries of network failures, one
// shared re-login when the token is refused, and `DataViewError` for every
// failure. A login the service refuses is said (the login-expiry state) until
// a request succeeds again; every later refusal tries a new login.

import { CloudOff, FileQuestionMark, ShieldAlert, WifiOff, Wrench, CircleAlert } from 'lucide-vue-next';
import type { FunctionalComponent } from 'vue';
import { commands, type DataCommandResult } from '@/bindings/commands';
import { loginEpoch } from '@/bindings/loginEpoch';
import { useLoginExpiry } from '@/bindings/loginExpiry';
import type { DataServiceError, DataViewType, EmbedPayload } from '@/bindings/records';
import { readDataToken, useVaultAuth } from '@/bindings/vaultAuth';
import { noteDataRequest } from './lastRequest';
import { restartRevisionBridge } from './revisionBridge';

const TAG = '[useDataService]';
export const DEFAULT_DATA_SERVICE_URL = 'http://127.0.0.1:9719';
export const RETRY_DELAYS_MS = [400, 1200, 3600] as const;

export type DataViewErrorKind = 'unreachable' | 'auth' | 'upstream' | 'not-found';

export interface DataProblem {
  error_code: string;
  error_source: string;
  field_key?: string;
  lead_id?: string;
  step?: number;
}

export class DataViewError extends Error {
  override readonly name = 'DataViewError';
  constructor(
    readonly kind: DataViewErrorKind,
    readonly retryable: boolean,
    readonly detail: string,
    readonly problem: DataProblem | null = null,
  ) {
    super(`[${kind}] ${detail}`);
  }
}

export function toDataViewError(value: unknown): DataViewError {
  if (value instanceof DataViewError) return value;
  const detail = value instanceof Error ? value.message : typeof value === 'string' ? value : String(value);
  return new DataViewError('upstream', true, detail);
}

const KIND_MAP: Record<string, { kind: DataViewErrorKind; retryable: boolean }> = {
  network: { kind: 'unreachable', retryable: true },
  unauthorized: { kind: 'auth', retryable: false },
  upstream: { kind: 'upstream', retryable: true },
  not_found: { kind: 'not-found', retryable: false },
  http_error: { kind: 'upstream', retryable: false },
  invalid_input: { kind: 'not-found', retryable: false },
};

export interface DataErrorText {
  title: string;
  detail: string;
  icon: FunctionalComponent;
  retry: boolean;
}

export type DataErrorCode = DataViewErrorKind | 'output-unparseable' | 'unknown';

export const dataErrorTexts: Record<DataErrorCode, DataErrorText> = {
  unreachable: { title: '数据服务不可达', detail: '无法连接数据处理服务，请检查网络后重试', icon: WifiOff, retry: true },
  auth: { title: '数据服务认证失败', detail: '登录状态已失效，请重新登录后重试', icon: ShieldAlert, retry: false },
  upstream: { title: '数据服务不可达', detail: '数据处理服务暂时不可用，请稍后重试', icon: CloudOff, retry: true },
  'not-found': {
    title: '接口不可用',
    detail: '主控机上的 tirn 服务版本过旧（缺少账户接口）：请在那台机器上重启或升级 tirn 服务后重试',
    icon: FileQuestionMark,
    retry: false,
  },
  'output-unparseable': { title: '数据解析失败', detail: '返回数据格式异常，命令行与应用版本可能不匹配', icon: Wrench, retry: true },
  unknown: { title: '查询失败', detail: '发生未知错误，请稍后重试', icon: CircleAlert, retry: true },
};

export interface RequestGeneration {
  begin(): number;
  isCurrent(generation: number): boolean;
}

export function createRequestGeneration(): RequestGeneration {
  let current = 0;
  return {
    begin: () => ++current,
    isCurrent: (generation) => generation === current,
  };
}

/**
 * The configured address, the local service's when none is set. Settings that
 * cannot be read count as none, unless `strict`: then the call fails, for a
 * caller that shows the address and must not show a guess as if it were read.
 */
export async function resolveDataServiceUrl(strict = false): Promise<string> {
  try {
    const read = await commands.loadConfig();
    if (read.status === 'ok' && read.data.dataServiceUrl) return read.data.dataServiceUrl;
    if (strict && read.status === 'error') throw new Error(typeof read.error === 'string' ? read.error : JSON.stringify(read.error));
  } catch (error) {
    // an unreachable settings store falls back to the local service
    if (strict) throw error;
  }
  return DEFAULT_DATA_SERVICE_URL;
}

function isServiceError(value: unknown): value is DataServiceError {
  return typeof value === 'object' && value !== null && typeof (value as { kind?: unknown }).kind === 'string';
}

function problemOf(error: DataServiceError): DataProblem | null {
  if (!error.error_code || !error.error_source) return null;
  const problem: DataProblem = { error_code: error.error_code, error_source: error.error_source };
  if (error.field_key) problem.field_key = error.field_key;
  if (error.lead_id) problem.lead_id = error.lead_id;
  if (error.step !== null && error.step !== undefined) problem.step = error.step;
  return problem;
}

export function mapDataServiceFailure(error: DataServiceError | string): DataViewError {
  if (!isServiceError(error)) {
    console.warn(TAG, 'unknown DataServiceError kind "(none)"，按不可重试的 upstream 处理', error);
    return new DataViewError('upstream', false, '');
  }
  const mapped = KIND_MAP[error.kind];
  if (!mapped) console.warn(TAG, `unknown DataServiceError kind "${error.kind}"，按不可重试的 upstream 处理`);
  if (error.kind === 'invalid_input') console.error(`${TAG} invalid_input（调用方 bug）: ${error.detail}`);
  const { kind, retryable } = mapped ?? { kind: 'upstream' as const, retryable: false };
  return new DataViewError(kind, retryable, typeof error.detail === 'string' ? error.detail : '', problemOf(error));
}

/**
 * Transport texts of failures that happen before a request leaves this
 * machine (name lookup, refused or failed connection, TLS set-up, a request
 * that could not be built). Anything else, a time-out above all, may have
 * reached the service.
 */
const UNSENT_FAILURE = new RegExp(
  [
    "could(?:n'?t| not) resolve",
    "could(?:n'?t| not) connect",
    'connection refused',
    'no route to host',
    'network is unreachable',
    'ssl connect error',
    'unsupported protocol',
    'bad/illegal format',
    'cannot be sent',
  ].join('|'),
  'i',
);

export function failedBeforeSending(error: DataServiceError | string): boolean {
  return isServiceError(error) && error.kind === 'network' && UNSENT_FAILURE.test(error.detail);
}

/** The page-side form of `failedBeforeSending`: a mapped failure that surely never reached the service. */
export function neverSent(error: DataViewError): boolean {
  return error.kind === 'unreachable' && UNSENT_FAILURE.test(error.detail);
}

type Send<T> = (baseUrl: string, token: string | null) => Promise<DataCommandResult<T>>;
type RetryPolicy = (error: DataServiceError | string) => boolean;

const retryReads: RetryPolicy = (error) => isServiceError(error) && error.kind === 'network';
/** A write is sent again only when it surely never reached the service: it may cost credits or start a task. */
const retryWrites: RetryPolicy = failedBeforeSending;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function attemptLoop<T>(send: Send<T>, baseUrl: string, token: string | null, retry: RetryPolicy, sent?: () => void) {
  for (let attempt = 0; ; attempt++) {
    const pending = send(baseUrl, token);
    if (attempt === 0) sent?.();
    const result = await pending;
    if (result.status === 'ok') return result;
    const delay = RETRY_DELAYS_MS[attempt];
    if (delay === undefined || !retry(result.error)) return result;
    await sleep(delay);
  }
}

/** The re-login under way, and the login it belongs to. */
let relogin: { epoch: number; token: Promise<string | null> } | null = null;

function loginExpired(): void {
  useLoginExpiry().expire('data');
}

/** Sign-out: a re-login still under way belongs to the login that ended and is joined by nobody. */
export function forgetDataRelogin(): void {
  relogin = null;
}

/**
 * A refused login ("login failed: …", the service answered) while the service
 * reports itself healthy is the login's own refusal, not an outage: the same
 * test the first login makes before it stops retrying.
 */
async function refusedForGood(baseUrl: string, failure: string): Promise<boolean> {
  if (!failure.startsWith('login failed: ')) return false;
  try {
    const probe = await commands.probeDataService(baseUrl);
    return probe.status === 'ok' && probe.data.healthy;
  } catch {
    return false;
  }
}

/**
 * One login shared by every request refused at the same time. Forgotten once
 * settled, so that a later refusal starts a new one; one that settles after a
 * sign-out or another login writes nothing.
 */
export function reloginDataService(baseUrl: string): Promise<string | null> {
  const epoch = loginEpoch.current();
  if (relogin?.epoch !== epoch) {
    const holds = () => loginEpoch.holds(epoch);
    const token: Promise<string | null> = (async () => {
      const vaultAuth = useVaultAuth();
      let credentials;
      try {
        credentials = await vaultAuth.getDataCredentials();
      } catch (error) {
        console.warn(TAG, 're-login: 读取凭证失败:', error);
        return null;
      }
      if (!credentials) return null;
      let login;
      try {
        login = await commands.loginDataService(baseUrl, credentials.username, credentials.password);
      } catch (error) {
        console.warn(TAG, 're-login: login 调用异常:', error);
        return null;
      }
      if (login.status === 'error') {
        const failure = typeof login.error === 'string' ? login.error : String(login.error);
        if ((await refusedForGood(baseUrl, failure)) && holds()) {
          console.warn(TAG, 're-login 被拒绝，登录已失效:', failure);
          loginExpired();
        } else {
          console.warn(TAG, 're-login 失败:', failure);
        }
        return null;
      }
      if (!login.data.token || !holds()) return null;
      const fresh = login.data.token;
      try {
        await vaultAuth.setDataToken(fresh);
      } catch (error) {
        // The refused request still goes out with the new token; only keeping it failed.
        console.warn(TAG, 're-login: 新 token 写入 vault 失败:', error);
      }
      if (!holds()) return null;
      // The bridge still holds the refused token; give it the new one.
      void restartRevisionBridge(fresh);
      return fresh;
    })().finally(() => {
      if (relogin?.token === token) relogin = null;
    });
    relogin = { epoch, token };
  }
  return relogin.token;
}

export interface DataRequestOptions {
  /** Absent: the vault's token; a non-empty text: that token; empty or null: none. */
  token?: string | null;
  /**
   * Called once, just after the request itself has left (the settings and
   * token reads are answered by then), before its answer: what a caller
   * shows meanwhile can then render without holding the request back.
   */
  sent?: () => void;
}

async function tokenFor(options: DataRequestOptions): Promise<string | null> {
  if (options.token === undefined) return readDataToken('useDataService');
  return options.token ? options.token : null;
}

/** The service's refusal of the token (401 or 403), else null. */
function refusal<T>(result: DataCommandResult<T>): DataServiceError | null {
  return result.status === 'error' && isServiceError(result.error) && result.error.kind === 'unauthorized' ? result.error : null;
}

async function request<T>(send: Send<T>, options: DataRequestOptions, retry: RetryPolicy): Promise<T> {
  // Both reads go to the backend at once: one round trip before the request leaves instead of two.
  const [baseUrl, token] = await Promise.all([resolveDataServiceUrl(), tokenFor(options)]);
  let result = await attemptLoop(send, baseUrl, token, retry, options.sent);
  if (refusal(result)) {
    const fresh = await reloginDataService(baseUrl);
    // A refused request was not carried out, so sending it again is safe for writes too.
    if (fresh) {
      result = await attemptLoop(send, baseUrl, fresh, retry);
      // Even the token just issued is refused: logging in again by itself cannot help.
      if (refusal(result)) loginExpired();
    }
  }
  if (result.status === 'error') throw noted(mapDataServiceFailure(result.error));
  noteDataRequest(null);
  // The service took a request with a token: a refused login it reported no longer holds.
  if (token !== null && useLoginExpiry().isExpired('data')) useLoginExpiry().clear('data');
  return result.data;
}

function noted(error: DataViewError): DataViewError {
  noteDataRequest(error);
  return error;
}

function parseBody(text: unknown): unknown {
  try {
    if (typeof text !== 'string') throw new Error('body is not text');
    return JSON.parse(text);
  } catch (error) {
    throw new DataViewError('upstream', true, `data service 响应非 JSON: ${error instanceof Error ? error.message : String(error)}`);
  }
}

export interface FetchViewOptions extends DataRequestOptions {
  taskId?: string | null;
  query?: string | null;
}

const client = {
  fetchView(viewType: DataViewType, options: FetchViewOptions = {}): Promise<EmbedPayload> {
    return request(
      (url, token) => commands.fetchDataView(url, viewType, options.taskId ?? null, options.query ?? null, token),
      options,
      retryReads,
    );
  },
  async getData(path: string, options: DataRequestOptions = {}): Promise<unknown> {
    return parseBody(await request((url, token) => commands.getDataServiceRaw(url, path, token), options, retryReads));
  },
  async postData(path: string, body: unknown, options: DataRequestOptions = {}): Promise<unknown> {
    return parseBody(
      await request((url, token) => commands.postDataService(url, path, body, token), options, retryWrites),
    );
  },
  async patchData(path: string, body: unknown, options: DataRequestOptions = {}): Promise<unknown> {
    return parseBody(
      await request((url, token) => commands.patchDataService(url, path, body, token), options, retryWrites),
    );
  },
  async putData(path: string, body: unknown, options: DataRequestOptions = {}): Promise<unknown> {
    return parseBody(await request((url, token) => commands.putDataService(url, path, body, token), options, retryWrites));
  },
};

export type DataServiceClient = typeof client;

export function useDataService(): DataServiceClient {
  return client;
}
