import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startStandin } from './helpers.mjs';

let s;
let api;
before(async () => {
  s = await startStandin(['--token', 'serve-tok']);
});
after(() => s.stop());
beforeEach(async () => {
  await s.control('POST', '/reset');
  api = await s.authed();
});

const start = async (leadIds) =>
  (await api('/api/v1/mail/preview', { method: 'POST', body: { lead_ids: leadIds, sequence_id: 'standard-4step', product_line_by_task_id: {} } })).json.preview_token;

describe('mail preview switches', () => {
  it('keeps a preview running for the time asked, then completes it', async () => {
    assert.equal((await s.control('POST', '/mail/preview', { previewMs: 400 })).json.previewMs, 400);
    const token = await start(['c-1018']);
    assert.equal((await api(`/api/v1/mail/preview/${token}`)).json.status, 'running');
    await sleep(500);
    const done = (await api(`/api/v1/mail/preview/${token}`)).json;
    assert.equal(done.status, 'completed');
    assert.ok(done.messages.length > 0 && done.messages.every((m) => m.target_language === 'en'));
  });

  it('fails the next preview with a named failure and its problem fields, then renders again', async () => {
    await s.control('POST', '/mail/preview', { previewMs: 0, failure: 'lead_language' });
    const failed = (await api(`/api/v1/mail/preview/${await start(['c-1018'])}`)).json;
    assert.equal(failed.status, 'failed');
    assert.deepEqual(
      [failed.error_code, failed.error_source, failed.lead_id, failed.step],
      ['language_violation', 'lead', 'c-1002', 2],
    );
    assert.equal((await api(`/api/v1/mail/preview/${await start(['c-1018'])}`)).json.status, 'completed');
  });

  it('fails without details when asked to', async () => {
    await s.control('POST', '/mail/preview', { previewMs: 0, failure: 'no_detail' });
    const failed = (await api(`/api/v1/mail/preview/${await start(['c-1018'])}`)).json;
    assert.equal(failed.status, 'failed');
    assert.equal(failed.error, undefined);
  });

  it('expires the previews it holds', async () => {
    await s.control('POST', '/mail/preview', { previewMs: 0 });
    const token = await start(['c-1018']);
    assert.equal((await s.control('POST', '/mail/preview', { expire: true })).json.expired, 1);
    assert.equal((await api(`/api/v1/mail/preview/${token}`)).status, 404);
    const edit = await api(`/api/v1/mail/preview/${token}/messages`, { method: 'PATCH', body: { payload_revision: 1, overrides: [] } });
    assert.equal(edit.status, 404);
  });

  it('refuses unknown failure names and bad durations', async () => {
    assert.equal((await s.control('POST', '/mail/preview', { failure: 'nope' })).status, 422);
    assert.equal((await s.control('POST', '/mail/preview', { previewMs: -1 })).status, 422);
    assert.equal((await s.control('POST', '/mail/other', {})).status, 404);
  });

  it('shows enrolled leads as members of the sequence', async () => {
    await s.control('POST', '/mail/preview', { previewMs: 0 });
    const token = await start(['c-1018']);
    const done = (await api(`/api/v1/mail/preview/${token}`)).json;
    const r = (await api('/api/v1/mail/enroll', { method: 'POST', body: { preview_token: token, payload_revision: done.payload_revision } })).json;
    assert.equal(r.enrolled, 1);
    const detail = (await api('/api/v1/mail/sequences?sequence_id=standard-4step')).json;
    assert.ok(detail.members.some((m) => m.lead_id === 'c-1018' && m.status === 'active'));
  });

  it('an enrolment whose answer was lost is applied; its preview then answers that it was enrolled', async () => {
    await s.control('POST', '/mail/preview', { previewMs: 0 });
    const token = await start(['c-1018']);
    const done = (await api(`/api/v1/mail/preview/${token}`)).json;
    await s.control('POST', '/faults', { method: 'POST', path: '/api/v1/mail/enroll', action: { applied: true, drop: true } });
    await assert.rejects(api('/api/v1/mail/enroll', { method: 'POST', body: { preview_token: token, payload_revision: done.payload_revision } }), /socket hang up|ECONNRESET/);
    const poll = await api(`/api/v1/mail/preview/${token}`);
    assert.equal(poll.status, 409);
    assert.equal(poll.json.error_code, 'preview_already_enrolled');
    const detail = (await api('/api/v1/mail/sequences?sequence_id=standard-4step')).json;
    assert.ok(detail.members.some((m) => m.lead_id === 'c-1018'));
  });

  it('marks a second outreach round on the member and the sent mail', async () => {
    await s.control('POST', '/mail/preview', { previewMs: 0 });
    const body = { lead_ids: ['c-1003'], sequence_id: 'aggressive-7step', product_line_by_task_id: {}, allow_recontact: true };
    const { preview_token: token } = (await api('/api/v1/mail/preview', { method: 'POST', body })).json;
    const done = (await api(`/api/v1/mail/preview/${token}`)).json;
    assert.ok(done.messages.length > 0, JSON.stringify(done.excluded));
    await api('/api/v1/mail/enroll', { method: 'POST', body: { preview_token: token, payload_revision: done.payload_revision } });
    const member = (await api('/api/v1/mail/sequences?sequence_id=aggressive-7step')).json.members.find((m) => m.lead_id === 'c-1003');
    assert.equal(member.campaign_round, 2);
    const sent = (await api('/api/v1/mail/outbox?company_id=c-1003&offset=0&limit=50')).json.outbox;
    assert.equal(sent[0].campaign_round, 2);
  });
});
