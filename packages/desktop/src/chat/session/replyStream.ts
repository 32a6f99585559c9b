// The conversation's messages and the reply being streamed into it.

import { ref, shallowRef } from 'vue';
import type { ChatMessage } from '../history';
import { isObject, type EventParams } from '../rpcClient';
import type { WindowFocus } from '../windowFocus';

const NOTIFY_BODY_MAX = 100;

export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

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

export function useReplyStream({ frames, onUnseenReply, onReplyDone, focus, notify, randomId }: ReplyStreamDeps) {
  const messages = shallowRef<ChatMessage[]>([]);
  const draftingId = ref<string | null>(null);
  const isWaiting = ref(false);
  /** The prompt under way, aborted by a stop or a sign-out. */
  let abort: AbortController | null = null;
  // Set by a stop: the rest of that turn's text is not shown.
  let interrupted = false;
  // The turn under way began on a channel that was lost: the text of it that
  // arrives now is its end only, so it is not shown in pieces; its completion
  // brings the whole reply (or `onUnseenReply` fetches it).
  let midTurn = false;
  // A queued prompt went out and its turn has not completed: the next one waits,
  // since the gateway takes one turn at a time.
  let queuedTurn = false;
  let idleWaiters: (() => void)[] = [];
  // Streamed text not yet applied to the drafting message (one update per frame).
  let pendingDelta = '';
  let deltaFrame: number | null = null;

  function replaceMessage(id: string, next: ChatMessage): void {
    messages.value = messages.value.map((m) => (m.id === id ? next : m));
  }

  function appendMessage(message: ChatMessage): void {
    messages.value = [...messages.value, message];
  }

  function markFailed(id: string): void {
    const current = messages.value.find((m) => m.id === id);
    if (current) replaceMessage(id, { ...current, status: 'error' });
  }

  /** A queued prompt went out. */
  function markSent(id: string): void {
    const current = messages.value.find((m) => m.id === id);
    if (current?.status === 'queued') replaceMessage(id, { ...current, status: undefined });
  }

  function drafting(): ChatMessage | null {
    const id = draftingId.value;
    if (id === null) return null;
    return messages.value.find((m) => m.id === id) ?? null;
  }

  function flushDelta(): void {
    if (deltaFrame !== null) {
      frames.cancel(deltaFrame);
      deltaFrame = null;
    }
    if (pendingDelta === '') return;
    const text = pendingDelta;
    pendingDelta = '';
    const current = drafting();
    if (current) replaceMessage(current.id, { ...current, content: current.content + text });
  }

  function dropDrafting(): void {
    flushDelta();
    draftingId.value = null;
  }

  function discardPendingDelta(): void {
    if (deltaFrame !== null) frames.cancel(deltaFrame);
    deltaFrame = null;
    pendingDelta = '';
  }

  /** Starts a prompt's wait; the returned handle aborts it. */
  function beginWait(): AbortController {
    isWaiting.value = true;
    const handle = new AbortController();
    abort = handle;
    return handle;
  }

  function endWait(handle: AbortController): void {
    if (abort === handle) abort = null;
    isWaiting.value = false;
  }

  function onDelta(params: EventParams): void {
    if (interrupted) return;
    if (midTurn) {
      isWaiting.value = true;
      return;
    }
    const payload = isObject(params.payload) ? params.payload : {};
    const text = typeof payload.text === 'string' ? payload.text : '';
    isWaiting.value = false;
    abort = null;
    if (drafting() === null) {
      const id = randomId();
      appendMessage({ id, role: 'assistant', content: text, ts: Date.now() });
      draftingId.value = id;
      return;
    }
    pendingDelta += text;
    if (deltaFrame === null) {
      deltaFrame = frames.request(() => {
        deltaFrame = null;
        flushDelta();
      });
    }
  }

  function onComplete(params: EventParams): void {
    const payload = isObject(params.payload) ? params.payload : {};
    // The completion's own text is the whole reply, whatever reached us of it.
    const whole = typeof payload.text === 'string' && payload.text !== '' ? payload.text : null;
    const stopped = interrupted;
    const unseen = midTurn;
    interrupted = false;
    midTurn = false;
    isWaiting.value = false;
    abort = null;
    flushDelta();
    const current = drafting();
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
    const body = reply === '' ? '回复完成' : Array.from(reply).slice(0, NOTIFY_BODY_MAX).join('');
    notify('Agent 回复完成', body).catch((error: unknown) => console.warn('回复完成通知失败:', error));
  }

  /** Stops showing the turn under way: its wait ends and later text of it is dropped. */
  function stop(): void {
    abort?.abort();
    abort = null;
    isWaiting.value = false;
    flushDelta();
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
    abort?.abort();
    abort = null;
    discardPendingDelta();
    messages.value = next;
    draftingId.value = null;
    isWaiting.value = false;
    interrupted = false;
    midTurn = false;
    queuedTurn = false;
    releaseIdle();
  }

  /** Shows another session's messages in place of the current ones. */
  function show(next: ChatMessage[]): void {
    discardPendingDelta();
    draftingId.value = null;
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
  }

  function busy(): boolean {
    return draftingId.value !== null || isWaiting.value;
  }

  /** A turn of the session is under way whose start was on a lost channel. */
  function awaitingLostTurn(): boolean {
    return midTurn;
  }

  function releaseIdle(): void {
    if (busy() || queuedTurn || midTurn) return;
    const waiters = idleWaiters;
    idleWaiters = [];
    for (const resolve of waiters) resolve();
  }

  /** Resolves once no turn is under way (at once when none is); a lost channel also releases it. */
  function whenIdle(): Promise<void> {
    if (!busy() && !queuedTurn && !midTurn) return Promise.resolve();
    return new Promise((resolve) => idleWaiters.push(resolve));
  }

  function queuedTurnStarted(): void {
    queuedTurn = true;
  }

  return {
    messages,
    draftingId,
    isWaiting,
    replaceMessage,
    appendMessage,
    markFailed,
    markSent,
    flushDelta,
    dropDrafting,
    discardPendingDelta,
    beginWait,
    endWait,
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
    queuedTurnStarted,
    awaitingLostTurn,
    /** A closed channel ends the turn it carried here; its end may come on the next one. */
    channelLost(): void {
      if ((busy() || queuedTurn) && !interrupted) {
        // Shown whole or not at all: the part that came is withdrawn, the
        // agent is shown at work, and the completion brings the whole reply.
        midTurn = true;
        discardPendingDelta();
        const partial = draftingId.value;
        if (partial !== null) messages.value = messages.value.filter((m) => m.id !== partial);
        draftingId.value = null;
        isWaiting.value = true;
      } else {
        dropDrafting();
        isWaiting.value = false;
      }
      interrupted = false;
      queuedTurn = false;
      // Waiting prompts find no session now and stay queued.
      const waiters = idleWaiters;
      idleWaiters = [];
      for (const resolve of waiters) resolve();
    },
  };
}

export type ReplyStream = ReturnType<typeof useReplyStream>;
