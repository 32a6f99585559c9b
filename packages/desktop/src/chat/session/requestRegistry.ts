// The agent's requests still open here: server requests under their call id,
// and the approvals that came as events (answered through the gateway method).

import type { ServerRequestMethod } from '../requests';

export interface OpenServerRequest {
  method: ServerRequestMethod;
  requestId: string;
  /** The question ids of a clarification, in order. */
  qids: string[];
}

export function useRequestRegistry() {
  const open = new Map<string, OpenServerRequest>();
  const eventApprovals = new Set<string>();

  function entries(method: ServerRequestMethod): [string, OpenServerRequest][] {
    return [...open.entries()].filter(([, entry]) => entry.method === method);
  }

  return {
    eventApprovals,
    entries,
    /** The call id and entry of the open server request with this request id. */
    find(method: ServerRequestMethod, requestId: string): [string, OpenServerRequest] | null {
      return entries(method).find(([, entry]) => entry.requestId === requestId) ?? null;
    },
    add(callId: string, entry: OpenServerRequest): void {
      open.set(callId, entry);
    },
    /** The entry under a call id, which is no longer open. */
    take(callId: string): OpenServerRequest | undefined {
      const entry = open.get(callId);
      open.delete(callId);
      return entry;
    },
    /** The channel closed: its server requests can no longer be answered. */
    forgetServerRequests(): void {
      open.clear();
    },
    clear(): void {
      open.clear();
      eventApprovals.clear();
    },
  };
}

export type RequestRegistry = ReturnType<typeof useRequestRegistry>;
