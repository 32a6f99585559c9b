import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: { method: string; path: string; body?: unknown }[] = [];
let reply: unknown = {};
let failure: unknown = null;

vi.mock('@/data/dataService', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/data/dataService')>();
  const answer = (method: string) => async (path: string, body?: unknown) => {
    calls.push(body === undefined ? { method, path } : { method, path, body });
    if (failure) throw failure;
    return reply;
  };
  const client = { getData: answer('GET'), postData: answer('POST'), patchData: answer('PATCH'), putData: answer('PUT') };
  return { ...real, useDataService: () => client };
});

import { DataViewError } from '@/data/dataService';
import * as mail from '@/mail/requests';

beforeEach(() => {
  calls.length = 0;
  reply = {};
  failure = null;
});

const counts = { active: 1, paused: 0, completed: 0, aborted: 0 };
const zeros = Object.fromEntries(mail.EXCLUSION_KEYS.map((k) => [k, 0]));
const previewMessage = { lead_id: 'c1', step: 1, subject: 'Hi', body: 'Body', target_language: 'en' };

describe('request paths, bodies and queries', () => {
  const cases: [string, () => Promise<unknown>, unknown, { method: string; path: string; body?: unknown }][] = [
    ['sequence list', () => mail.listMailSequences(), { sequences: [] }, { method: 'GET', path: '/api/v1/mail/sequences' }],
    [
      'sequence detail encodes the id',
      () => mail.getMailSequence('a b/c'),
      { sequence_id: 'a b/c', sequence: { name: 'n', rhythm: '', step_intervals: [], step_templates: [] }, total_members: 0, members: [] },
      { method: 'GET', path: '/api/v1/mail/sequences?sequence_id=a%20b%2Fc' },
    ],
    [
      'member messages',
      () => mail.listSequenceMessages('standard-4step', 'c&1'),
      { messages: [] },
      { method: 'GET', path: '/api/v1/mail/sequence/messages?sequence_id=standard-4step&lead_id=c%261' },
    ],
    [
      'message edit sends only the given fields',
      () => mail.editSequenceMessage(7, { body: 'x' }),
      { message_id: 7, edited: true },
      { method: 'POST', path: '/api/v1/mail/message/edit', body: { message_id: 7, body: 'x' } },
    ],
    ['pause', () => mail.pauseMailSequence('s1'), { sequence_id: 's1', paused_members: 2 }, { method: 'POST', path: '/api/v1/mail/sequence/pause', body: { sequence_id: 's1' } }],
    ['resume', () => mail.resumeMailSequence('s1'), { sequence_id: 's1' }, { method: 'POST', path: '/api/v1/mail/sequence/resume', body: { sequence_id: 's1' } }],
    [
      'remove without suppression sends no suppress key',
      () => mail.removeSequenceLead('s1', 'c1', false),
      { sequence_id: 's1', lead_id: 'c1', removed: true, suppress: false },
      { method: 'POST', path: '/api/v1/mail/sequence/remove-lead', body: { sequence_id: 's1', lead_id: 'c1' } },
    ],
    [
      'remove with suppression',
      () => mail.removeSequenceLead('s1', 'c1', true),
      { sequence_id: 's1', lead_id: 'c1', removed: true, suppress: true },
      { method: 'POST', path: '/api/v1/mail/sequence/remove-lead', body: { sequence_id: 's1', lead_id: 'c1', suppress: true } },
    ],
    ['outbox defaults', () => mail.listOutbox(), { outbox: [], total: 0, limit: 50, offset: 0 }, { method: 'GET', path: '/api/v1/mail/outbox?offset=0&limit=50' }],
    [
      'outbox of a company, empty id left out elsewhere',
      () => mail.listOutbox({ company_id: 'c 1', offset: 50, limit: 100 }),
      { outbox: [], total: 0, limit: 100, offset: 50 },
      { method: 'GET', path: '/api/v1/mail/outbox?company_id=c%201&offset=50&limit=100' },
    ],
    ['replies of a company', () => mail.listReplies({ company_id: 'c1', limit: 100 }), { replies: [], total: 0, limit: 100 }, { method: 'GET', path: '/api/v1/mail/replies?company_id=c1&limit=100' }],
    ['replies, empty company id', () => mail.listReplies({ company_id: '' }), { replies: [], total: 0, limit: 50 }, { method: 'GET', path: '/api/v1/mail/replies?limit=50' }],
    [
      'product-line plan',
      () => mail.fetchProductLinePlan(['c2', 'c1']),
      { product_lines: [], groups: [], unknown_lead_count: 0, ready: true },
      { method: 'POST', path: '/api/v1/mail/product-line-plan', body: { lead_ids: ['c2', 'c1'] } },
    ],
    [
      'task product lines',
      () => mail.saveTaskProductLines(['t1'], 'pl1'),
      { task_ids: ['t1'], product_line_id: 'pl1', product_line_name: 'CNC' },
      { method: 'PUT', path: '/api/v1/mail/task-product-lines', body: { task_ids: ['t1'], product_line_id: 'pl1' } },
    ],
    [
      'preview without options sends neither flag',
      () => mail.startPreview({ lead_ids: ['c1'], sequence_id: 's1', product_line_by_task_id: {} }),
      { preview_token: 'pv1' },
      { method: 'POST', path: '/api/v1/mail/preview', body: { lead_ids: ['c1'], sequence_id: 's1', product_line_by_task_id: {} } },
    ],
    ['preview poll', () => mail.pollPreview('pv 1'), { preview_token: 'pv 1', status: 'running', sequence_id: 's1' }, { method: 'GET', path: '/api/v1/mail/preview/pv%201' }],
    [
      'preview edits',
      () => mail.savePreviewEdits('pv1', [{ lead_id: 'c1', step: 2, body: 'b' }], 3),
      { updated: 1, payload_revision: 4, messages: [{ lead_id: 'c1', step: 2, subject: 's', body: 'b' }] },
      { method: 'PATCH', path: '/api/v1/mail/preview/pv1/messages', body: { payload_revision: 3, overrides: [{ lead_id: 'c1', step: 2, body: 'b' }] } },
    ],
    [
      'enrol',
      () => mail.enroll('pv1', 4),
      { preview_token: 'pv1', sequence_id: 's1', enrolled: 1, first_batch_sent: 1, queued: 0, skipped: 0, failed: 0 },
      { method: 'POST', path: '/api/v1/mail/enroll', body: { preview_token: 'pv1', payload_revision: 4 } },
    ],
  ];
  it.each(cases)('%s', async (_name, run, body, expected) => {
    reply = body;
    await run();
    expect(calls).toEqual([expected]);
  });

  it('sends the preview keys in their order, the flags only when set', async () => {
    reply = { preview_token: 'pv' };
    const ids = ['c2', 'c1'];
    await mail.startPreview({
      allow_role_address: true,
      allow_recontact: true,
      reuse_from_token: 'old',
      product_line_by_task_id: { t1: 'pl1' },
      sequence_id: 's1',
      lead_ids: ids,
    });
    const body = calls[0]!.body as Record<string, unknown>;
    expect(Object.keys(body)).toEqual(['lead_ids', 'sequence_id', 'product_line_by_task_id', 'reuse_from_token', 'allow_recontact', 'allow_role_address']);
    expect(body.lead_ids).not.toBe(ids);
  });
});

describe('reply shapes', () => {
  it('fills the defaults of a bare sequence summary', async () => {
    reply = { sequences: [{ sequence_id: 's', name: 'n', total_members: 1, status_counts: counts, extra: 1 }] };
    expect((await mail.listMailSequences()).sequences[0]).toEqual({
      sequence_id: 's',
      name: 'n',
      rhythm: '',
      step_intervals: [],
      step_templates: [],
      total_members: 1,
      status_counts: counts,
      last_step_sent_at: null,
    });
  });

  it('fills member, message, outbox and reply defaults', async () => {
    reply = { sequence_id: 's', sequence: { name: 'n', rhythm: 'r', step_intervals: [0], step_templates: ['b2b-intro'] }, total_members: 1, members: [{ lead_id: 'c1', company_name: 'A', email: 'a@x' }] };
    expect((await mail.getMailSequence('s')).members[0]).toMatchObject({ current_step: 1, status: '', campaign_round: 1, abort_reason: null });
    reply = { outbox: [{ id: 1, lead_id: 'c1' }], total: 1, limit: 50, offset: 0 };
    expect((await mail.listOutbox()).outbox[0]).toMatchObject({ message_id: null, to_email: '', sequence_step: 0, campaign_round: 1, body_text: null });
    reply = { replies: [{ id: 1, company_id: 'c1', imap_uid: '9' }], total: 1, limit: 50 };
    expect((await mail.listReplies()).replies[0]).toMatchObject({ from_email: '', classification: '', subject: null });
  });

  it('fills the preview defaults', async () => {
    reply = { preview_token: 'pv', status: 'completed', sequence_id: 's', messages: [previewMessage] };
    const status = await mail.pollPreview('pv');
    expect(status).toMatchObject({ payload_revision: 0, expires_at: null, llm_configured: false, quota: { today_sent: 0, daily_cap: 0, warmup_cap: 0 }, excluded: zeros, footer: '' });
    expect(status.excluded_leads.ignored).toEqual([]);
    expect(status.messages[0]).toMatchObject({ company_id: '', footer: '', ai_snippet: '' });
    expect('error' in status).toBe(false);
  });

  it('defaults the ignored bucket only', async () => {
    const without = (key: string) => Object.fromEntries(Object.entries(zeros).filter(([k]) => k !== key));
    reply = { preview_token: 'pv', status: 'completed', sequence_id: 's', excluded: without('ignored') };
    expect((await mail.pollPreview('pv')).excluded.ignored).toBe(0);
    reply = { preview_token: 'pv', status: 'completed', sequence_id: 's', excluded: without('bounced') };
    await expect(mail.pollPreview('pv')).rejects.toThrow('mail/preview/pv 数据结构不匹配: ');
  });

  const bad: [string, () => Promise<unknown>, unknown, string][] = [
    ['a preview message in another language', () => mail.pollPreview('pv 9'), { preview_token: 'p', status: 'completed', sequence_id: 's', messages: [{ ...previewMessage, target_language: 'de' }] }, 'mail/preview/pv 9'],
    ['a preview status outside the list', () => mail.pollPreview('t'), { preview_token: 't', status: 'queued', sequence_id: 's' }, 'mail/preview/t'],
    ['a preview language other than en', () => mail.pollPreview('t'), { preview_token: 't', status: 'running', sequence_id: 's', target_language: 'zh' }, 'mail/preview/t'],
    ['status counts missing a key', () => mail.listMailSequences(), { sequences: [{ sequence_id: 's', name: 'n', total_members: 1, status_counts: { active: 1 } }] }, 'mail/sequences'],
    ['a detail id unencoded in the label', () => mail.getMailSequence('a b'), { sequence_id: 'a b' }, 'mail/sequences?sequence_id=a b'],
    ['messages with a text id', () => mail.listSequenceMessages('s', 'c1'), { messages: [{ id: '1', step: 1, subject: '', body: '' }] }, 'mail/sequence/messages?sequence_id=s&lead_id=c1'],
    ['outbox without total', () => mail.listOutbox(), { outbox: [], limit: 50, offset: 0 }, 'mail/outbox'],
    ['a reply without imap uid', () => mail.listReplies(), { replies: [{ id: 1, company_id: 'c' }], total: 1, limit: 50 }, 'mail/replies'],
    ['a group without its reason key', () => mail.fetchProductLinePlan([]), { product_lines: [], groups: [{ source_product: 'x', task_ids: [], lead_ids: [], lead_count: 0, product_line_id: null, product_line_name: null, resolution: 'unresolved' }], unknown_lead_count: 0, ready: false }, 'mail/product-line-plan'],
    ['an unknown resolution', () => mail.fetchProductLinePlan([]), { product_lines: [], groups: [{ source_product: 'x', task_ids: [], lead_ids: [], lead_count: 0, product_line_id: null, product_line_name: null, resolution: 'guess', reason: null }], unknown_lead_count: 0, ready: false }, 'mail/product-line-plan'],
    ['an enrolment without counts', () => mail.enroll('t', 1), { preview_token: 't', sequence_id: 's', enrolled: 1 }, 'mail/enroll'],
    ['a removal receipt without flags', () => mail.removeSequenceLead('s', 'c', false), { sequence_id: 's', lead_id: 'c' }, 'mail/sequence/remove-lead'],
    ['an edit receipt with a text id', () => mail.editSequenceMessage(1, {}), { message_id: '1', edited: true }, 'mail/message/edit'],
    ['a preview edit without messages', () => mail.savePreviewEdits('t', [], 0), { updated: 0 }, 'mail/preview/t/messages'],
    ['a pause receipt with a text count', () => mail.pauseMailSequence('s'), { sequence_id: 's', paused_members: '2' }, 'mail/sequence/pause'],
  ];
  it.each(bad)('rejects %s', async (_name, run, body, label) => {
    reply = body;
    await expect(run()).rejects.toThrow(new RegExp(`^${label.replace(/[?.*+^$()[\]{}|\\]/g, '\\$&')} 数据结构不匹配: .+`));
  });

  it.each([
    ['no token', {}],
    ['a numeric token', { preview_token: 5 }],
    ['an empty token', { preview_token: '' }],
    ['not an object', 'pv'],
  ])('a preview start with %s fails', async (_name, body) => {
    reply = body;
    await expect(mail.startPreview({ lead_ids: ['c'], sequence_id: 's' })).rejects.toThrow('mail/preview 响应缺 preview_token');
  });

  it('passes a data-service failure through unchanged', async () => {
    failure = new DataViewError('not-found', false, 'preview not found');
    await expect(mail.pollPreview('t')).rejects.toBe(failure);
  });
});

describe('panel errors and the pending tab', () => {
  it('turns thrown values into panel errors', () => {
    expect(mail.toPanelError(new DataViewError('auth', false, 'token'))).toEqual({ kind: 'auth', retryable: false, detail: 'token' });
    expect(mail.toPanelError(new Error('mail/outbox 数据结构不匹配: x'))).toEqual({ kind: 'upstream', retryable: true, detail: 'mail/outbox 数据结构不匹配: x' });
    expect(mail.toPanelError('plain')).toEqual({ kind: 'upstream', retryable: true, detail: 'plain' });
  });

  it('hands the pending tab out once', () => {
    mail.setPendingMailTab('sequences');
    expect(mail.takePendingMailTab()).toBe('sequences');
    expect(mail.takePendingMailTab()).toBeNull();
  });
});
