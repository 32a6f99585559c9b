// Prompts typed while there is no live session; sent in order once there is.

import { readonly, shallowRef, type Ref } from 'vue';

export interface QueuedPrompt {
  text: string;
  ts: number;
  /** The user message that shows the text. */
  messageId?: string;
}

export interface OfflineQueue {
  readonly items: Readonly<Ref<readonly QueuedPrompt[]>>;
  enqueue(text: string, messageId?: string): void;
  /**
   * Sends every queued text in order. With no session the texts stay queued
   * (nothing is sent without a session). A failed send puts the failed text
   * and those after it back in front of any queued meanwhile, then rethrows.
   */
  flush(): Promise<void>;
  /** Texts wait or are being sent: a new one goes behind them. */
  pending(): boolean;
  clear(): void;
}

export function useOfflineQueue(
  submit: (sessionId: string, text: string, messageId?: string) => Promise<unknown>,
  sessionId: () => string | null,
  now: () => number = Date.now,
): OfflineQueue {
  const items = shallowRef<QueuedPrompt[]>([]);
  let flushing: Promise<void> | null = null;

  async function run(): Promise<void> {
    const batch = items.value;
    items.value = [];
    for (let i = 0; i < batch.length; i += 1) {
      const item = batch[i] as QueuedPrompt;
      const session = sessionId();
      if (!session) {
        console.warn('offline queue resend skipped: sessionId not set (reconnect before session.create)');
        items.value = [...batch.slice(i), ...items.value];
        return;
      }
      try {
        await submit(session, item.text, item.messageId);
      } catch (error) {
        items.value = [...batch.slice(i), ...items.value];
        throw error;
      }
    }
  }

  return {
    items: readonly(items),
    enqueue(text, messageId) {
      items.value = [...items.value, { text, ts: now(), messageId }];
    },
    flush() {
      // One flush at a time, so two triggers cannot send a text twice.
      if (flushing) return flushing.then(() => (items.value.length ? this.flush() : undefined));
      if (items.value.length === 0) return Promise.resolve();
      const run$ = run().finally(() => {
        if (flushing === run$) flushing = null;
      });
      flushing = run$;
      return run$;
    },
    pending: () => flushing !== null || items.value.length > 0,
    clear() {
      items.value = [];
    },
  };
}
