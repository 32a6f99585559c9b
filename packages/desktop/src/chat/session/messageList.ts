// The messages shown, replaced whole on every change so that views see it.

import { shallowRef } from 'vue';
import type { ChatMessage } from '../history';

export function useMessageList() {
  const messages = shallowRef<ChatMessage[]>([]);

  function find(id: string): ChatMessage | null {
    return messages.value.find((m) => m.id === id) ?? null;
  }

  function replaceMessage(id: string, next: ChatMessage): void {
    messages.value = messages.value.map((m) => (m.id === id ? next : m));
  }

  return {
    messages,
    find,
    replaceMessage,
    appendMessage(message: ChatMessage): void {
      messages.value = [...messages.value, message];
    },
    remove(id: string): void {
      messages.value = messages.value.filter((m) => m.id !== id);
    },
    markFailed(id: string): void {
      const current = find(id);
      if (current) replaceMessage(id, { ...current, status: 'error' });
    },
    /** A queued prompt went out. */
    markSent(id: string): void {
      const current = find(id);
      if (current?.status === 'queued') replaceMessage(id, { ...current, status: undefined });
    },
  };
}
