// `App`'s page-wide state and its handlers: start-up restore, the two login
// roads and sign-out. Components only render what this holds.

import { readonly, ref } from 'vue';
import { resetInFlightRegistry } from '@/data/inFlight';
import { restartRevisionBridge } from '@/data/revisionBridge';
import { resetRevisionBaseline } from '@/data/revisionSignal';
import type { ShellChat } from './chatPort';
import { commands } from '@/bindings/commands';
import { useLoginExpiry } from '@/bindings/loginExpiry';
import { errorMessage } from './errors';
import {
  dataUrlFromServe,
  deriveDataUrl,
  explainGatewayLogin,
  gatewayUrlFromServe,
  NO_PROFILE_TEXT,
  NO_SERVE_TEXT,
  runDualLogin,
  type LoginField,
  type LoginRequest,
} from './login';
import { updateConfig } from '@/bindings/settings';
import { explainConnectFailure, HINTS, restoreSession, retryText } from './startup';
import type { ThemeMode } from '@/bindings/theme';
import type { DataCredentials } from '@/bindings/vaultAuth';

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

export interface AppShellVault {
  getToken(): Promise<string | null>;
  setToken(token: string): Promise<void>;
  clearToken(): Promise<void>;
  setDataToken(token: string): Promise<void>;
  clearDataToken(): Promise<void>;
  setDataCredentials(credentials: DataCredentials): Promise<void>;
  clearDataCredentials(): Promise<void>;
}

export interface AppShellDeps {
  chat: ShellChat;
  vault: AppShellVault;
  theme: { mode: Readonly<{ value: ThemeMode }>; init(saved?: string | null): void };
  sleep?: (ms: number) => Promise<void>;
  now?: () => Date;
  userAgent?: () => string;
}

export function createAppShell(deps: AppShellDeps) {
  const connected = ref(false);
  const booting = ref(true);
  /** A saved login is being restored: the workspace is what will most likely follow. */
  const restoring = ref(false);
  const errorText = ref('');
  const dataNotice = ref('');
  /** Set by a sign-out that could not clear everything; the next login attempt clears it. */
  const signOutNotice = ref('');
  /** The failure's own text, shown under `errorText` when that puts it in plain words. */
  const errorDetail = ref('');
  /** The login field the failure points at. */
  const errorField = ref<LoginField | null>(null);
  /** The profile of the login that was signed out, offered again by the login form. */
  const lastProfile = ref('');
  /** What the start-up is doing while it retries; empty otherwise. */
  const bootProgress = ref('');
  const clearErrors = () => {
    errorText.value = '';
    errorDetail.value = '';
    errorField.value = null;
  };
  const now = deps.now ?? (() => new Date());
  const userAgent = deps.userAgent ?? (() => navigator.userAgent);
  const setError = (text: string) => {
    errorText.value = text;
  };
  const storedTheme = () => (deps.theme.mode.value === 'auto' ? null : deps.theme.mode.value);

  async function restore(): Promise<void> {
    const restored = await restoreSession({
      chat: deps.chat,
      sleep: deps.sleep,
      initTheme: deps.theme.init,
      getToken: deps.vault.getToken,
      setError,
      onSavedLogin: () => {
        restoring.value = true;
      },
      onRetry: (retry) => {
        bootProgress.value = retryText(retry);
      },
    });
    bootProgress.value = '';
    if (restored) connected.value = true;
    booting.value = false;
    restoring.value = false;
  }

  async function loginLocal(): Promise<void> {
    clearErrors();
    dataNotice.value = '';
    signOutNotice.value = '';
    let serve;
    try {
      const read = await commands.loadServeState();
      if (read.status === 'error') {
        errorText.value = `读取本机 serve 状态失败：${errorMessage(read.error)}`;
        return;
      }
      serve = read.data;
    } catch (error) {
      errorText.value = `读取本机 serve 状态失败：${errorMessage(error)}`;
      return;
    }
    if (!serve) {
      errorText.value = NO_SERVE_TEXT;
      return;
    }
    if (!serve.profile) {
      errorText.value = NO_PROFILE_TEXT;
      return;
    }
    const gatewayUrl = gatewayUrlFromServe(serve);
    const profile = serve.profile;
    try {
      await deps.chat.connect(gatewayUrl, serve.token, { profile });
    } catch (error) {
      console.error('local login connect failed:', error);
      await explainConnectFailure(gatewayUrl, HINTS.localLogin, null, setError);
      return;
    }
    connected.value = true;

    let saved;
    try {
      saved = await commands.saveOnboardPairing(gatewayUrl, serve.token, profile);
    } catch (error) {
      saved = { status: 'error' as const, error: errorMessage(error) };
    }
    if (saved.status === 'error') {
      dataNotice.value = `自动登录持久化失败：${errorMessage(saved.error)}`;
      return;
    }
    const dataServiceUrl = dataUrlFromServe(serve);
    await updateConfig((current) => ({
      gatewayUrl,
      deviceName: current.deviceName || userAgent(),
      displayName: current.displayName || '',
      hasAuthToken: false,
      theme: storedTheme(),
      dataServiceUrl,
      lastConnectedAt: now().toISOString(),
      profile: undefined,
    }));
    // The bridge reads the address from the settings: follow this login's.
    await restartRevisionBridge();
  }

  async function loginRemote(request: LoginRequest): Promise<void> {
    const dataUrl = request.dataUrl ?? deriveDataUrl(request.url);
    clearErrors();
    dataNotice.value = '';
    signOutNotice.value = '';
    const result = await runDualLogin(request.url, request.username, request.password, dataUrl, {
      setDataToken: deps.vault.setDataToken,
      setDataCredentials: deps.vault.setDataCredentials,
      sleep: deps.sleep,
      dataUrlGuessed: request.dataUrl === null && dataUrl !== null,
    });
    dataNotice.value = result.dataNotice ?? '';
    if (!result.ostrel.ok) {
      const explained = explainGatewayLogin(result.ostrel.error);
      errorText.value = explained.sentence;
      // The raw text only where the sentence could not say what happened.
      errorDetail.value = explained.known ? '' : result.ostrel.error;
      errorField.value = explained.field;
      return;
    }
    const token = result.ostrel.token;
    try {
      await deps.vault.setToken(token);
    } catch (error) {
      console.error('gateway token store failed:', error);
      errorText.value = `登录凭证保存失败：${errorMessage(error)}`;
      return;
    }
    await updateConfig((current) => ({
      gatewayUrl: request.url,
      deviceName: userAgent(),
      displayName: request.username,
      hasAuthToken: true,
      lastConnectedAt: now().toISOString(),
      theme: storedTheme(),
      dataServiceUrl: dataUrl ?? current.dataServiceUrl,
      profile: request.profile,
    }));
    try {
      await deps.chat.connect(request.url, token, { mode: 'gated', profile: request.profile });
    } catch (error) {
      errorText.value = `登录成功但连接失败：${errorMessage(error)}`;
      return;
    }
    connected.value = true;
    await restartRevisionBridge();
  }

  /**
   * Never stops part-way: every failed step is logged and the next one runs.
   * What could not be cleared is named in `signOutNotice`.
   */
  async function signOut(): Promise<void> {
    const left: SignOutLeftover[] = [];
    lastProfile.value = deps.chat.getApiAuth()?.profile ?? '';
    try {
      const r = await commands.clearOnboardPairing();
      if (r.status === 'error') {
        console.error('clear onboard pairing failed:', r.error);
        left.push('pairing');
      }
    } catch (error) {
      console.error('clear onboard pairing failed:', error);
      left.push('pairing');
    }
    const records: [SignOutLeftover, () => Promise<void>][] = [
      ['auth_token', deps.vault.clearToken],
      ['data_service_token', deps.vault.clearDataToken],
      ['data_service_credentials', deps.vault.clearDataCredentials],
    ];
    for (const [key, clear] of records) {
      try {
        await clear();
      } catch (error) {
        console.error(`vault clear ${key} failed:`, error);
        left.push(key);
      }
    }
    try {
      const r = await updateConfig({ hasAuthToken: false, profile: undefined });
      if (r.status === 'error') {
        console.error('config credential reset failed:', r.error);
        left.push('config');
      }
    } catch (error) {
      console.error('config credential reset failed:', error);
      left.push('config');
    }
    try {
      resetInFlightRegistry();
    } catch (error) {
      console.error('clear in-flight registry failed:', error);
    }
    try {
      resetRevisionBaseline();
    } catch (error) {
      console.error('reset revision baseline failed:', error);
    }
    try {
      deps.chat.disconnect();
    } catch (error) {
      console.error('chat disconnect failed:', error);
    }
    // The expired login is forgotten with the login: the next one starts afresh.
    useLoginExpiry().clear();
    // Notes of the login that ended do not describe the next one.
    clearErrors();
    dataNotice.value = '';
    signOutNotice.value = signOutNoticeText(left);
    connected.value = false;
  }

  return {
    connected: readonly(connected),
    booting: readonly(booting),
    restoring: readonly(restoring),
    errorText: readonly(errorText),
    errorDetail: readonly(errorDetail),
    errorField: readonly(errorField),
    bootProgress: readonly(bootProgress),
    dataNotice: readonly(dataNotice),
    lastProfile: readonly(lastProfile),
    signOutNotice: readonly(signOutNotice),
    restore,
    loginLocal,
    loginRemote,
    signOut,
  };
}

export type AppShell = ReturnType<typeof createAppShell>;
