// A resumed session's stored history, fetched a page at a time from the newest.

import { ref } from 'vue';
import { commands } from '@/bindings/commands';
import type { GatewayMode } from '@/bindings/records';
import {
  historyToMessages,
  HISTORY_CAP,
  HISTORY_PAGE_SIZE,
  parseStoredHistory,
  type ChatMessage,
  type StoredMessage,
} from '../history';
import { errorText } from './listeners';

export interface GatewayAuth {
  gatewayUrl: string;
  token: string;
  mode: GatewayMode;
  profile: string | null;
}

export async function fetchHistoryPage(record: GatewayAuth, storedId: string, offset: number): Promise<StoredMessage[]> {
  const reply = await commands.fetchSessionMessages(
    record.gatewayUrl,
    record.token,
    record.mode,
    storedId,
    record.profile,
    HISTORY_PAGE_SIZE,
    offset,
  );
  if (reply.status === 'error') throw new Error(errorText(reply.error));
  const parsed = parseStoredHistory(reply.data);
  if (!parsed.ok) throw new Error(`会话消息数据结构不匹配: ${parsed.message}`);
  return parsed.value.messages;
}

export function useHistoryPaging() {
  const historyTruncated = ref(false);
  const hasOlderHistory = ref(false);
  const loadingOlder = ref(false);
  const historyLoadFailed = ref(false);
  let rawHistory: StoredMessage[] = [];
  let historyIds = new Set<string>();
  let historyOffset = 0;

  function clear(): void {
    rawHistory = [];
    historyIds = new Set();
    historyOffset = 0;
    hasOlderHistory.value = false;
    loadingOlder.value = false;
    historyLoadFailed.value = false;
    historyTruncated.value = false;
  }

  /** Takes the newest page of a resumed session. */
  function start(page: StoredMessage[]): void {
    historyTruncated.value = page.length >= HISTORY_CAP;
    rawHistory = [...page];
    historyIds = new Set(page.map((m) => String(m.id)));
    historyOffset = HISTORY_PAGE_SIZE;
    hasOlderHistory.value = page.length >= HISTORY_PAGE_SIZE;
    loadingOlder.value = false;
    historyLoadFailed.value = false;
  }

  /**
   * Fetches the next older page and returns the messages to show, or null
   * when nothing changes (nothing older, a failure, or a switch meanwhile).
   */
  async function loadOlder(
    record: GatewayAuth | null,
    storedId: string | null,
    stillCurrent: () => boolean,
    shown: () => readonly ChatMessage[],
  ): Promise<ChatMessage[] | null> {
    if (loadingOlder.value || !hasOlderHistory.value || !storedId || !record) return null;
    loadingOlder.value = true;
    try {
      const page = await fetchHistoryPage(record, storedId, historyOffset);
      if (!stillCurrent()) return null;
      const knownBefore = historyIds;
      const fresh = page.filter((m) => !knownBefore.has(String(m.id)));
      let next: ChatMessage[] | null = null;
      if (fresh.length) {
        rawHistory = [...fresh, ...rawHistory];
        const current = shown();
        const existing = new Map(current.map((m) => [m.id, m]));
        const restored = historyToMessages(rawHistory).map((m) => existing.get(m.id) ?? m);
        const restoredIds = new Set(restored.map((m) => m.id));
        // Messages of this page's life (live turns, result cards) stay below the history.
        const live = current.filter((m) => !knownBefore.has(m.id) && !restoredIds.has(m.id));
        next = [...restored, ...live];
        historyIds = new Set([...knownBefore, ...fresh.map((m) => String(m.id))]);
      }
      historyOffset += HISTORY_PAGE_SIZE;
      if (page.length < HISTORY_PAGE_SIZE || fresh.length === 0 || rawHistory.length >= HISTORY_CAP) {
        hasOlderHistory.value = false;
        if (rawHistory.length >= HISTORY_CAP) historyTruncated.value = true;
      }
      historyLoadFailed.value = false;
      return next;
    } catch (error) {
      console.error('加载更早历史失败:', error);
      historyLoadFailed.value = true;
      return null;
    } finally {
      loadingOlder.value = false;
    }
  }

  return { historyTruncated, hasOlderHistory, loadingOlder, historyLoadFailed, clear, start, loadOlder };
}
