// What the page shell needs of the chat store: connecting, signing out and
// the session operations that the sidebar and the workspace trigger. The
// store itself is handed in once at start, so tests can give a fake.

import type { Ref } from 'vue';
import type { GatewayMode } from '@/bindings/records';

export type ChatConnectionState = 'idle' | 'connecting' | 'open' | 'closed' | 'error';

export interface ChatApiAuth {
  gatewayUrl: string;
  token: string;
  mode: GatewayMode;
  profile: string | null;
}

export interface ChatConnectOptions {
  mode?: GatewayMode;
  profile?: string | null;
}

export interface ShellChat {
  readonly state: Readonly<Ref<ChatConnectionState>>;
  readonly isWaiting: Readonly<Ref<boolean>>;
  readonly draftingId: Readonly<Ref<string | null>>;
  readonly currentStoredId: Readonly<Ref<string | null>>;
  /** Counts changes of the stored session list made in this conversation (a new session's first reply). */
  readonly sessionsChanged: Readonly<Ref<number>>;
  connect(gatewayUrl: string, token: string, options?: ChatConnectOptions): Promise<void>;
  /** Closes the channel for good and forgets the conversation. */
  disconnect(): void;
  newSession(): Promise<void>;
  resumeSession(storedId: string): Promise<void>;
  deleteSession(storedId: string): Promise<void>;
  getApiAuth(): ChatApiAuth | null;
  /** Opens the last connection again; does nothing without one. */
  reconnect(): Promise<void>;
  /** On the local road, takes the session token that the tool's serve state holds now; true when it changed. */
  refreshLocalToken(): Promise<boolean>;
}

let chat: ShellChat | null = null;

export function provideShellChat(store: ShellChat): void {
  chat = store;
}

export function useShellChat(): ShellChat {
  if (!chat) throw new Error('chat store not provided');
  return chat;
}
