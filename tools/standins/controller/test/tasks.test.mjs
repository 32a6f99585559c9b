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

const post = (path, body) => api(path, { method: 'POST', body });
const profile = (id, name) => post('/api/v1/profiling/run', { company_name: name, company_id: id, website: null, depth: 'standard', force: true });
const status = async (id) => (await api(`/api/v1/profiling/status/${id}`)).json;
const revision = async () => (await api('/api/v1/workspace/revision')).json.revisions.tasks;

async function until(check, ms = 3000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not reached');
    await sleep(20);
  }
}

async function leadNames(n) {
  const rows = (await api(`/api/v1/workspace/leads?offset=0&limit=${n}&sort=score&order=desc`)).json.data.leads;
  return rows.filter((l) => l.status !== 'ignored').map((l) => [l.company_id, l.company_name]);
}

describe('background work as state machines', () => {
  it('moves a check through queued, accepted and running to a report with numbered sections and sources', async () => {
    await s.control('POST', '/config', { taskQueueMs: 150, taskRunMs: 200 });
    const [[id, name]] = await leadNames(1);
    const before = await revision();
    const run = (await profile(id, name)).json;
    assert.equal(run.outcome, 'submitted');
    const seen = new Set();
    await until(async () => {
      const st = await status(run.task_id);
      seen.add(st.status);
      return st.status === 'completed';
    });
    assert.deepEqual([...seen].filter((x) => x !== 'completed'), ['queued', 'accepted', 'running']);
    assert.ok((await revision()) >= before + 4, 'each transition raises the revision');
    const report = (await api(`/api/v1/profiling/report/${run.task_id}`)).json.report_row;
    assert.match(report.report_md, /^## 1\. /m);
    assert.match(report.report_md, /^## 4\. 来源附录/m);
    assert.match(report.report_md, /\[来源\]\(https:\/\//);
    assert.match(report.report_md, /\n---\n\n免责声明/);
  });

  it('keeps one check running per kind and numbers the queue behind it', async () => {
    await s.control('POST', '/config', { taskQueueMs: 100, taskRunMs: 600 });
    const leads = await leadNames(3);
    const runs = [];
    for (const [id, name] of leads) runs.push((await profile(id, name)).json);
    await until(async () => (await status(runs[0].task_id)).status === 'running');
    const [second, third] = [await status(runs[1].task_id), await status(runs[2].task_id)];
    assert.deepEqual([second.status, second.queue_position], ['queued', 1]);
    assert.deepEqual([third.status, third.queue_position], ['queued', 2]);
    // Cancelling the second moves the third up.
    assert.equal((await post(`/api/v1/profiling/tasks/${runs[1].task_id}/cancel`, {})).json.outcome, 'cancelled');
    assert.equal((await status(runs[2].task_id)).queue_position, 1);
    assert.equal((await status(runs[1].task_id)).status, 'cancelled');
    await until(async () => (await status(runs[2].task_id)).status === 'completed', 4000);
    assert.equal((await status(runs[1].task_id)).status, 'cancelled');
  });

  it('fails with a failure kind, and a re-run is a new task that points back', async () => {
    await s.control('POST', '/config', { autoAdvanceTasks: false });
    const [[id, name]] = await leadNames(1);
    const run = (await profile(id, name)).json;
    await s.control('POST', '/tasks/finish', { task_id: run.task_id, status: 'failed', error_message: '联网检索超时', failure_kind: 'transient' });
    const failed = await status(run.task_id);
    assert.deepEqual([failed.status, failed.failure_kind, failed.error_message], ['failed', 'transient', '联网检索超时']);
    const rerun = (await post(`/api/v1/profiling/tasks/${run.task_id}/rerun`, { company_name: name, depth: 'quick', company_id: id })).json;
    assert.equal(rerun.outcome, 'submitted');
    assert.notEqual(rerun.task_id, run.task_id);
    const board = (await api('/api/v1/workspace/task-board?task_type=profiling&offset=0&limit=10&sort=created_at&order=desc')).json.data.tasks;
    assert.equal(board.find((t) => t.task_id === rerun.task_id)?.rerun_of, run.task_id);
  });

  it('mines contacts through the same states and resumes the queue when advancing is switched back on', async () => {
    await s.control('POST', '/config', { autoAdvanceTasks: false, taskQueueMs: 50, taskRunMs: 80 });
    const [[id]] = await leadNames(1);
    const run = (await post('/api/v1/leads/enrich/run', { company_id: id, force: true })).json;
    assert.equal(run.status, 'queued');
    await sleep(200);
    assert.equal((await api(`/api/v1/leads/enrich/status/${run.task_id}`)).json.status, 'queued');
    await s.control('POST', '/config', { autoAdvanceTasks: true });
    const done = await until(async () => {
      const st = (await api(`/api/v1/leads/enrich/status/${run.task_id}`)).json;
      return ['done', 'failed'].includes(st.status) && st;
    });
    if (done.status === 'done') {
      const result = (await api(`/api/v1/leads/enrich/result/${run.task_id}`)).json;
      assert.equal(result.outcome, 'persisted');
      assert.equal(typeof result.contact_fields.contact_mined_at, 'string');
    } else {
      assert.equal(done.failure_kind, 'config');
    }
  });
});
