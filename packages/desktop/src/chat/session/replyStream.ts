// The conversation's messages and the reply being streamed into it.

import { ref } from 'vue';
import type { ChatMessage } from '../history';
import { isObject, type EventParams } from '../rpcClient';
import type { WindowFocus } from '../windowFocus';
import { useFrameBatch, type FrameScheduler } from './frameBatch';
import { useMessageList } from './messageList';

export type { FrameScheduler } from './frameBatch';

const NOTIFY_BODY_MAX = 100;

export interface ReplyStreamDeps {
  frames: FrameScheduler;
  /** A reply completed whose start was on a lost channel and whose completion carried no text. */
  onUnseenReply: () => void;
  /** A reply completed (not stopped), with the text shown for it. */
  onReplyDone: (text: string) => void;
  focus: WindowFocus;
  notify: (title: string, body: string) => Promise<void>;
  randomId: () => string;
}

/** The body of the desktop notice of a completed reply: its start. */
export function replyNoticeBody(reply: string): string {
  return reply === '' ? '回复完成' : Array.from(reply).slice(0, NOTIFY_BODY_MAX).join('');
}

/** The text of an event's payload; null when it carries none. */
function payloadText(params: EventParams): string | null {
  const payload = isObject(params.payload) ? params.payload : {};
  return typeof payload.text === 'string' ? payload.text : null;
}

/** Promises that resolve together, when the turns are over or the channel is lost. */
function idleWaiters() {
  let waiting: (() => void)[] = [];
  return {
    add: (): Promise<void> => new Promise((resolve) => waiting.push(resolve)),
    releaseAll(): void {
      const resolves = waiting;
      waiting = [];
      for (const resolve of resolves) resolve();
    },
  };
}

/** The wait for the answer to a prompt, shown while it lasts; a stop or a sign-out aborts its request. */
function promptWait() {
  const isWaiting = ref(false);
  let abort: AbortController | null = null;
  return {
    isWaiting,
    /** Starts a prompt's wait; the returned handle aborts it. */
    begin(): AbortController {
      isWaiting.value = true;
      const handle = new AbortController();
      abort = handle;
      return handle;
    },
    /** The handle's request ended; a newer prompt's wait is not its to end. */
    end(handle: AbortController): void {
      if (abort !== handle) return;
      abort = null;
      isWaiting.value = false;
    },
    /** The reply began or completed: nothing is left to abort. */
    answered(): void {
      isWaiting.value = false;
      abort = null;
    },
    cancel(): void {
      abort?.abort();
      abort = null;
      isWaiting.value = false;
    },
  };
}

export function useReplyStream({ frames, onUnseenReply, onReplyDone, focus, notify, randomId }: ReplyStreamDeps) {
  const list = useMessageList();
  const { messages, replaceMessage, appendMessage } = list;
  const draftingId = ref<string | null>(null);
  const wait = promptWait();
  const { isWaiting } = wait;
  // Set by a stop: the rest of that turn's text is not shown.
  let interrupted = false;
  // The turn under way began on a channel that was lost: the text of it that
  // arrives now is its end only, so it is not shown in pieces; its completion
  // brings the whole reply (or `onUnseenReply` fetches it).
  let midTurn = false;
  // A queued prompt went out and its turn has not completed: the next one waits,
  // since the gateway takes one turn at a time.
  let queuedTurn = false;
  // The part of the reply shown when its channel was lost: it stays in the
  // list, and the turn's completion replaces it with the whole reply.
  let lostPartial: string | null = null;
  let completions = 0;
  const idle = idleWaiters();
  // Streamed text reaches the drafting message once per frame.
  const deltas = useFrameBatch(frames, (text) => {
    const current = drafting();
    if (current) replaceMessage(current.id, { ...current, content: current.content + text });
  });

  function drafting(): ChatMessage | null {
    const id = draftingId.value;
    return id === null ? null : list.find(id);
  }

  function dropDrafting(): void {
    deltas.flush();
    draftingId.value = null;
  }

  function onDelta(params: EventParams): void {
    if (interrupted) return;
    if (midTurn) {
      isWaiting.value = true;
      return;
    }
    const text = payloadText(params) ?? '';
    wait.answered();
    if (drafting() === null) {
      const id = randomId();
      appendMessage({ id, role: 'assistant', content: text, ts: Date.now() });
      draftingId.value = id;
      return;
    }
    deltas.push(text);
  }

  function onComplete(params: EventParams): void {
    completions += 1;
    // The completion's own text is the whole reply, whatever reached us of it.
    const whole = payloadText(params) || null;
    const stopped = interrupted;
    const unseen = midTurn;
    interrupted = false;
    midTurn = false;
    wait.answered();
    deltas.flush();
    const current = drafting() ?? (unseen && lostPartial !== null ? list.find(lostPartial) : null);
    lostPartial = null;
    if (!stopped && whole !== null) {
      if (current) {
        if (current.content !== whole) replaceMessage(current.id, { ...current, content: whole });
      } else {
        appendMessage({ id: randomId(), role: 'assistant', content: whole, ts: Date.now() });
      }
    }
    const reply = stopped ? (current?.content ?? '') : (whole ?? current?.content ?? '');
    draftingId.value = null;
    if (!stopped && unseen && whole === null) onUnseenReply();
    if (!stopped) onReplyDone(reply);
    queuedTurn = false;
    releaseIdle();
    notifyReplyComplete(reply);
  }

  function notifyReplyComplete(reply: string): void {
    if (focus.focused) return;
    notify('Agent 回复完成', replyNoticeBody(reply)).catch((error: unknown) => console.warn('回复完成通知失败:', error));
  }

  /** Stops showing the turn under way: its wait ends and later text of it is dropped. */
  function stop(): void {
    wait.cancel();
    deltas.flush();
    interrupted = true;
    midTurn = false;
  }

  /** Leaves a marker on the stopped reply, or one of its own when no text had come. */
  function markStopped(): void {
    const current = drafting();
    if (current) replaceMessage(current.id, { ...current, stopped: true });
    else appendMessage({ id: randomId(), role: 'assistant', content: '', ts: Date.now(), stopped: true });
  }

  /** Forgets the conversation shown, for another session or a sign-out. */
  function reset(next: ChatMessage[] = []): void {
    wait.cancel();
    deltas.discard();
    messages.value = next;
    draftingId.value = null;
    lostPartial = null;
    interrupted = false;
    midTurn = false;
    queuedTurn = false;
    releaseIdle();
  }

  /** Shows another session's messages in place of the current ones. */
  function show(next: ChatMessage[]): void {
    deltas.discard();
    draftingId.value = null;
    lostPartial = null;
    messages.value = next;
  }

  /** A new turn begins: its text is shown again after a stop. */
  function newTurn(): void {
    interrupted = false;
    midTurn = false;
  }

  /**
   * A resumed session has a turn under way (or not): what arrives of it is
   * its end only, shown once it completes.
   */
  function turnUnderWay(underWay: boolean, replying: boolean): void {
    midTurn = underWay;
    isWaiting.value = replying;
    if (!underWay) lostPartial = null;
    releaseIdle();
  }

  /**
   * The turn cut by a lost channel will not be taken up again (its session
   * could not be resumed): what came of it stays as it is, nothing waits for
   * it, and prompts held back for it may go.
   */
  function lostTurnOver(): void {
    if (!midTurn) return;
    midTurn = false;
    lostPartial = null;
    isWaiting.value = false;
    releaseIdle();
  }

  function busy(): boolean {
    return draftingId.value !== null || isWaiting.value;
  }

  function turnPending(): boolean {
    return busy() || queuedTurn || midTurn;
  }

  function releaseIdle(): void {
    if (!turnPending()) idle.releaseAll();
  }

  /** Resolves once no turn is under way (at once when none is); a lost channel also releases it. */
  function whenIdle(): Promise<void> {
    return turnPending() ? idle.add() : Promise.resolve();
  }

  /** A closed channel ends the turn it carried here; its end may come on the next one. */
  function channelLost(): void {
    if ((busy() || queuedTurn) && !interrupted) {
      // The part that came stays in the list, the agent is shown at work, and
      // the completion on the next channel brings the whole reply in its place.
      midTurn = true;
      deltas.flush();
      lostPartial = draftingId.value;
      draftingId.value = null;
      isWaiting.value = true;
    } else {
      dropDrafting();
      isWaiting.value = false;
    }
    interrupted = false;
    queuedTurn = false;
    // Waiting prompts find no session now and stay queued.
    idle.releaseAll();
  }

  return {
    messages,
    draftingId,
    isWaiting,
    replaceMessage,
    appendMessage,
    markFailed: list.markFailed,
    markSent: list.markSent,
    flushDelta: deltas.flush,
    dropDrafting,
    discardPendingDelta: deltas.discard,
    beginWait: wait.begin,
    endWait: wait.end,
    onDelta,
    onComplete,
    stop,
    reset,
    show,
    newTurn,
    busy,
    markStopped,
    turnUnderWay,
    whenIdle,
    queuedTurnStarted(): void {
      queuedTurn = true;
    },
    /** A turn of the session is under way whose start was on a lost channel. */
    awaitingLostTurn: (): boolean => midTurn,
    lostTurnOver,
    /** How many completions arrived so far: tells a resume whether the turn ended meanwhile. */
    completions: (): number => completions,
    channelLost,
  };
}

export type ReplyStream = ReturnType<typeof useReplyStream>;
