// The page's one conversation with the agent, composed of the pieces in
// `session/`: the gateway channel and its reconnect ladder, the session shown,
// the streamed reply, tool progress, agent requests, prompts, skills and paged
// history.

import { computed, readonly, type Ref } from 'vue';
import { notifications } from '@/framework';
import { useLoginExpiry, type LoginExpiry } from '@/bindings/loginExpiry';
import { currentServeToken } from '@/bindings/serveState';
import type { ChatMessage } from './history';
import { useOfflineQueue } from './offlineQueue';
import { GatewayRpcClient, type ConnectionState } from './rpcClient';
import { useGatewayConnection } from './session/connection';
import { useComposerDrafts } from './session/drafts';
import { useHistoryPaging, type GatewayAuth } from './session/historyPaging';
import { useLiveSession } from './session/liveSession';
import { queuedPromptSender, usePrompts } from './session/prompts';
import { useReplyStream, type FrameScheduler } from './session/replyStream';
import { useServerRequests } from './session/serverRequests';
import { useSessionListing } from './session/sessionListing';
import { createSessionState } from './session/sessionState';
import { useSkillCatalog, type SkillEntry } from './session/skillCatalog';
import { useToolProgress } from './session/toolProgress';
import { useWindowFocus, type WindowFocus } from './windowFocus';

export type { GatewayAuth } from './session/historyPaging';
export type { FrameScheduler } from './session/replyStream';
export type { ClarifyResult } from './session/serverRequests';
export type { SkillEntry } from './session/skillCatalog';
export type { ComposerDraft } from './session/drafts';
export { NotConnectedError } from './session/prompts';
export { LoginExpiredError } from './session/gatewayChannel';
export { RECONNECT_DELAYS_MS } from './session/reconnectLadder';
export { STALL_AFTER_MS, type ApprovalChoice, type ToolPhase, type ToolProgress } from './session/toolProgress';

const animationFrames: FrameScheduler = {
  request: (cb) => requestAnimationFrame(() => cb()),
  cancel: (h) => cancelAnimationFrame(h),
};

export interface ChatSessionOptions {
  client?: GatewayRpcClient;
  /** Batches streamed text to one update per frame. */
  frames?: FrameScheduler;
  focus?: WindowFocus;
  notify?: (title: string, body: string) => Promise<void>;
  randomId?: () => string;
  /** Shared with the data client: either side's refused login stops the conversation too. */
  loginExpiry?: LoginExpiry;
  /** The session token that the local tool's serve state holds now for a gateway address. */
  serveToken?: (gatewayUrl: string) => Promise<string | null>;
}

async function notifyDesktop(title: string, body: string): Promise<void> {
  let granted = await notifications.isPermissionGranted();
  if (!granted) granted = (await notifications.requestPermission()) === 'granted';
  if (granted) await notifications.notify(title, body);
}

export function createChatSession(options: ChatSessionOptions = {}) {
  const client = options.client ?? new GatewayRpcClient();
  const randomId = options.randomId ?? (() => crypto.randomUUID());
  const expiry = options.loginExpiry ?? useLoginExpiry();
  const shared = createSessionState();
  const { state, auth, liveSessionId, currentStoredId } = shared;
  const listing = useSessionListing(currentStoredId);
  const drafts = useComposerDrafts();

  const stream = useReplyStream({
    frames: options.frames ?? animationFrames,
    onUnseenReply: () => void live.refreshHistory(),
    onReplyDone: () => listing.replyDone(),
    focus: options.focus ?? useWindowFocus(),
    notify: options.notify ?? notifyDesktop,
    randomId,
  });
  const progress = useToolProgress((embed) => {
    stream.flushDelta();
    stream.appendMessage({ id: `embed-${randomId()}`, role: 'assistant', content: '', ts: Date.now(), embed });
  });
  const requests = useServerRequests(client, liveSessionId, progress);
  const catalog = useSkillCatalog(client);
  const history = useHistoryPaging();
  const queue = useOfflineQueue(
    queuedPromptSender({ client, stream, state, liveSessionId, turnSent: listing.turnSent }),
    () => (state.value === 'open' ? liveSessionId.value : null),
  );
  const prompts = usePrompts({
    client,
    stream,
    queue,
    state,
    liveSessionId,
    randomId,
    reloadSkills: () => void catalog.load(),
    resetProgress: progress.reset,
    turnSent: listing.turnSent,
    turnStopped: () => listing.turnStopped(stream.messages.value.some((m) => m.role === 'user')),
  });
  const live = useLiveSession({ client, shared, stream, progress, requests, history, queue, listing });
  const connection = useGatewayConnection({
    client,
    shared,
    expiry,
    serveToken: options.serveToken ?? currentServeToken,
    opened: (created) => {
      live.adopt(created);
      void catalog.load();
    },
    lost: live.channelLost,
    forget: () => {
      live.forget();
      drafts.clear();
    },
    resume: async (storedId) => {
      try {
        await live.resumeSession(storedId, false, true);
      } catch (error) {
        // The conversation goes on in the fresh session: so does what was typed for it.
        drafts.move(storedId, currentStoredId.value);
        throw error;
      }
    },
    turnOver: stream.lostTurnOver,
    flushQueue: live.flushQueue,
  });

  client.on('message.delta', stream.onDelta);
  client.on('message.complete', stream.onComplete);
  client.on('tool.start', progress.onToolStart);
  client.on('tool.progress', progress.onToolProgress);
  client.on('tool.complete', progress.onToolComplete);

  return {
    state: readonly(state) as Readonly<Ref<ConnectionState>>,
    messages: computed<readonly ChatMessage[]>(() => stream.messages.value),
    draftingId: readonly(stream.draftingId),
    isWaiting: readonly(stream.isWaiting),
    skills: computed<readonly SkillEntry[]>(() => catalog.skills.value),
    skillsLoading: readonly(catalog.skillsLoading),
    stallElapsedSec: readonly(progress.stallElapsedSec),
    activeProfile: computed(() => auth.value?.profile ?? null),
    currentStoredId: readonly(currentStoredId),
    historyTruncated: readonly(history.historyTruncated),
    hasOlderHistory: readonly(history.hasOlderHistory),
    loadingOlder: readonly(history.loadingOlder),
    historyLoadFailed: readonly(history.historyLoadFailed),
    sessionWaitingInput: readonly(shared.sessionWaitingInput),
    reconnectAt: readonly(connection.reconnectAt),
    loginExpired: expiry.expired,
    sessionsChanged: readonly(listing.sessionsChanged),
    /** Prompts can be typed once a session exists: while the channel is down they wait in the queue. */
    canCompose: computed(() => auth.value !== null && !expiry.expired.value),
    connect: connection.connect,
    disconnect: connection.disconnect,
    reconnect: connection.reconnect,
    refreshLocalToken: connection.refreshLocalToken,
    send: prompts.send,
    sendSkillMessage: prompts.sendSkillMessage,
    cancelWait: prompts.cancelWait,
    interruptTurn: prompts.interruptTurn,
    newSession: live.newSession,
    deleteSession: live.deleteSession,
    resumeSession: (storedId: string) => live.resumeSession(storedId),
    loadOlderMessages: live.loadOlderMessages,
    getApiAuth: (): GatewayAuth | null => (auth.value ? { ...auth.value } : null),
    loadSkills: catalog.load,
    onApproval: requests.onApproval,
    onToolProgress: progress.onChange,
    onClarify: requests.onClarify,
    onSudo: requests.onSudo,
    onSecret: requests.onSecret,
    onServerRequestCancelled: requests.onCancelled,
    /** The shown requests belong to a session that is gone (sign-out, switch, new or resumed session). */
    onRequestsCleared: requests.onCleared,
    sendApprovalRespond: requests.sendApprovalRespond,
    sendClarifyRespond: requests.sendClarifyRespond,
    sendSudoRespond: (requestId: string, password: string) => requests.sendValueRespond('sudo', requestId, password),
    sendSecretRespond: (requestId: string, value: string) => requests.sendValueRespond('secret', requestId, value),
    /** The current tool progress, for a view that mounts while a tool runs. */
    currentToolProgress: progress.current,
    /** Texts waiting for a session. */
    queuedPrompts: queue.items,
    /** The unsent text of a conversation (by stored id), kept for the page's life. */
    draftFor: drafts.draftFor,
    keepDraft: drafts.keepDraft,
  };
}

export type ChatSession = ReturnType<typeof createChatSession>;

let instance: ChatSession | null = null;

/** The page's one chat store; created on first use. */
export function useChatSession(): ChatSession {
  instance ??= createChatSession();
  return instance;
}
