// Start-up of the real application without a driver: the trace lines and
// their marks in the order that start-up takes them.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, it } from 'node:test';

import { descendants } from './driver.mjs';
import { APP, makeHome } from './fixtures.mjs';

// Runs the application until `until` matches its standard error or `ms` pass.
async function runApp(env, { until, ms }) {
  const home = makeHome();
  const proc = spawn(APP, [], { env: { ...process.env, ...home.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    proc.stderr.on('data', (d) => {
      stderr += d;
      if (until && until.test(stderr)) {
        clearTimeout(timer);
        resolve();
      }
    });
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
  const exited = proc.exitCode !== null;
  const children = exited ? [] : await descendants(proc.pid);
  proc.kill('SIGTERM');
  await new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.once('exit', resolve)));
  // Its web processes outlive it briefly and may still write into the home.
  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 100 && children.some(alive); i++) await sleep(50);
  home.remove();
  return { stderr, exitedEarly: exited };
}

function marks(line) {
  const m = / span_ms=\d+\.\d (.*)$/.exec(line);
  assert.ok(m, line);
  return m[1]
    .trim()
    .split(' ')
    .map((pair) => {
      const [label, value] = pair.split('=');
      assert.match(value, /^\d+\.\d$/, pair);
      return [label, Number(value)];
    });
}

describe('start-up', { timeout: 60_000 }, () => {
  it('traces its steps, plugins, setup, page load and the fallback in order', async () => {
    const { stderr, exitedEarly } = await runApp({ TIRN_PERF_TRACE: '1' }, { until: /event=fallback_show.*\n/, ms: 15_000 });
    assert.equal(exitedEarly, false, stderr);
    const lines = stderr.split('\n').filter((l) => l.startsWith('[TIRN_PERF] '));
    const setup = lines.find((l) => l.startsWith('[TIRN_PERF] phase=setup_end '));
    const load = lines.find((l) => l.startsWith('[TIRN_PERF] phase=page_load '));
    const fallback = lines.find((l) => l.startsWith('[TIRN_PERF] event=fallback_show '));
    assert.ok(setup && load && fallback, stderr);
    assert.match(fallback, /^\[TIRN_PERF\] event=fallback_show wall_start_ms=\d+ wall_ms=\d+ span_ms=\d+\.\d$/);

    const order = [
      't_backend_entry',
      't_plugins_end',
      't_ctx_made',
      't_pi_begin',
      't_pi_shell',
      't_pi_opener',
      't_pi_notification',
      't_pi_log',
      't_pi_updater',
      't_pi_process',
      't_pi_dialog',
      't_build_done',
      't_setup_start',
      't_fallback_armed',
      't_sh_plugin_in',
      't_sh_plugin_out',
      't_setup_end',
    ];
    const setupMarks = marks(setup);
    assert.deepEqual(
      setupMarks.map(([l]) => l),
      order,
    );
    for (let i = 1; i < setupMarks.length; i++) assert.ok(setupMarks[i][1] >= setupMarks[i - 1][1], setup);
    // The page load line repeats every earlier mark and adds its own.
    assert.deepEqual(
      marks(load).map(([l]) => l),
      [...order, 't_webview'],
    );
    const span = Number(/ span_ms=(\d+\.\d)/.exec(fallback)[1]);
    // The fallback thread starts right after t_setup_start and sleeps 3 s
    // from there; the rest of setup may still be running meanwhile.
    const setupStart = setupMarks.find(([l]) => l === 't_setup_start')[1];
    assert.ok(span >= setupStart + 3000, `fallback at ${span} ms, setup started at ${setupStart} ms`);
  });

  it('prints no trace unless TIRN_PERF_TRACE is exactly "1"', async () => {
    for (const value of ['0', '1 ', 'true']) {
      const { stderr } = await runApp({ TIRN_PERF_TRACE: value }, { ms: 1_500 });
      assert.equal(stderr.includes('[TIRN_PERF]'), false, `${value}: ${stderr}`);
    }
  });
});
