import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { useAgentRequests, useClarifySubmission } from '@/chat/agentRequests';
import {
  normalizeApproval,
  normalizeClarify,
  normalizeSecret,
  redactApprovalCommand,
  redactSecrets,
} from '@/chat/requests';
import { settle } from './fakeSocket';
import { chatHarness, type ChatHarness } from './harness';

let h: ChatHarness;
let scope: ReturnType<typeof effectScope>;

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ['warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  h = chatHarness();
  scope = effectScope();
});
afterEach(() => {
  scope.stop();
  vi.useRealTimers();
});

function agentRequests() {
  const r = scope.run(() => useAgentRequests(h.store));
  if (!r) throw new Error('no scope');
  return r;
}

const GH = `ghp_${'a'.repeat(36)}`;
const BEARER = `eyJhbGciOiJIUzI1NiJ9.${'x'.repeat(30)}`;

describe('redaction', () => {
  it.each([
    ['OpenAI-style key', 'curl -H "x: sk-proj1234567890abcd"', 'curl -H "x: [REDACTED]"'],
    ['key too short stays', 'sk-a12345678901', 'sk-a12345678901'],
    ['GitHub token', `git push https://${GH}@github.example/x`, 'git push https://[REDACTED]@github.example/x'],
    ['GitHub refresh token', `ghr_${'B'.repeat(20)}`, '[REDACTED]'],
    ['Slack app-level token', `xapp-1-${'A1'.repeat(12)}`, '[REDACTED]'],
    ['Slack bot token', `SLACK=xoxb-${'1234-'.repeat(5)}abc`, 'SLACK=[REDACTED]'],
    ['Hugging Face token', `hf_${'Z9'.repeat(10)}`, '[REDACTED]'],
    ['GitLab token', `glpat-${'q_'.repeat(10)}`, '[REDACTED]'],
    ['bearer header keeps word and spacing', `curl -H "Authorization: Bearer  ${BEARER}"`, 'curl -H "Authorization: Bearer  [REDACTED]"'],
    ['bearer in any case', `bEaReR ${BEARER}`, 'bEaReR [REDACTED]'],
    ['short bearer stays', 'Bearer abc', 'Bearer abc'],
    ['inside a word stays', `xsk-${'a'.repeat(20)}`, `xsk-${'a'.repeat(20)}`],
    ['plain command stays', 'tirn leads export --tier A', 'tirn leads export --tier A'],
  ])('%s', (_name, input, output) => {
    expect(redactSecrets(input)).toBe(output);
  });

  it('returns the same record when nothing changes and keeps the request id', () => {
    const clean = normalizeApproval({ request_id: 'r', command: 'ls' });
    expect(clean && redactApprovalCommand(clean)).toBe(clean);
    const secret = normalizeApproval({ request_id: 'r9', command: `export GH=${GH}`, description: `uses ${GH}` });
    expect(secret && redactApprovalCommand(secret)).toMatchObject({ request_id: 'r9', command: 'export GH=[REDACTED]', description: 'uses [REDACTED]' });
  });
});

describe('payload checks', () => {
  it.each([
    [{ command: 'ls', request_id: 5, pattern_keys: ['a', 1], allow_permanent: 'yes' }, { request_id: '', command: 'ls', pattern_key: '', pattern_keys: ['a'], description: '', allow_permanent: false }],
    [{ request_id: 'x' }, null],
    [[], null],
  ])('approval %j', (payload, expected) => {
    expect(normalizeApproval(payload)).toEqual(expected);
  });

  it.each([
    [{ request_id: 'c', questions: [{ qid: 'a', question: 'Q?', choices: ['x', 2], multi_select: true }, { qid: 1 }], answers: { a: 'x', b: ['y'], c: 3, d: ['z', 1] } }, true],
    [{ request_id: 'c', question: 'single?' }, true],
    [{ request_id: '', question: 'single?' }, false],
    [{ request_id: 'c', questions: [{ qid: 'a' }] }, false],
  ])('clarify %j valid = %s', (payload, valid) => {
    const r = normalizeClarify(payload);
    expect(r !== null).toBe(valid);
    if (r && r.questions.length) {
      expect(r.questions).toEqual([{ qid: 'a', question: 'Q?', choices: ['x'], multi_select: true }]);
      expect(r.answers).toEqual({ a: 'x', b: ['y'] });
    }
  });

  it('secret needs prompt and env_var, and copies only object metadata', () => {
    expect(normalizeSecret({ request_id: 's', prompt: 'p' })).toBeNull();
    expect(normalizeSecret({ request_id: 's', prompt: 'p', env_var: 'E', metadata: [1] })?.metadata).toBeNull();
  });
});

describe('arrival', () => {
  it('shows live approvals redacted, by event and by server request, and answers by request id', async () => {
    h.gw.handle('approval.respond', () => ({ resolved: 1 }));
    await h.connect();
    const r = agentRequests();
    h.gw.event('approval.request', { request_id: 'e1', command: `curl -H "Authorization: Bearer ${BEARER}"` });
    h.gw.serverRequest(11, 'approval', { request_id: 's1', command: `GH=${GH} git push` });
    expect(r.pendingApprovals.value.map((a) => a.command)).toEqual([
      'curl -H "Authorization: Bearer [REDACTED]"',
      'GH=[REDACTED] git push',
    ]);
    await r.respond('once');
    const approvalRespond = h.gw.socket.requests('approval.respond');
    expect(approvalRespond).toHaveLength(1);
    expect(approvalRespond[0]?.params).toEqual({ session_id: 'live-1', request_id: 'e1', choice: 'once', all: false });
    await r.respond('deny');
    expect(h.gw.socket.replies()).toContainEqual({ jsonrpc: '2.0', id: '11', result: { choice: 'deny' } });
    expect(r.pendingApprovals.value).toEqual([]);
  });

  it.each([
    ['approval', { command: 5 }, 'invalid approval payload'],
    ['clarify', { questions: [] }, 'invalid clarify payload'],
    ['secret', { prompt: 'key?' }, 'invalid secret payload'],
  ])('answers a bad %s server request with -32602 and shows nothing', async (method, params, message) => {
    await h.connect();
    const r = agentRequests();
    h.gw.serverRequest(3, method, params);
    expect(h.gw.socket.replies()).toEqual([{ jsonrpc: '2.0', id: '3', error: { code: -32602, message } }]);
    expect([r.currentApproval.value, r.pendingClarify.value, r.pendingSecret.value]).toEqual([null, null, null]);
  });

  it('drops a withdrawn request by its registered id, or by the id itself', async () => {
    await h.connect();
    const r = agentRequests();
    h.gw.serverRequest(21, 'approval', { request_id: 'apr-21', command: 'x' });
    h.gw.event('sudo.request', { request_id: 'sudo-9' });
    h.gw.event('request.cancel', { id: '21' });
    expect(r.pendingApprovals.value).toEqual([]);
    h.gw.event('request.cancel', { id: 'sudo-9' });
    expect(r.pendingSudo.value).toBeNull();
  });

  it('answers a sudo request through the gateway method after the connection came back', async () => {
    h.gw.handle('sudo.respond', () => ({ status: 'ok' }));
    h.gw.handle('session.resume', () => ({ session_id: 'live-9', status: 'idle' }));
    h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 'stored-1', messages: [] }));
    await h.connect();
    const r = agentRequests();
    h.gw.serverRequest(4, 'sudo', {});
    h.gw.socket.drop();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    await r.respondSudo('pw');
    expect(h.gw.socket.requests('sudo.respond')[0]?.params).toEqual({ request_id: '4', password: 'pw' });
    expect(h.gw.socket.replies()).toEqual([]);
    expect(r.pendingSudo.value).toBeNull();
  });

  it('shows the same approval once when it comes again on resume; empty ids are all shown and leave together', async () => {
    await h.connect();
    const r = agentRequests();
    h.gw.event('approval.request', { request_id: 'same', command: 'a' });
    h.gw.event('approval.request', { request_id: 'same', command: 'a' });
    h.gw.event('approval.request', { command: 'b' });
    h.gw.event('approval.request', { command: 'c' });
    expect(r.pendingCount.value).toBe(3);
    h.gw.handle('approval.respond', () => ({ resolved: 0 }));
    await r.respond('once');
    await r.respond('once');
    expect(r.pendingCount.value).toBe(0);
    expect(console.info).toHaveBeenCalledWith('approval.respond resolved=0（已被超时/interrupt deny），本地移除卡:', 'same');
  });
});

describe('approve all', () => {
  it('replies to every server approval without a gateway method', async () => {
    await h.connect();
    const r = agentRequests();
    for (const id of [1, 2, 3]) h.gw.serverRequest(id, 'approval', { request_id: `apr-${id}`, command: 'x' });
    await r.approveAll();
    expect(h.gw.socket.replies().map((f) => f.id)).toEqual(['1', '2', '3']);
    expect(h.gw.socket.requests('approval.respond')).toEqual([]);
    expect(r.pendingCount.value).toBe(0);
  });

  it('uses one approval.respond with all for event approvals', async () => {
    h.gw.handle('approval.respond', () => ({ resolved: 2 }));
    await h.connect();
    const r = agentRequests();
    h.gw.event('approval.request', { request_id: 'e1', command: 'x' });
    h.gw.event('approval.request', { request_id: 'e2', command: 'y' });
    await r.approveAll();
    expect(h.gw.socket.requests('approval.respond').map((f) => f.params)).toEqual([{ session_id: 'live-1', choice: 'once', all: true }]);
  });

  it('answers both kinds when both wait, so no event approval is left to time out as denied', async () => {
    h.gw.handle('approval.respond', () => ({ resolved: 1 }));
    await h.connect();
    h.gw.serverRequest(1, 'approval', { request_id: 'apr-1', command: 'x' });
    h.gw.event('approval.request', { request_id: 'e1', command: 'y' });
    await expect(h.store.sendApprovalRespond('once', undefined, true)).resolves.toEqual({ resolved: 2 });
    expect(h.gw.socket.replies()).toEqual([{ jsonrpc: '2.0', id: '1', result: { choice: 'once' } }]);
    expect(h.gw.socket.requests('approval.respond')).toHaveLength(1);
  });

  it('leaves the cards when the gateway method fails', async () => {
    h.gw.handle('approval.respond', () => {
      throw new Error('nope');
    });
    await h.connect();
    const r = agentRequests();
    h.gw.event('approval.request', { request_id: 'e1', command: 'x' });
    await expect(r.approveAll()).rejects.toThrow('nope');
    expect(r.pendingCount.value).toBe(1);
  });
});

describe('clarification', () => {
  const twoQuestions = {
    questions: [
      { qid: 'market', question: '市场？', choices: ['越南', '墨西哥'], multi_select: true },
      { qid: 'depth', question: '深度？', choices: [] },
    ],
  };

  it('locks one question at a time on a server request and closes when none remain', async () => {
    const remaining = [['depth'], []];
    h.gw.handle('clarify.lock', () => ({ status: 'ok', remaining: remaining.shift() }));
    await h.connect();
    const r = agentRequests();
    const submission = scope.run(() => useClarifySubmission(r));
    h.gw.serverRequest(40, 'clarify', twoQuestions);
    expect(r.pendingClarify.value?.request_id).toBe('40');
    const first = submission?.submit({ questionId: 'market', answer: ['越南'] });
    expect(submission?.state.value).toEqual({ submitting: true, submittingQuestionId: 'market', submitError: false });
    await first;
    expect(r.pendingClarify.value?.answers).toEqual({ market: ['越南'] });
    await submission?.submit({ questionId: 'depth', answer: '标准' });
    expect(r.pendingClarify.value).toBeNull();
    expect(h.gw.socket.requests('clarify.lock').map((f) => f.params)).toEqual([
      { request_id: '40', question_id: 'market', answer: ['越南'] },
      { request_id: '40', question_id: 'depth', answer: '标准' },
    ]);
    // the registry entry is gone: a whole-card answer now goes through the gateway method
    h.gw.handle('clarify.respond', () => ({ status: 'expired' }));
    await expect(h.store.sendClarifyRespond('40', 'x')).resolves.toEqual({ status: 'expired' });
  });

  it.each([
    ['with questions', twoQuestions, { answers: { market: 'x' } }],
    ['single question', { question: '格式？', choices: ['CSV', 'Excel'] }, { answers: { answer: 'x' } }],
  ])('replies to a whole-card answer of a server request %s, carrying the answer', async (_n, params, result) => {
    await h.connect();
    const r = agentRequests();
    h.gw.serverRequest(41, 'clarify', params);
    await r.respondClarify({ answer: 'x' });
    expect(h.gw.socket.replies()).toEqual([{ jsonrpc: '2.0', id: '41', result }]);
    expect(r.pendingClarify.value).toBeNull();
  });

  it('shows a failed submission on the card and keeps it', async () => {
    h.gw.handle('clarify.respond', () => {
      throw new Error('down');
    });
    await h.connect();
    const r = agentRequests();
    const submission = scope.run(() => useClarifySubmission(r));
    h.gw.event('clarify.request', { request_id: 'c1', question: 'Q?' });
    await submission?.submit({ answer: 'a' });
    expect(submission?.state.value).toEqual({ submitting: false, submittingQuestionId: null, submitError: true });
    expect(r.pendingClarify.value?.request_id).toBe('c1');
    h.gw.event('clarify.request', { request_id: 'c2', question: 'Q2?' });
    expect(submission?.state.value.submitError).toBe(false);
  });
});

describe('secret and sudo', () => {
  it.each([
    ['ok', false],
    ['expired', true],
  ])('clears the secret card on status %s', async (status, logged) => {
    h.gw.handle('secret.respond', () => ({ status }));
    await h.connect();
    const r = agentRequests();
    h.gw.event('secret.request', { request_id: 'k1', prompt: 'key', env_var: 'HUNTER_API_KEY' });
    await r.respondSecret('s3cr3t');
    expect(r.pendingSecret.value).toBeNull();
    expect(vi.mocked(console.info).mock.calls.length > 0).toBe(logged);
    for (const level of ['info', 'warn', 'error'] as const) {
      expect(JSON.stringify(vi.mocked(console[level]).mock.calls)).not.toContain('s3cr3t');
    }
  });

  it('keeps the sudo card when the gateway method fails', async () => {
    h.gw.handle('sudo.respond', () => {
      throw new Error('down');
    });
    await h.connect();
    const r = agentRequests();
    h.gw.event('sudo.request', { request_id: 'p1' });
    await expect(r.respondSudo('pw')).rejects.toThrow('down');
    expect(r.pendingSudo.value?.request_id).toBe('p1');
  });
});

describe('view lifetime', () => {
  it('stops listening when its scope ends', async () => {
    await h.connect();
    const r = agentRequests();
    scope.stop();
    h.gw.event('sudo.request', { request_id: 'p1' });
    expect(r.pendingSudo.value).toBeNull();
  });
});
