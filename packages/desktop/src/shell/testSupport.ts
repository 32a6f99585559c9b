// Shared by the shell's tests: a chat store that records its calls, a
// settings file in memory, a recording sleep and a shell over a bare vault.

import { ref } from 'vue';
import { createAppShell } from './appShell';
import type { ChatApiAuth, ChatConnectOptions, ChatConnectionState, ShellChat } from './chatPort';
import type { TirnConfig } from '@/bindings/records';

export const DEFAULT_CONFIG: TirnConfig = {
  gatewayUrl: '',
  deviceName: '',
  displayName: '',
  hasAuthToken: false,
  lastConnectedAt: null,
  theme: null,
  dataServiceUrl: 'http://127.0.0.1:9719',
};

export interface ConnectCall {
  gatewayUrl: string;
  token: string;
  options: ChatConnectOptions | undefined;
}

export class FakeChat implements ShellChat {
  readonly state = ref<ChatConnectionState>('idle');
  readonly isWaiting = ref(false);
  readonly draftingId = ref<string | null>(null);
  readonly currentStoredId = ref<string | null>(null);
  readonly sessionsChanged = ref(0);
  readonly connects: ConnectCall[] = [];
  readonly calls: string[] = [];
  /** Failures for the next connects, in order; an absent entry succeeds. */
  failures: unknown[] = [];
  auth: ChatApiAuth | null = null;
  messages: string[] = [];

  async connect(gatewayUrl: string, token: string, options?: ChatConnectOptions): Promise<void> {
    this.connects.push({ gatewayUrl, token, options });
    this.calls.push('connect');
    const failure = this.failures.shift();
    if (failure !== undefined) throw failure;
    this.state.value = 'open';
    this.auth = { gatewayUrl, token, mode: options?.mode ?? 'loopback', profile: options?.profile ?? null };
  }
  disconnect(): void {
    this.calls.push('disconnect');
    this.state.value = 'closed';
    this.messages = [];
    this.auth = null;
  }
  async newSession(): Promise<void> {
    this.calls.push('newSession');
  }
  async resumeSession(id: string): Promise<void> {
    this.calls.push(`resume:${id}`);
  }
  async deleteSession(id: string): Promise<void> {
    this.calls.push(`delete:${id}`);
  }
  getApiAuth(): ChatApiAuth | null {
    return this.auth;
  }
  async reconnect(): Promise<void> {
    this.calls.push('reconnect');
  }
  /** The token the local tool holds next; null keeps the one in use. */
  nextServeToken: string | null = null;
  async refreshLocalToken(): Promise<boolean> {
    this.calls.push('refreshLocalToken');
    const token = this.nextServeToken;
    this.nextServeToken = null;
    if (!this.auth || token === null || token === this.auth.token) return false;
    this.auth = { ...this.auth, token };
    return true;
  }
}

export function recordingSleep() {
  const waits: number[] = [];
  const sleep = async (ms: number) => {
    waits.push(ms);
  };
  return { waits, sleep };
}

/** The page's shell over `chat`, with a vault that holds only the gateway `token` and keeps nothing written. */
export function shellOverVault(chat: ShellChat, token: string | null = null) {
  return createAppShell({
    chat,
    vault: {
      getToken: async () => token,
      setToken: async () => undefined,
      clearToken: async () => undefined,
      setDataToken: async () => undefined,
      clearDataToken: async () => undefined,
      setDataCredentials: async () => undefined,
      clearDataCredentials: async () => undefined,
    },
    theme: { mode: ref('auto'), init: () => undefined },
  });
}
