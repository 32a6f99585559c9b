// The mail view's sources: the overview's three data views, the sequences
// with their member lists and steps, the sent mails and the replies. Each
// source holds its own state, so a failure of one tab leaves the others be.

import { reactive, readonly } from 'vue';
import { toDataViewError, useDataService, type DataViewError } from '@/data/dataService';
import { createLoadRecovery, type LoadRecovery } from '@/data/loadRecovery';
import type { Schema } from '@/data/schema';
import { DomainHealthShape, EmailStatusShape, parseShape, WeeklyOverviewShape } from '@/data/shapes';
import type { DataViewType } from '@/bindings/records';
import {
  editSequenceMessage,
  getMailSequence,
  listMailSequences,
  listOutbox,
  listReplies,
  listSequenceMessages,
  pauseMailSequence,
  removeSequenceLead,
  resumeMailSequence,
  toPanelError,
  type OutboxEntry,
  type PanelError,
  type ReplyEntry,
  type SequenceDetail,
  type SequenceMessage,
  type SequenceSummary,
  type SequenceWriteReceipt,
} from './requests';

export type Outcome = { ok: true } | { ok: false; error: string };
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export const MAIL_TAB_LABELS = [
  { key: 'overview', label: '概览' },
  { key: 'sequences', label: '序列' },
  { key: 'sent', label: '已发' },
  { key: 'replies', label: '回复' },
] as const;

export const MEMBER_STATUS: Record<string, { label: string; tone: string }> = {
  active: { label: '跟进中', tone: 'success' },
  paused: { label: '已暂停', tone: 'warn' },
  completed: { label: '已完成', tone: 'neutral' },
  aborted: { label: '已中止', tone: 'faint' },
};

export const ABORT_REASONS: Record<string, string> = {
  language_adaptation_required: '英文开发信版本未就绪；请到“设置 → 业务画像”生成并确认英文版本后，再恢复该计划。',
  profile_unavailable: '业务画像暂时不可用；请到“设置 → 业务画像”修正后，再恢复该计划。',
  legacy_language_violation: '旧冻结消息含不支持的语言字符，已停止发送；请移出该线索或重新生成安全快照。',
  language_violation: '冻结消息未通过英文语言校验，已停止发送；请检查消息或模板后重新生成。',
};

const own = <T>(table: Record<string, T>, key: string): T | undefined =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export const memberStatusLabel = (status: string) => own(MEMBER_STATUS, status)?.label ?? status;
export const memberStatusTone = (status: string) => own(MEMBER_STATUS, status)?.tone ?? 'neutral';
export const abortReasonText = (reason: string) => own(ABORT_REASONS, reason) ?? reason;

/** zh-CN month/day and two-digit hour:minute; an unparsable text as it is, a missing one as `missing`. */
export function formatMailTime(time: string | null | undefined, missing = '—'): string {
  if (!time) return missing;
  const t = Date.parse(time);
  if (Number.isNaN(t)) return time;
  return new Date(t).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export interface StepStateInput {
  message: SequenceMessage;
  savingId: number | null;
  savedId: number | null;
  /** The editor's text when this message is being edited. */
  editing?: string | null;
}

export function stepState({ message, savingId, savedId, editing }: StepStateInput): { label: string; tone: string } {
  if (message.sent_at) return { label: '已发送', tone: 'success' };
  if (message.sending) return { label: '发送中', tone: 'neutral' };
  if (message.legacy) return { label: '旧消息只读', tone: 'neutral' };
  if (savingId === message.id) return { label: '保存中', tone: 'warn' };
  if (editing !== null && editing !== undefined && editing !== message.body) return { label: '已修改未保存', tone: 'warn' };
  if (savedId === message.id) return { label: '已保存', tone: 'info' };
  return { label: '未发送', tone: 'neutral' };
}

/** Collapsed to single blanks, trimmed and cut to 180 characters. */
export function bodyPreview(body: string): string {
  const flat = body.replace(/\s+/g, ' ').trim();
  const chars = [...flat];
  return chars.length > 180 ? `${chars.slice(0, 180).join('')}…` : flat;
}

// ---- overview ----

interface PanelState<T> {
  data: T | null;
  loading: boolean;
  error: DataViewError | null;
}

const PANELS = {
  status: { view: 'mail_status', shape: EmailStatusShape },
  domainHealth: { view: 'mail_domain_health', shape: DomainHealthShape },
  weekly: { view: 'mail_weekly', shape: WeeklyOverviewShape },
} as const satisfies Record<string, { view: DataViewType; shape: Schema<unknown> }>;
export type MailPanelKey = keyof typeof PANELS;

export function useMailPanels() {
  const blank = () => ({ data: null, loading: false, error: null });
  const state = reactive({ status: blank(), domainHealth: blank(), weekly: blank() }) as {
    [K in MailPanelKey]: PanelState<ReturnType<(typeof PANELS)[K]['shape']['check']>>;
  };
  let serial = 0;
  const latest: Record<string, number> = {};
  const keys = Object.keys(PANELS) as MailPanelKey[];
  // A card whose load failed asks again by itself; its last data stays shown meanwhile.
  const recovery = Object.fromEntries(keys.map((key) => [key, createLoadRecovery(() => void load(key, true))])) as Record<
    MailPanelKey,
    LoadRecovery
  >;

  async function load(key: MailPanelKey, recovering: boolean) {
    const { view, shape } = PANELS[key];
    const mine = (latest[key] = ++serial);
    const panel = state[key] as PanelState<unknown>;
    if (!recovering) {
      recovery[key].settled();
      panel.loading = true;
      panel.error = null;
    }
    try {
      const payload = await useDataService().fetchView(view);
      const data = parseShape(view, shape as Schema<unknown>, payload.data);
      if (latest[key] === mine) {
        panel.data = data;
        panel.error = null;
        recovery[key].settled();
      }
    } catch (error) {
      if (latest[key] === mine) {
        panel.error = toDataViewError(error);
        recovery[key].failed(panel.error);
      }
    } finally {
      if (latest[key] === mine) panel.loading = false;
    }
  }

  const retryPanel = (key: MailPanelKey) => load(key, false);

  return {
    state: readonly(state) as typeof state,
    fetchAll: () => Promise.all(keys.map(retryPanel)),
    retryPanel,
  };
}

// ---- sequences ----

export function useMailSequences() {
  const state = reactive({
    summaries: [] as SequenceSummary[],
    loading: false,
    error: null as PanelError | null,
    detailSequenceId: null as string | null,
    detail: null as SequenceDetail | null,
    detailLoading: false,
    detailError: null as string | null,
  });
  let listSerial = 0;
  let detailSerial = 0;
  // Reactive so that a button stays disabled while its own write is out.
  const writing = reactive(new Set<string>());

  const recovery = createLoadRecovery(() => void reload(true));

  async function reload(recovering = false) {
    const mine = ++listSerial;
    if (!recovering) {
      recovery.settled();
      state.loading = true;
      state.error = null;
    }
    try {
      const list = await listMailSequences();
      if (mine === listSerial) {
        state.summaries = list.sequences;
        state.error = null;
        recovery.settled();
      }
    } catch (error) {
      if (mine === listSerial) recovery.failed((state.error = toPanelError(error)));
    } finally {
      if (mine === listSerial) state.loading = false;
    }
  }

  async function loadDetail(id: string) {
    // An answer for a sequence the user has since closed or switched away from is dropped.
    const mine = ++detailSerial;
    state.detailLoading = true;
    state.detailError = null;
    try {
      const detail = await getMailSequence(id);
      if (mine === detailSerial && state.detailSequenceId === id) state.detail = detail;
    } catch (error) {
      if (mine === detailSerial && state.detailSequenceId === id) {
        state.detailError = messageOf(error);
        state.detail = null;
      }
    } finally {
      if (mine === detailSerial) state.detailLoading = false;
    }
  }

  function toggleDetail(id: string) {
    detailSerial += 1;
    if (state.detailSequenceId === id) {
      state.detailSequenceId = null;
      state.detail = null;
      state.detailLoading = false;
      state.detailError = null;
      return Promise.resolve();
    }
    state.detailSequenceId = id;
    state.detail = null;
    return loadDetail(id);
  }

  async function afterWrite(id: string) {
    await reload();
    if (state.detailSequenceId === id) await loadDetail(id);
  }

  /**
   * A pause or resume answered with the members it moved: the card shows that move even when the
   * list read after it still gives the counts from before (the service's views may trail its writes).
   */
  function applyMove(id: string, receipt: SequenceWriteReceipt, paused: boolean) {
    const moved = paused ? receipt.paused_members : receipt.resumed_members;
    const summary = state.summaries.find((x) => x.sequence_id === id);
    if (moved === undefined || !summary) return;
    const counts = summary.status_counts;
    const [from, to] = paused ? (['active', 'paused'] as const) : (['paused', 'active'] as const);
    if (counts[to] >= moved && counts[from] === 0) return;
    const shift = Math.min(counts[from], moved);
    summary.status_counts = { ...counts, [from]: counts[from] - shift, [to]: Math.max(counts[to], moved) };
  }

  /** One write per key at a time: a second click while the first is out sends nothing. */
  async function write<T>(key: string, id: string, send: () => Promise<T>, after?: (answer: T) => void): Promise<Outcome> {
    if (writing.has(key)) return { ok: false, error: '操作进行中，请稍候。' };
    writing.add(key);
    let answer: T;
    try {
      answer = await send();
    } catch (error) {
      return { ok: false, error: messageOf(error) };
    } finally {
      writing.delete(key);
    }
    await afterWrite(id);
    after?.(answer);
    return { ok: true };
  }

  void reload();

  return {
    state: readonly(state) as typeof state,
    reload,
    toggleDetail,
    reloadDetail: () => (state.detailSequenceId ? loadDetail(state.detailSequenceId) : Promise.resolve()),
    /** Whether a pause or resume of this sequence is out. */
    pausing: (id: string) => writing.has(`pause:${id}`),
    setPaused: (id: string, paused: boolean) =>
      write(
        `pause:${id}`,
        id,
        () => (paused ? pauseMailSequence(id) : resumeMailSequence(id)),
        (receipt) => applyMove(id, receipt, paused),
      ),
    removeLead: (id: string, leadId: string, suppress: boolean) =>
      write(`remove:${id}:${leadId}`, id, () => removeSequenceLead(id, leadId, suppress)),
  };
}

export interface MemberStepsRequests {
  fetchMessages: typeof listSequenceMessages;
  editMessage: typeof editSequenceMessage;
}

export function useSequenceMemberSteps(
  sequenceId: string,
  leadId: string,
  requests: MemberStepsRequests = { fetchMessages: listSequenceMessages, editMessage: editSequenceMessage },
) {
  const state = reactive({
    messages: [] as SequenceMessage[],
    loading: false,
    error: null as string | null,
    savingId: null as number | null,
    savedId: null as number | null,
  });
  let serial = 0;

  async function load() {
    const mine = ++serial;
    state.loading = true;
    state.error = null;
    try {
      const list = await requests.fetchMessages(sequenceId, leadId);
      if (mine === serial) state.messages = list.messages;
    } catch (error) {
      if (mine === serial) {
        state.error = messageOf(error);
        state.messages = [];
      }
    } finally {
      if (mine === serial) state.loading = false;
    }
  }

  async function saveBody(messageId: number, body: string): Promise<Outcome> {
    if (state.savingId !== null) return { ok: false, error: '正在保存，请稍候。' };
    state.savingId = messageId;
    state.savedId = null;
    state.error = null;
    try {
      await requests.editMessage(messageId, { body });
    } catch (error) {
      state.error = messageOf(error);
      state.savingId = null;
      return { ok: false, error: state.error };
    }
    await load();
    state.savingId = null;
    if (state.error) return { ok: false, error: state.error };
    state.savedId = messageId;
    return { ok: true };
  }

  void load();
  return { state: readonly(state) as typeof state, load, saveBody };
}

// ---- sent and replies ----

export const OUTBOX_PAGE = 50;

export function useMailOutbox(limit = OUTBOX_PAGE) {
  const state = reactive({
    rows: [] as OutboxEntry[],
    total: 0,
    limit,
    offset: 0,
    loading: false,
    error: null as PanelError | null,
    hasMore: false,
  });
  let serial = 0;
  const recovery = createLoadRecovery(() => void read(0, false, true));

  async function read(offset: number, append: boolean, recovering = false) {
    const mine = ++serial;
    if (!recovering) {
      recovery.settled();
      state.loading = true;
      state.error = null;
    }
    try {
      const page = await listOutbox({ offset, limit });
      if (mine !== serial) return;
      state.rows = append ? [...state.rows, ...page.outbox] : page.outbox;
      state.total = page.total;
      state.offset = offset;
      state.error = null;
      recovery.settled();
    } catch (error) {
      if (mine === serial) recovery.failed((state.error = toPanelError(error)));
    } finally {
      if (mine === serial) {
        state.loading = false;
        state.hasMore = state.rows.length < state.total;
      }
    }
  }

  void read(0, false);
  return {
    state: readonly(state) as typeof state,
    reload: () => read(0, false),
    loadMore: () => (state.loading || !state.hasMore ? Promise.resolve() : read(state.offset + limit, true)),
  };
}

export function useMailReplies(limit = 100) {
  const state = reactive({ replies: [] as ReplyEntry[], total: 0, loading: false, error: null as PanelError | null });
  let serial = 0;
  const recovery = createLoadRecovery(() => void reload(true));
  async function reload(recovering = false) {
    const mine = ++serial;
    if (!recovering) {
      recovery.settled();
      state.loading = true;
      state.error = null;
    }
    try {
      const list = await listReplies({ limit });
      if (mine === serial) {
        state.replies = list.replies;
        state.total = list.total;
        state.error = null;
        recovery.settled();
      }
    } catch (error) {
      if (mine === serial) recovery.failed((state.error = toPanelError(error)));
    } finally {
      if (mine === serial) state.loading = false;
    }
  }
  void reload();
  return { state: readonly(state) as typeof state, reload };
}
