import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import MailSequencesTab from '@/mail/components/MailSequencesTab.vue';

const calls: string[] = [];
type Handler = (path: string, body?: unknown) => unknown | Promise<unknown>;
let handler: Handler;

vi.mock('@/data/dataService', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/data/dataService')>();
  const answer = (method: string) => async (path: string, body?: unknown) => {
    calls.push(`${method} ${path}`);
    return handler(path, body);
  };
  const client = { getData: answer('GET'), postData: answer('POST'), patchData: answer('PATCH'), putData: answer('PUT'), fetchView: answer('VIEW') };
  return { ...real, useDataService: () => client };
});

import { bodyPreview, formatMailTime, stepState, useMailOutbox, useMailPanels, useMailReplies, useMailSequences, useSequenceMemberSteps } from '@/mail/mailView';
import { DataViewError } from '@/data/dataService';
import { RECOVERY_RETRY_MS } from '@/data/loadRecovery';
import type { SequenceMessage } from '@/mail/requests';

const counts = { active: 1, paused: 0, completed: 0, aborted: 0 };
const summary = (id: string) => ({ sequence_id: id, name: id, total_members: 1, status_counts: counts });
const detail = (id: string) => ({
  sequence_id: id,
  sequence: { name: id, rhythm: '', step_intervals: [0], step_templates: ['b2b-intro'] },
  total_members: 1,
  members: [{ lead_id: `${id}-lead`, company_name: 'A', email: 'a@x' }],
});

beforeEach(() => {
  calls.length = 0;
  handler = (path) => {
    if (path === '/api/v1/mail/sequences') return { sequences: [summary('s1'), summary('s2')] };
    const id = /sequence_id=([^&]+)/.exec(path)?.[1];
    if (id) return detail(id);
    return {};
  };
});

describe('sequences', () => {
  it('drops a detail answer for a sequence the user has switched away from', async () => {
    const releases: (() => void)[] = [];
    handler = (path) => {
      if (path === '/api/v1/mail/sequences') return { sequences: [summary('s1'), summary('s2')] };
      const id = /sequence_id=([^&]+)/.exec(path)![1]!;
      return new Promise((resolve) => releases.push(() => resolve(detail(id))));
    };
    const seq = useMailSequences();
    await flushPromises();
    void seq.toggleDetail('s1');
    void seq.toggleDetail('s2');
    await flushPromises();
    releases[1]!();
    await flushPromises();
    releases[0]!();
    await flushPromises();
    expect(seq.state.detailSequenceId).toBe('s2');
    expect(seq.state.detail?.sequence_id).toBe('s2');
    await seq.toggleDetail('s2');
    expect([seq.state.detailSequenceId, seq.state.detail]).toEqual([null, null]);
  });

  it('sends one removal while it runs, then reloads the list and the open detail', async () => {
    let release!: () => void;
    const base = handler;
    handler = (path, body) =>
      path.endsWith('remove-lead') ? new Promise((resolve) => (release = () => resolve({ sequence_id: 's1', lead_id: 'l', removed: true, suppress: false }))) : base(path, body);
    const seq = useMailSequences();
    await seq.toggleDetail('s1');
    calls.length = 0;
    const first = seq.removeLead('s1', 'l', false);
    expect(await seq.removeLead('s1', 'l', true)).toMatchObject({ ok: false });
    release();
    expect(await first).toEqual({ ok: true });
    expect(calls).toEqual(['POST /api/v1/mail/sequence/remove-lead', 'GET /api/v1/mail/sequences', 'GET /api/v1/mail/sequences?sequence_id=s1']);
  });

  it('a second press of 暂停 while its own write is out sends nothing and reports no failure', async () => {
    let release!: () => void;
    const base = handler;
    handler = (path, body) =>
      path.endsWith('/pause') ? new Promise((resolve) => (release = () => resolve({ sequence_id: 's1', paused_members: 1 }))) : base(path, body);
    const w = mount(MailSequencesTab);
    await flushPromises();
    const pause = () => w.findAll('button').find((b) => b.text() === '暂停')!;
    await pause().trigger('click');
    await w.findAll('button').find((b) => b.text() === '暂停 1 人')!.trigger('click');
    expect(pause().attributes('disabled')).toBeDefined();
    await pause().trigger('click');
    release();
    await flushPromises();
    expect(calls.filter((c) => c.endsWith('/pause'))).toHaveLength(1);
    expect(w.find('[role=alert]').exists()).toBe(false);
    expect(pause().attributes('disabled')).toBeUndefined();
    w.unmount();
  });

  it('asks before a pause, naming the count, and shows the paused members from its answer over a trailing list', async () => {
    const base = handler;
    const big = { ...summary('s1'), total_members: 44, status_counts: { ...counts, active: 44 } };
    handler = (path, body) => {
      // The list read right after the write still gives the counts from before it.
      if (path === '/api/v1/mail/sequences') return { sequences: [big] };
      if (path.endsWith('/pause')) return { sequence_id: 's1', paused_members: 44 };
      if (path.endsWith('/resume')) return { sequence_id: 's1', resumed_members: 44 };
      return base(path, body);
    };
    const w = mount(MailSequencesTab, { attachTo: document.body });
    await flushPromises();
    const byText = (t: string) => w.findAll('button').find((b) => b.text() === t);
    await byText('暂停')!.trigger('click', { detail: 1 });
    await byText('暂停')!.trigger('click', { detail: 2 });
    expect(w.text()).toContain('44 人的后续跟进邮件将停发');
    expect(calls.filter((c) => c.endsWith('/pause'))).toHaveLength(0);
    await byText('暂停 44 人')!.trigger('click');
    await flushPromises();
    expect(calls.filter((c) => c.endsWith('/pause'))).toHaveLength(1);
    expect(w.find('[data-paused-count]').text()).toBe('已暂停 44');
    expect(byText('暂停')).toBeUndefined();
    // 恢复 now stands where 暂停 stood: the second click of a double-click does not resume.
    await byText('恢复')!.trigger('click', { detail: 2 });
    await flushPromises();
    expect(calls.filter((c) => c.endsWith('/resume'))).toHaveLength(0);
    await byText('恢复')!.trigger('click', { detail: 1 });
    await flushPromises();
    expect(calls.filter((c) => c.endsWith('/resume'))).toHaveLength(1);
    expect(w.find('[data-paused-count]').exists()).toBe(false);
    w.unmount();
  });

  it('leaves the list as it was when a pause fails', async () => {
    const base = handler;
    handler = (path, body) => {
      if (path.endsWith('/pause')) throw new Error('[upstream] boom');
      return base(path, body);
    };
    const seq = useMailSequences();
    await flushPromises();
    calls.length = 0;
    expect(await seq.setPaused('s1', true)).toEqual({ ok: false, error: '[upstream] boom' });
    expect(calls).toEqual(['POST /api/v1/mail/sequence/pause']);
    expect(seq.state.summaries).toHaveLength(2);
  });
});

describe('member steps', () => {
  const message = (id: number, extra: Partial<SequenceMessage> = {}): SequenceMessage => ({
    id,
    step: id,
    subject: 's',
    body: 'b',
    footer: '',
    sent_at: null,
    sending: false,
    legacy: false,
    editable: true,
    edited_at: null,
    target_language: 'en',
    ...extra,
  });

  it('saves a body, reloads and marks it saved; a failed save keeps the error', async () => {
    const fetchMessages = vi.fn(async () => ({ messages: [message(1)] }));
    const editMessage = vi.fn(async () => ({ message_id: 1, edited: true }));
    const steps = useSequenceMemberSteps('s1', 'c1', { fetchMessages, editMessage });
    await flushPromises();
    expect(await steps.saveBody(1, 'new')).toEqual({ ok: true });
    expect(editMessage).toHaveBeenCalledWith(1, { body: 'new' });
    expect(fetchMessages).toHaveBeenCalledTimes(2);
    expect([steps.state.savedId, steps.state.savingId]).toEqual([1, null]);
    editMessage.mockRejectedValueOnce(new Error('[upstream] 409 already sent'));
    expect(await steps.saveBody(1, 'x')).toEqual({ ok: false, error: '[upstream] 409 already sent' });
    expect([steps.state.savedId, steps.state.savingId, steps.state.error]).toEqual([null, null, '[upstream] 409 already sent']);
  });

  it.each([
    ['sent', { sent_at: '2026-01-01T00:00:00Z', sending: true }, null, '已发送'],
    ['sending', { sending: true, legacy: true }, null, '发送中'],
    ['legacy', { legacy: true }, null, '旧消息只读'],
    ['edited', {}, 'changed', '已修改未保存'],
    ['edited back', {}, 'b', '未发送'],
  ])('step state %s', (_name, extra, editing, label) => {
    expect(stepState({ message: message(1, extra), savingId: null, savedId: null, editing }).label).toBe(label);
  });

  it('shows saving before saved', () => {
    expect(stepState({ message: message(2), savingId: 2, savedId: 2 }).label).toBe('保存中');
    expect(stepState({ message: message(2), savingId: null, savedId: 2 }).label).toBe('已保存');
  });
});

describe('outbox', () => {
  it('pages 120 mails in three reads and stops', async () => {
    const rows = Array.from({ length: 120 }, (_, i) => ({ id: i + 1, lead_id: `c${i}` }));
    handler = (path) => {
      const offset = Number(/offset=(\d+)/.exec(path)![1]);
      return { outbox: rows.slice(offset, offset + 50), total: 120, limit: 50, offset };
    };
    const outbox = useMailOutbox();
    await flushPromises();
    expect([outbox.state.rows.length, outbox.state.hasMore]).toEqual([50, true]);
    await outbox.loadMore();
    await outbox.loadMore();
    expect([outbox.state.rows.length, outbox.state.hasMore]).toEqual([120, false]);
    await outbox.loadMore();
    expect(calls).toEqual([
      'GET /api/v1/mail/outbox?offset=0&limit=50',
      'GET /api/v1/mail/outbox?offset=50&limit=50',
      'GET /api/v1/mail/outbox?offset=100&limit=50',
    ]);
  });
});

describe('a mail read that failed', () => {
  const weekly = {
    period: { start: 's', end: 'e' },
    leads: { grade_a: 1, grade_b: 2, grade_c: 3, total_new: 6 },
    email: { sent: 1, replied: 0, reply_rate: 0, bounced: 0, bounce_rate: 0 },
    domain_health: { healthy: 1, warning: 0, critical: 0 },
  };
  const reply = (tag: string) => ({
    id: 1, company_id: tag, imap_uid: 'u', from_email: '', subject: null, body_text: null, received_at: null, classification: '', created_at: null,
  });
  // Each loader: how to make it (and what it shows), the path it reads, an answer of one item named by `tag`.
  let shown: () => unknown[] = () => [];
  it.each([
    ['the sequences', () => { const v = useMailSequences(); shown = () => v.state.summaries.map((x) => x.sequence_id); return v; }, /sequences$/, (tag: string) => ({ sequences: [summary(tag)] })],
    ['the outbox', () => { const v = useMailOutbox(); shown = () => v.state.rows.map((x) => x.lead_id); return v; }, /outbox/, (tag: string) => ({ outbox: [{ id: 1, lead_id: tag }], total: 1, limit: 50, offset: 0 })],
    ['the replies', () => { const v = useMailReplies(); shown = () => v.state.replies.map((x) => x.company_id); return v; }, /replies/, (tag: string) => ({ replies: [reply(tag)], total: 1, limit: 100 })],
  ] as const)('keeps %s shown under the failure and asks again by itself', async (_name, make, path, answer) => {
    vi.useFakeTimers();
    try {
      let down = false;
      let tag = 'first';
      handler = (p) => {
        if (!path.test(p)) return {};
        if (down) throw new DataViewError('upstream', true, 'injected fault: internal server error');
        return answer(tag);
      };
      const view = make();
      await vi.advanceTimersByTimeAsync(0);
      expect(shown()).toEqual(['first']);
      down = true;
      await view.reload();
      expect((view as { state: { error: unknown } }).state.error).toMatchObject({ kind: 'upstream' });
      expect(shown()).toEqual(['first']);
      down = false;
      tag = 'back';
      await vi.advanceTimersByTimeAsync(RECOVERY_RETRY_MS[0]);
      expect((view as { state: { error: unknown } }).state.error).toBeNull();
      expect(shown()).toEqual(['back']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps an overview card\'s data under its failure and asks again by itself', async () => {
    vi.useFakeTimers();
    try {
      let down = false;
      handler = (view) => {
        if (down && view === 'mail_weekly') throw new DataViewError('unreachable', true, "Couldn't connect to server");
        return { type: view, generated_at: 'g', data: view === 'mail_weekly' ? weekly : {}, stale: false, stale_since: null };
      };
      const panels = useMailPanels();
      await panels.retryPanel('weekly');
      expect(panels.state.weekly.data).not.toBeNull();
      down = true;
      await panels.retryPanel('weekly');
      expect(panels.state.weekly.error?.kind).toBe('unreachable');
      expect(panels.state.weekly.data).not.toBeNull();
      down = false;
      const before = calls.length;
      await vi.advanceTimersByTimeAsync(RECOVERY_RETRY_MS[0]);
      expect(calls.slice(before)).toEqual(['VIEW mail_weekly']);
      expect(panels.state.weekly.error).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('texts', () => {
  it('cuts a long body at 180 characters and collapses blanks', () => {
    expect(bodyPreview(`  a\n\n b  `)).toBe('a b');
    expect(bodyPreview('x'.repeat(500))).toBe(`${'x'.repeat(180)}…`);
  });

  it('formats times, keeping unparsable ones', () => {
    expect(formatMailTime(null)).toBe('—');
    expect(formatMailTime('soon')).toBe('soon');
    expect(formatMailTime('2026-03-04T05:06:00')).toMatch(/3\/4.*05:06/);
  });
});
