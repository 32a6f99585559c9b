// `App`'s page-wide state and its handlers: start-up restore, the two login
// roads and sign-out. Components only render what this holds.

import { readonly, ref } from 'vue';
import { restartRevisionBridge } from '@/data/revisionBridge';
import type { ShellChat } from './chatPort';
import { useLoginExpiry } from '@/bindings/loginExpiry';
import { loginEpoch } from '@/bindings/loginEpoch';
import { errorMessage } from './errors';
import { deriveDataUrl, explainGatewayLogin, gatewayUrlFromServe, runDualLogin, type LoginField, type LoginRequest } from './login';
import {
  localLoginSettings,
  readLocalServe,
  remoteLoginSettings,
  saveLocalPairing,
  type LoginRecordContext,
} from './loginRoads';
import { updateConfig } from '@/bindings/settings';
import { clearStoredLogin, forgetDataLogin, forgetPageLogin, signOutNoticeText } from './signOut';
import { explainConnectFailure, HINTS, restoreSession, retryText } from './startup';
import type { ThemeMode } from '@/bindings/theme';
import type { DataCredentials } from '@/bindings/vaultAuth';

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

/** What the start-up and login screens show. */
function createShellState() {
  const state = {
    connected: ref(false),
    booting: ref(true),
    /** A saved login is being restored: the workspace is what will most likely follow. */
    restoring: ref(false),
    errorText: ref(''),
    /** The failure's own text, shown under `errorText` when that puts it in plain words. */
    errorDetail: ref(''),
    /** The login field the failure points at. */
    errorField: ref<LoginField | null>(null),
    /** What the start-up is doing while it retries; empty otherwise. */
    bootProgress: ref(''),
    dataNotice: ref(''),
    /** The profile of the login that was signed out, offered again by the login form. */
    lastProfile: ref(''),
    /** Set by a sign-out that could not clear everything; the next login attempt clears it. */
    signOutNotice: ref(''),
  };

  function clearErrors(): void {
    state.errorText.value = '';
    state.errorDetail.value = '';
    state.errorField.value = null;
  }

  return {
    ...state,
    clearErrors,
    /** A login attempt starts: the notes of the one before do not describe it. */
    beginAttempt(): void {
      clearErrors();
      state.dataNotice.value = '';
      state.signOutNotice.value = '';
    },
    /** The gateway refused the login: said in a sentence, with the raw text only where that could not say what happened. */
    gatewayRefused(error: string): void {
      const explained = explainGatewayLogin(error);
      state.errorText.value = explained.sentence;
      state.errorDetail.value = explained.known ? '' : error;
      state.errorField.value = explained.field;
    },
  };
}

export function createAppShell(deps: AppShellDeps) {
  const shell = createShellState();
  const { connected, errorText, dataNotice } = shell;
  const setError = (text: string) => {
    errorText.value = text;
  };
  const record: LoginRecordContext = {
    now: deps.now ?? (() => new Date()),
    userAgent: deps.userAgent ?? (() => navigator.userAgent),
    theme: () => (deps.theme.mode.value === 'auto' ? null : deps.theme.mode.value),
  };

  async function restore(): Promise<void> {
    const restored = await restoreSession({
      chat: deps.chat,
      sleep: deps.sleep,
      initTheme: deps.theme.init,
      getToken: deps.vault.getToken,
      setError,
      onSavedLogin: () => {
        shell.restoring.value = true;
      },
      onRetry: (retry) => {
        shell.bootProgress.value = retryText(retry);
      },
    });
    shell.bootProgress.value = '';
    if (restored) connected.value = true;
    shell.booting.value = false;
    shell.restoring.value = false;
  }

  async function loginLocal(): Promise<void> {
    const attempt = loginEpoch.advance();
    const current = () => loginEpoch.holds(attempt);
    shell.beginAttempt();
    const read = await readLocalServe();
    if (!current()) return;
    if ('error' in read) return setError(read.error);
    const { serve } = read;
    const gatewayUrl = gatewayUrlFromServe(serve);
    try {
      await deps.chat.connect(gatewayUrl, serve.token, { profile: serve.profile });
    } catch (error) {
      if (!current()) return;
      console.error('local login connect failed:', error);
      await explainConnectFailure(gatewayUrl, HINTS.localLogin, null, setError);
      return;
    }
    if (!current()) return;
    // The local data service is this machine's: a remote login's data token and
    // credentials left in the vault must not be sent to it or used to re-login.
    await forgetDataLogin(deps.vault);
    connected.value = true;
    const notSaved = await saveLocalPairing(gatewayUrl, serve);
    if (notSaved) {
      dataNotice.value = notSaved;
      return;
    }
    await updateConfig(localLoginSettings(gatewayUrl, serve, record));
    // The bridge reads the address from the settings: follow this login's.
    await restartRevisionBridge();
  }

  async function loginRemote(request: LoginRequest): Promise<void> {
    const attempt = loginEpoch.advance();
    const current = () => loginEpoch.holds(attempt);
    const dataUrl = request.dataUrl ?? deriveDataUrl(request.url);
    shell.beginAttempt();
    const result = await runDualLogin(request.url, request.username, request.password, dataUrl, {
      setDataToken: deps.vault.setDataToken,
      setDataCredentials: deps.vault.setDataCredentials,
      sleep: deps.sleep,
      dataUrlGuessed: request.dataUrl === null && dataUrl !== null,
      current,
    });
    // A later attempt or a sign-out came meanwhile: this one writes nothing more.
    if (!current()) return;
    dataNotice.value = result.dataNotice ?? '';
    if (!result.ostrel.ok) return shell.gatewayRefused(result.ostrel.error);
    const token = result.ostrel.token;
    try {
      await deps.vault.setToken(token);
    } catch (error) {
      console.error('gateway token store failed:', error);
      return setError(`登录凭证保存失败：${errorMessage(error)}`);
    }
    if (!current()) return;
    await updateConfig(remoteLoginSettings(request, dataUrl, record));
    if (!current()) return;
    try {
      await deps.chat.connect(request.url, token, { mode: 'gated', profile: request.profile });
    } catch (error) {
      if (current()) setError(`登录成功但连接失败：${errorMessage(error)}`);
      return;
    }
    if (!current()) return;
    connected.value = true;
    await restartRevisionBridge();
  }

  /** Never stops part-way: what could not be cleared is named in `signOutNotice`. */
  async function signOut(): Promise<void> {
    // Re-logins and login sides still under way belong to the login that ends here.
    loginEpoch.advance();
    shell.lastProfile.value = deps.chat.getApiAuth()?.profile ?? '';
    const left = await clearStoredLogin(deps.vault);
    forgetPageLogin(deps.chat);
    // The expired login is forgotten with the login: the next one starts afresh.
    useLoginExpiry().clear();
    // Notes of the login that ended do not describe the next one.
    shell.clearErrors();
    dataNotice.value = '';
    shell.signOutNotice.value = signOutNoticeText(left);
    connected.value = false;
  }

  return {
    connected: readonly(connected),
    booting: readonly(shell.booting),
    restoring: readonly(shell.restoring),
    errorText: readonly(errorText),
    errorDetail: readonly(shell.errorDetail),
    errorField: readonly(shell.errorField),
    bootProgress: readonly(shell.bootProgress),
    dataNotice: readonly(dataNotice),
    lastProfile: readonly(shell.lastProfile),
    signOutNotice: readonly(shell.signOutNotice),
    restore,
    loginLocal,
    loginRemote,
    signOut,
  };
}

export type AppShell = ReturnType<typeof createAppShell>;
