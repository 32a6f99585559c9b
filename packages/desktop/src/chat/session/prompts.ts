// What the user sends: a prompt, a skill chain, or a stop of the turn under way.

import type { Ref } from 'vue';
import type { ChatMessage } from '../history';
import type { OfflineQueue } from '../offlineQueue';
import { isAbortError, isObject, type ConnectionState, type GatewayRpcClient } from '../rpcClient';
import type { ReplyStream } from './replyStream';

export const NOT_CONNECTED = '尚未连接到 ostrel serve';

/** There is no live session to send to; nothing was sent. */
export class NotConnectedError extends Error {
  override name = 'NotConnectedError';
  constructor() {
    super(NOT_CONNECTED);
  }
}

export interface PromptDeps {
  client: GatewayRpcClient;
  stream: ReplyStream;
  queue: OfflineQueue;
  state: Readonly<Ref<ConnectionState>>;
  liveSessionId: Readonly<Ref<string | null>>;
  randomId: () => string;
  reloadSkills: () => void;
  /** Withdraws the running tool's progress. */
  resetProgress: () => void;
  /** The gateway took a prompt: the session now holds a turn. */
  turnSent: () => void;
  /** The gateway stopped the turn under way. */
  turnStopped: () => void;
}

export function usePrompts(deps: PromptDeps) {
  const { client, stream, queue, state, liveSessionId, randomId, reloadSkills, resetProgress } = deps;
  function send(text: string): void {
    const message: ChatMessage = { id: randomId(), role: 'user', content: text, ts: Date.now() };
    const online = state.value === 'open' && liveSessionId.value !== null;
    // Prompts go out in the order typed: behind those still waiting in the queue.
    if (!online || queue.pending()) {
      stream.appendMessage({ ...message, status: 'queued' });
      queue.enqueue(text, message.id);
      if (online) queue.flush().catch((error: unknown) => console.error('offline queue flush failed:', error));
      return;
    }
    // Only a prompt that goes out now begins a turn: a queued one must not end the turn it waits behind.
    stream.newTurn();
    stream.appendMessage(message);
    const handle = stream.beginWait();
    client.request('prompt.submit', { session_id: liveSessionId.value, text }, undefined, handle.signal).then(deps.turnSent, (error: unknown) => {
      stream.endWait(handle);
      if (isAbortError(error)) return;
      console.error('prompt.submit failed:', error);
      stream.markFailed(message.id);
    });
  }

  async function sendSkillMessage(name: string, arg: string): Promise<void> {
    if (state.value !== 'open' || !liveSessionId.value) throw new NotConnectedError();
    stream.newTurn();
    const handle = stream.beginWait();
    let message: ChatMessage;
    let expanded: string;
    try {
      const reply = await client.request<unknown>('command.dispatch', { name, arg }, undefined, handle.signal);
      const r = isObject(reply) ? reply : {};
      if (r.type !== 'skill' || typeof r.message !== 'string' || r.message === '') {
        throw new Error(`command.dispatch 返回异常（type=${String(r.type)}），消息未发送`);
      }
      expanded = r.message;
      message = {
        id: randomId(),
        role: 'user',
        content: typeof r.display === 'string' && r.display !== '' ? r.display : `/${name} ${arg}`,
        ts: Date.now(),
        skill: { name: typeof r.name === 'string' && r.name !== '' ? r.name : name, prompt: arg, expanded },
      };
      stream.appendMessage(message);
    } catch (error) {
      stream.endWait(handle);
      if (isAbortError(error)) return;
      console.error('skill 链 dispatch 失败（未发送，重拉 skills 快照）:', error);
      reloadSkills();
      throw error;
    }
    const sessionId = liveSessionId.value;
    try {
      if (!sessionId) throw new Error(NOT_CONNECTED);
      await client.request('prompt.submit', { session_id: sessionId, text: expanded }, undefined, handle.signal);
      deps.turnSent();
    } catch (error) {
      stream.endWait(handle);
      if (isAbortError(error)) return;
      console.error('skill 链 prompt.submit failed:', error);
      stream.markFailed(message.id);
    }
  }

  function interruptTurn(): void {
    const active = stream.busy();
    stream.stop();
    if (active) stream.markStopped();
    stream.draftingId.value = null;
    resetProgress();
    const sessionId = liveSessionId.value;
    if (sessionId) {
      client
        .request('session.interrupt', { session_id: sessionId })
        .then(deps.turnStopped, (error: unknown) => console.error('session.interrupt failed（本地已取消，服务端 turn 可能仍在跑）:', error));
    }
  }

  return { send, sendSkillMessage, cancelWait: stream.stop, interruptTurn };
}

/** Sends a prompt that waited in the queue, once the reply to the one before is done. */
export function queuedPromptSender(deps: Pick<PromptDeps, 'client' | 'stream' | 'state' | 'liveSessionId' | 'turnSent'>) {
  const { client, stream, state, liveSessionId } = deps;
  return async (sessionId: string, text: string, messageId?: string): Promise<void> => {
    // One turn at a time: the gateway takes no prompt while a turn is under way.
    await stream.whenIdle();
    if (state.value !== 'open' || liveSessionId.value !== sessionId) throw new Error(NOT_CONNECTED);
    stream.newTurn();
    await client.request('prompt.submit', { session_id: sessionId, text });
    deps.turnSent();
    stream.queuedTurnStarted();
    if (messageId) stream.markSent(messageId);
  };
}
