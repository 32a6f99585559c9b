// The user's review marks on the shown messages. A mark lasts as long as
// its message is in the preview; an edit of the message takes it away.

import type { PreviewMessage } from '../requests';
import { messageKey, shownKeys, shownMessage, type EnrollState } from './state';

export function createReviewMarks(state: EnrollState) {
  /** Drops the marks of messages no longer shown and counts what is left to review. */
  function recount() {
    const keys = shownKeys(state);
    const kept: Record<string, true> = {};
    for (const key of Object.keys(state.reviewed)) if (keys.has(key)) kept[key] = true;
    state.reviewed = kept;
    state.reviewedCount = Object.keys(kept).length;
    state.unreviewedCount = keys.size - state.reviewedCount;
  }

  function unmark(key: string) {
    if (!(key in state.reviewed)) return;
    const next = { ...state.reviewed };
    delete next[key];
    state.reviewed = next;
    recount();
  }

  function mark(leadId: string, step: number, flag = true) {
    if (!shownMessage(state, leadId, step)) return;
    const key = messageKey(leadId, step);
    const next = { ...state.reviewed };
    if (flag) next[key] = true;
    else delete next[key];
    state.reviewed = next;
    recount();
  }

  function markWhere(test: (m: PreviewMessage) => boolean) {
    const next = { ...state.reviewed };
    for (const m of state.result?.messages ?? []) if (test(m)) next[messageKey(m.lead_id, m.step)] = true;
    state.reviewed = next;
    recount();
  }

  function clear() {
    state.reviewed = {};
    state.reviewedCount = 0;
    state.unreviewedCount = 0;
  }

  return { recount, unmark, mark, markWhere, clear };
}

export type ReviewMarks = ReturnType<typeof createReviewMarks>;
