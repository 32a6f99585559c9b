// The channel to the gateway: connect, the reconnect ladder after a drop, the
// local token taken up again, and sign-out.

import type { LoginExpiry } from '@/bindings/loginExpiry';
import type { GatewayMode } from '@/bindings/records';
import type { GatewayRpcClient } from '../rpcClient';
import { LoginExpiredError, localTokenRefused, openSession, sameLogin, savePairingToken, type CreatedSession } from './gatewayChannel';
import type { GatewayAuth } from './historyPaging';
import { useReconnectLadder } from './reconnectLadder';
import type { SessionState } from './sessionState';

export interface ConnectOptions {
  mode?: GatewayMode;
  profile?: string | null;
}

export interface ConnectionDeps {
  client: GatewayRpcClient;
  shared: SessionState;
  expiry: LoginExpiry;
  /** The session token that the local tool's serve state holds now for a gateway address. */
  serveToken: (gatewayUrl: string) => Promise<string | null>;
  /** A channel opened with a new session on it. */
  opened: (created: CreatedSession) => void;
  /** The channel closed or failed. */
  lost: () => void;
  /** Everything of the session shown goes: before another login's channel, and at sign-out. */
  forget: () => void;
  /** Takes up, on a fresh channel, the stored session shown before the drop. */
  resume: (storedId: string) => Promise<void>;
  /** The turn that the drop cut is over: its session was not taken up again. */
  turnOver: () => void;
  /** Sends the prompts that waited for a session. */
  flushQueue: () => void;
}

export function useGatewayConnection(deps: ConnectionDeps) {
  const { client, expiry, serveToken } = deps;
  const { state, auth, currentStoredId } = deps.shared;
  const ladder = useReconnectLadder(() => void attemptReconnect());
  let userDisconnected = false;
  let wasOpen = false;

  client.onState((next) => {
    state.value = next;
    if (next === 'closed' || next === 'error') {
      deps.lost();
      if (wasOpen && !userDisconnected && auth.value) ladder.schedule();
    }
    wasOpen = next === 'open';
  });

  /** Closes the channel for good: no rung of the ladder follows. */
  function closeByUser(): void {
    userDisconnected = true;
    ladder.cancel();
    client.close();
  }

  async function openChannel(gatewayUrl: string, token: string, opts: ConnectOptions): Promise<void> {
    // An address that cannot be read leaves the current connection as it is.
    const address = new URL(gatewayUrl);
    const login: GatewayAuth = { gatewayUrl, token, mode: opts.mode ?? 'loopback', profile: opts.profile ?? null };
    const previous = auth.value;
    if (previous !== null && !sameLogin(previous, login)) {
      // Nothing of the old connection may reach the new one.
      closeByUser();
      deps.forget();
    }
    const created = await openSession(client, login, address);
    deps.opened(created);
    auth.value = login;
    userDisconnected = false;
    expiry.clear('gateway');
    ladder.reset();
  }

  async function connect(gatewayUrl: string, token: string, opts: ConnectOptions = {}): Promise<void> {
    await openChannel(gatewayUrl, token, opts);
    deps.flushQueue();
  }

  /**
   * On the local road the serve state is the source of the session token: the
   * tool writes a new one whenever it restarts its services. Takes the token
   * it holds now; true when that differs from the one in use.
   */
  async function refreshLocalToken(): Promise<boolean> {
    const record = auth.value;
    if (!record || record.mode !== 'loopback') return false;
    const token = await serveToken(record.gatewayUrl);
    // Another connect or a sign-out may have come meanwhile.
    if (!token || token === record.token || auth.value !== record) return false;
    auth.value = { ...record, token };
    savePairingToken(record, token);
    return true;
  }

  async function attemptReconnect(): Promise<void> {
    const channelBusy = () => state.value === 'open' || state.value === 'connecting';
    if (!auth.value || channelBusy()) return;
    await refreshLocalToken();
    const record = auth.value;
    if (!record || channelBusy()) return;
    const storedId = currentStoredId.value;
    try {
      await openChannel(record.gatewayUrl, record.token, { mode: record.mode, profile: record.profile });
    } catch (error) {
      console.error('reconnect attempt failed:', error);
      if (error instanceof LoginExpiredError || (auth.value === record && (await localTokenRefused(record)))) {
        // Stop the ladder: only a new login helps, and the user is told so.
        expiry.expire('gateway');
        closeByUser();
        return;
      }
      // A channel that opened without a session was closed, and its close has
      // already scheduled the next rung.
      if (!userDisconnected && !ladder.waiting()) ladder.schedule();
      return;
    }
    let resumed = false;
    if (storedId) {
      try {
        await deps.resume(storedId);
        resumed = true;
      } catch (error) {
        console.warn('reconnect resume failed, staying on fresh session:', error);
      }
    }
    if (!resumed) deps.turnOver();
    // Queued prompts go to the session the user will see, once it exists.
    deps.flushQueue();
  }

  function disconnect(): void {
    expiry.clear('gateway');
    closeByUser();
    // Sign-out: the old account's conversation and its credentials leave memory.
    deps.forget();
    auth.value = null;
  }

  return { reconnectAt: ladder.reconnectAt, connect, reconnect: attemptReconnect, refreshLocalToken, disconnect };
}
