// The session shown and its switches: a new one, a stored one resumed, its
// stored history shown again, and what is forgotten when it goes.

import { historyToMessages, type StoredMessage } from '../history';
import type { OfflineQueue } from '../offlineQueue';
import type { GatewayRpcClient, JsonObject } from '../rpcClient';
import { createSession, sessionReply, type CreatedSession } from './gatewayChannel';
import { fetchHistoryPage, type useHistoryPaging } from './historyPaging';
import { NOT_CONNECTED } from './prompts';
import type { ReplyStream } from './replyStream';
import type { ServerRequests } from './serverRequests';
import type { SessionListing } from './sessionListing';
import type { SessionState } from './sessionState';
import type { ToolProgressTracker } from './toolProgress';

export interface LiveSessionDeps {
  client: GatewayRpcClient;
  shared: SessionState;
  stream: ReplyStream;
  progress: ToolProgressTracker;
  requests: ServerRequests;
  history: ReturnType<typeof useHistoryPaging>;
  queue: OfflineQueue;
  listing: SessionListing;
}

/**
 * How a resumed session's turn shows: one still under way shows once it
 * completes, never from its middle on; one that completed while the resume ran
 * is over.
 */
export function resumedTurn(
  status: unknown,
  lostTurn: boolean,
  endedMeanwhile: boolean,
): { underWay: boolean; replying: boolean } {
  const underWay = !endedMeanwhile && (status === 'running' || status === 'waiting' || (lostTurn && status === undefined));
  return { underWay, replying: underWay && status !== 'waiting' };
}

export function useLiveSession(deps: LiveSessionDeps) {
  const { client, stream, progress, requests, history, queue, listing } = deps;
  const { state, auth, liveSessionId, currentStoredId, sessionWaitingInput, owner } = deps.shared;

  function closeSession(sessionId: string): void {
    client
      .request('session.close', { session_id: sessionId })
      .catch((error: unknown) => console.error('session.close 旧会话 teardown 失败（daemon reaper 兜底）:', error));
  }

  /** Closes a live session that an overtaken switch opened: nobody will write to it. */
  function closeUnused(sessionId: string): void {
    if (sessionId !== liveSessionId.value) closeSession(sessionId);
  }

  function flushQueue(): void {
    queue.flush().catch((error: unknown) => console.error('offline queue flush failed:', error));
  }

  /** Shows a stored page, below it the prompts still waiting to be sent (they are not stored yet). */
  function showStored(page: StoredMessage[]): void {
    const queuedIds = new Set(queue.items.value.map((q) => q.messageId));
    stream.show([...historyToMessages(page), ...stream.messages.value.filter((m) => queuedIds.has(m.id))]);
    history.start(page);
  }

  /** A session just created on the channel becomes the one shown. */
  function adopt(created: CreatedSession): void {
    owner.claim();
    liveSessionId.value = created.sessionId;
    currentStoredId.value = created.storedId;
    history.clear();
    progress.reset();
    sessionWaitingInput.value = false;
    listing.expectFirstReply();
  }

  /** The channel closed: the live session belonged to it, and prompts wait for the next one. */
  function channelLost(): void {
    progress.reset();
    requests.forgetServerRequests();
    stream.channelLost();
    liveSessionId.value = null;
  }

  /** Forgets everything of the old session: its messages, requests, queue and history. */
  function forget(): void {
    owner.claim();
    stream.reset();
    liveSessionId.value = null;
    currentStoredId.value = null;
    queue.clear();
    history.clear();
    sessionWaitingInput.value = false;
    progress.reset();
    requests.clear();
  }

  async function newSession(): Promise<void> {
    if (state.value !== 'open') throw new Error(NOT_CONNECTED);
    if (stream.busy()) throw new Error('会话正忙，请等待当前回复完成后再新建对话');
    const claimed = owner.claim();
    const created = await createSession(client, auth.value?.profile ?? null);
    // A later choice (another new session, a resume, a sign-out) came meanwhile.
    if (!owner.owns(claimed)) return closeUnused(created.sessionId);
    const old = liveSessionId.value;
    if (old) closeSession(old);
    listing.leaving();
    stream.reset();
    adopt(created);
  }

  async function deleteSession(storedId: string): Promise<void> {
    if (state.value !== 'open') throw new Error(NOT_CONNECTED);
    const profile = auth.value?.profile ?? null;
    await client.request('session.delete', profile ? { session_id: storedId, profile } : { session_id: storedId });
  }

  async function resumeSession(storedId: string, flushAfter = true, reconnecting = false): Promise<void> {
    const record = auth.value;
    if (!record) throw new Error(NOT_CONNECTED);
    // After a drop the turn under way belongs to the session being resumed.
    const lostTurn = reconnecting && stream.awaitingLostTurn();
    if (stream.busy() && !lostTurn) throw new Error('会话正忙，请等待当前回复完成后再切换会话');
    const params: JsonObject = { session_id: storedId, omit_messages: true };
    if (record.profile) params.profile = record.profile;
    const completionsBefore = stream.completions();
    // The last choice wins: a resume overtaken by another choice writes nothing
    // and closes the session it opened.
    const claimed = owner.claim();
    const reply = sessionReply(await client.request<unknown>('session.resume', params), 'session.resume');
    if (!owner.owns(claimed)) return closeUnused(reply.session_id);
    let page: StoredMessage[];
    try {
      page = await fetchHistoryPage(record, storedId, 0);
    } catch (error) {
      if (owner.owns(claimed)) throw error;
      return closeUnused(reply.session_id);
    }
    if (!owner.owns(claimed)) return closeUnused(reply.session_id);

    if (currentStoredId.value !== storedId) listing.leaving();
    showStored(page);
    liveSessionId.value = reply.session_id;
    currentStoredId.value = storedId;
    progress.reset();
    listing.listedAlready();

    // The history fetched may predate the reply of a turn that ended meanwhile: fetch it again.
    const endedMeanwhile = stream.completions() !== completionsBefore;
    const turn = resumedTurn(reply.status, lostTurn, endedMeanwhile);
    stream.turnUnderWay(turn.underWay, turn.replying);
    if (endedMeanwhile) void refreshHistory();

    const open = requests.restoreOpen(reply);
    sessionWaitingInput.value = reply.status === 'waiting' && !open.approval && !open.clarify && !open.input;
    await requests.restorePendingApprovals(reply.session_id, () => owner.owns(claimed));
    if (flushAfter && owner.owns(claimed)) flushQueue();
  }

  /** Shows the stored history again, for a reply whose start this page did not see. */
  async function refreshHistory(): Promise<void> {
    const record = auth.value;
    const storedId = currentStoredId.value;
    if (!record || !storedId) return;
    try {
      const page = await fetchHistoryPage(record, storedId, 0);
      if (currentStoredId.value !== storedId || stream.busy()) return;
      showStored(page);
    } catch (error) {
      console.error('会话历史刷新失败:', error);
    }
  }

  async function loadOlderMessages(): Promise<void> {
    const storedId = currentStoredId.value;
    const next = await history.loadOlder(
      auth.value,
      storedId,
      () => currentStoredId.value === storedId,
      () => stream.messages.value,
    );
    if (next) stream.messages.value = next;
  }

  return {
    flushQueue,
    adopt,
    channelLost,
    forget,
    newSession,
    deleteSession,
    resumeSession,
    refreshHistory,
    loadOlderMessages,
  };
}
