// How scripts/bench holds a run to some cores and tags its figures with them.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const lib = join(dirname(fileURLToPath(import.meta.url)), '../../scripts/lib/cores.sh');

function bash(script, { input, pin } = {}) {
  const [cmd, args] = pin ? ['taskset', ['-c', pin, 'bash', '-c', script]] : ['bash', ['-c', script]];
  const r = spawnSync(cmd, args, { input, encoding: 'utf8', env: { ...process.env, LIB: lib } });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

describe('first_cores', () => {
  for (const [want, list, chosen] of [
    ['2', '3,5-7', '3,5'],
    ['4', '3,5-7', '3,5,6,7'],
    ['3', '0-3,6', '0,1,2'],
    ['1', '6', '6'],
  ]) {
    it(`takes the first ${want} of ${list}`, () => {
      const r = bash(`source "$LIB"; first_cores ${want} ${list}`);
      assert.deepEqual([r.status, r.out.trim()], [0, chosen]);
    });
  }

  for (const [want, list, says] of [
    ['5', '3,5-7', /only 4 may be used/],
    ['0', '0-3', /number of cores/],
    ['two', '0-3', /number of cores/],
  ]) {
    it(`refuses ${want} of ${list}`, () => {
      const r = bash(`source "$LIB"; first_cores ${want} ${list}`);
      assert.equal(r.status, 2);
      assert.equal(r.out, '');
      assert.match(r.err, says);
    });
  }

  it('reads the cores this process may use when given no list', () => {
    const r = bash('source "$LIB"; first_cores 1; first_cores 2', { pin: '0' });
    assert.equal(r.out.trim(), '0');
    assert.match(r.err, /only 1 may be used here/);
  });
});

describe('tag_figures', () => {
  it('adds the core count to every figure line and passes the rest as it is', () => {
    const r = bash('source "$LIB"; tag_figures 2', { input: '{"figure":"a","ours":1}\nbuilt 3 targets\n{"nested":{"x":1}}\n' });
    assert.equal(r.out, '{"figure":"a","ours":1,"cores":2}\nbuilt 3 targets\n{"nested":{"x":1},"cores":2}\n');
    for (const line of r.out.split('\n').filter((l) => l.startsWith('{'))) assert.equal(JSON.parse(line).cores, 2);
  });
});
