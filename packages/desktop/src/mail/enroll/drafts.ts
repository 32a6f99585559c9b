// The user's edits of the previewed messages. A draft is kept across
// regenerations and compared with the message it stands for, so saving
// sends only what differs; the texts the service generated tell the
// user's own edits apart.

import type { PreviewEditsResult, PreviewStatus } from '../requests';
import { draftFailureOf, messageOf, problemOf } from './failures';
import type { ReviewMarks } from './reviewMarks';
import { messageKey, shownKeys, shownMessage, type EnrollRequests, type EnrollState, type Outcome } from './state';

interface Text {
  subject: string;
  body: string;
}

const differs = (a: Text, b: Text) => a.subject !== b.subject || a.body !== b.body;

/** Dirty: not yet what the preview shows; saved: the preview shows it and it is the user's own text. */
function marksOf(text: Text, shown: Text, generated: Text) {
  const dirty = differs(text, shown);
  return { dirty, saved: !dirty && differs(text, generated) };
}

export function createDrafts(state: EnrollState, requests: Pick<EnrollRequests, 'savePreviewEdits'>, marks: ReviewMarks) {
  const generated = new Map<string, Text>();

  function recount() {
    let n = 0;
    for (const [key, draft] of Object.entries(state.drafts)) {
      const gen = generated.get(key);
      if (gen && differs(gen, draft)) n += 1;
    }
    state.draftCount = n;
  }

  /** A new preview is shown: its texts become the generated ones and every draft is compared with them. */
  function takeIn(status: PreviewStatus) {
    generated.clear();
    for (const m of status.messages) generated.set(messageKey(m.lead_id, m.step), { subject: m.subject, body: m.body });
    // The new preview may not hold what the user wrote: a confirm saves what differs.
    for (const [key, draft] of Object.entries(state.drafts)) {
      const m = status.messages.find((x) => messageKey(x.lead_id, x.step) === key);
      if (!m) continue;
      state.drafts[key] = { ...draft, ...marksOf(draft, m, generated.get(key)!) };
    }
    recount();
  }

  /** A regeneration begins: the drafts stay, and the user is told how many edits wait for review. */
  function keepForNewPreview() {
    const kept = state.draftCount;
    generated.clear();
    state.draftNotice = kept > 0 ? `已保留 ${kept} 处手填修改；请在本次预览中复核后再确认。` : null;
  }

  function edit(leadId: string, step: number, patch: { subject?: string; body?: string }) {
    const m = shownMessage(state, leadId, step);
    if (!m) return;
    const key = messageKey(leadId, step);
    const draft = state.drafts[key];
    const text = { subject: patch.subject ?? draft?.subject ?? m.subject, body: patch.body ?? draft?.body ?? m.body };
    state.drafts[key] = { lead_id: leadId, step, ...text, ...marksOf(text, m, generated.get(key) ?? m) };
    recount();
    marks.unmark(key);
    state.draftError = null;
  }

  function restore(leadId: string, step: number) {
    const key = messageKey(leadId, step);
    const gen = generated.get(key);
    const m = shownMessage(state, leadId, step);
    if (!gen || !m) return;
    state.drafts[key] = { lead_id: leadId, step, subject: gen.subject, body: gen.body, dirty: differs(gen, m), saved: false };
    recount();
    marks.unmark(key);
    state.draftError = null;
    state.draftNotice = null;
  }

  async function copy(leadId: string, step: number): Promise<boolean> {
    const m = shownMessage(state, leadId, step);
    if (!m) return false;
    const body = state.drafts[messageKey(leadId, step)]?.body ?? m.body;
    try {
      await navigator.clipboard.writeText(body);
      state.draftError = null;
      return true;
    } catch (error) {
      state.draftError = `复制正文失败：${messageOf(error)}`;
      return false;
    }
  }

  function failSave(error: unknown): Outcome {
    state.draftError = `草稿保存失败：${messageOf(error)}`;
    state.errorProblem = problemOf(error);
    state.draftFailure = draftFailureOf(error);
    if (state.draftFailure === 'expired') {
      state.draftNotice = '预览会话已过期。本地草稿仍保留；重新生成后请逐封复核再确认。';
    }
    return { ok: false, error: state.draftError };
  }

  async function save(): Promise<Outcome> {
    const token = state.previewToken;
    if (!token) return { ok: false, error: '预览会话不存在或已过期。' };
    const keys = shownKeys(state);
    const toSend = Object.entries(state.drafts).filter(([key, d]) => d.dirty && keys.has(key));
    if (toSend.length === 0) return { ok: true };
    const result = state.result!;
    let reply: PreviewEditsResult;
    try {
      reply = await requests.savePreviewEdits(
        token,
        toSend.map(([, d]) => ({ lead_id: d.lead_id, step: d.step, subject: d.subject, body: d.body })),
        result.payload_revision ?? 0,
      );
    } catch (error) {
      return failSave(error);
    }
    // A reply for a preview that is no longer shown must not touch the new one.
    if (state.previewToken !== token || state.result !== result) return { ok: false, error: '预览未就绪——请回到生成页确认' };
    result.payload_revision = reply.payload_revision;
    for (const r of reply.messages) {
      const m = result.messages.find((x) => x.lead_id === r.lead_id && x.step === r.step);
      if (m) Object.assign(m, { subject: r.subject, body: r.body, footer: r.footer });
    }
    for (const [key, d] of toSend) {
      const r = reply.messages.find((x) => messageKey(x.lead_id, x.step) === key);
      if (r && r.subject === d.subject && r.body === d.body) state.drafts[key] = { ...d, dirty: false, saved: true };
    }
    recount();
    state.errorProblem = null;
    state.draftError = null;
    state.draftFailure = null;
    state.draftNotice = null;
    return { ok: true };
  }

  return { takeIn, keepForNewPreview, edit, restore, copy, save };
}

export type Drafts = ReturnType<typeof createDrafts>;
