// What the chat's pieces share of the channel and of the session shown.

import { ref, shallowRef } from 'vue';
import type { ConnectionState } from '../rpcClient';
import type { GatewayAuth } from './historyPaging';

/**
 * Which choice of session is the current one. Every switch (a connect, a new
 * session, a resume, a sign-out) takes a new generation; an answer awaited
 * for an older one finds it overtaken and writes nothing.
 */
export function createSessionOwner() {
  let generation = 0;
  return {
    claim: (): number => ++generation,
    owns: (claimed: number): boolean => claimed === generation,
  };
}

export type SessionOwner = ReturnType<typeof createSessionOwner>;

export function createSessionState() {
  return {
    owner: createSessionOwner(),
    state: ref<ConnectionState>('idle'),
    /** The login in use; null before the first connect and after a sign-out. */
    auth: shallowRef<GatewayAuth | null>(null),
    /** The session on the open channel; null while the channel is down. */
    liveSessionId: ref<string | null>(null),
    /** The stored session shown, which the live session writes to. */
    currentStoredId: ref<string | null>(null),
    /** A resumed session waits for input that none of its open requests asks for. */
    sessionWaitingInput: ref(false),
  };
}

export type SessionState = ReturnType<typeof createSessionState>;
