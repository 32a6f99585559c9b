// The steps of opening the gateway channel: a ticket or the token, the
// session it carries, and whether a refusal means the login has expired.

import { commands } from '@/bindings/commands';
import { buildWsUrl, isObject, type GatewayRpcClient, type JsonObject } from '../rpcClient';
import type { GatewayAuth } from './historyPaging';
import { errorText } from './listeners';

/** The gateway refused the saved login: retrying cannot help until the user logs in again. */
export class LoginExpiredError extends Error {
  override name = 'LoginExpiredError';
}

const EXPIRED_MINT = /^ws-ticket failed: HTTP 401\b/;
const REFUSED = /\bHTTP 401\b/;

/** A live session on the channel and the stored session it writes to, when the gateway names one. */
export interface CreatedSession {
  sessionId: string;
  storedId: string | null;
}

export function sameLogin(a: GatewayAuth, b: GatewayAuth): boolean {
  return a.gatewayUrl === b.gatewayUrl && a.token === b.token && a.mode === b.mode && a.profile === b.profile;
}

/** A `session.create` or `session.resume` reply, which must name the live session. */
export function sessionReply(reply: unknown, method: string): JsonObject & { session_id: string } {
  if (!isObject(reply) || typeof reply.session_id !== 'string' || reply.session_id === '') {
    throw new Error(`${method} 未返回 session_id`);
  }
  return reply as JsonObject & { session_id: string };
}

export async function createSession(client: GatewayRpcClient, profile: string | null): Promise<CreatedSession> {
  const reply = sessionReply(await client.request<unknown>('session.create', profile ? { profile } : {}), 'session.create');
  const stored = reply.stored_session_id;
  return { sessionId: reply.session_id, storedId: typeof stored === 'string' ? stored : null };
}

/** The login's query pair: the token itself on the local road, a fresh one-time ticket on the gated one. */
async function authParam(login: GatewayAuth): Promise<[string, string]> {
  if (login.mode !== 'gated') return ['token', login.token];
  const minted = await commands.mintWsTicket(login.gatewayUrl, login.token);
  if (minted.status === 'error') {
    const text = errorText(minted.error);
    const message = `ws-ticket mint 失败（gated 登录态失效？）: ${text}`;
    throw EXPIRED_MINT.test(text) ? new LoginExpiredError(message) : new Error(message);
  }
  return ['ticket', minted.data.ticket];
}

/** Opens the channel to `address` (the login's, read) and a session on it; a channel left without a session is closed again. */
export async function openSession(client: GatewayRpcClient, login: GatewayAuth, address: URL): Promise<CreatedSession> {
  const pair = await authParam(login);
  await client.connect(buildWsUrl({ protocol: address.protocol, host: address.host, path: '/api/ws', authParam: pair }));
  try {
    return await createSession(client, login.profile);
  } catch (error) {
    // A channel without a session is of no use, and an open one would be
    // reused as it is by the next connect, whatever address that names.
    client.close();
    throw error;
  }
}

/** The local token was refused while the gateway itself answers: only a new login helps. */
export async function localTokenRefused(record: GatewayAuth): Promise<boolean> {
  if (record.mode !== 'loopback') return false;
  try {
    const probe = await commands.probeGateway(record.gatewayUrl);
    if (probe.status === 'error' || !probe.data.reachable) return false;
    const list = await commands.fetchSessions(record.gatewayUrl, record.token, record.mode, record.profile);
    return list.status === 'error' && REFUSED.test(errorText(list.error));
  } catch {
    return false;
  }
}

/** Keeps the saved pairing on the token that works, so the next start restores with it (best effort). */
export function savePairingToken(record: GatewayAuth, token: string): void {
  if (!record.profile) return;
  commands
    .saveOnboardPairing(record.gatewayUrl, token, record.profile)
    .then((saved) => {
      if (saved.status === 'error') console.error('pairing token update failed:', saved.error);
    })
    .catch((error: unknown) => console.error('pairing token update failed:', error));
}
