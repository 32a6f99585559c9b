// The judge scripts/run, scripts/test and the page build share for whether an
// npm install is whole, on a small made-up install.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, utimesSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const judge = join(dirname(fileURLToPath(import.meta.url)), '../../scripts/lib/node-modules-complete');

const record = {
  name: 'probe',
  lockfileVersion: 3,
  requires: true,
  packages: {
    'node_modules/vite': { version: '7.0.0', dev: true, bin: { vite: 'bin/vite.js' } },
    'node_modules/picomatch': { version: '4.0.0', dev: true },
    'node_modules/a/node_modules/b': { version: '1.0.0', bin: { b: 'cli.js' } },
  },
};

function install() {
  const dir = mkdtempSync(join(tmpdir(), 'nm-judge-'));
  writeFileSync(join(dir, 'package-lock.json'), JSON.stringify({ ...record, packages: { '': {}, ...record.packages } }, null, 2));
  const modules = join(dir, 'node_modules');
  for (const path of Object.keys(record.packages)) {
    mkdirSync(join(dir, path), { recursive: true });
    writeFileSync(join(dir, path, 'package.json'), '{}');
  }
  mkdirSync(join(modules, '.bin'));
  writeFileSync(join(modules, '.bin', 'vite'), '');
  // npm writes its record last; make it newer than the lock file.
  writeFileSync(join(modules, '.package-lock.json'), JSON.stringify(record, null, 2));
  const later = new Date(Date.now() + 5000);
  utimesSync(join(modules, '.package-lock.json'), later, later);
  return dir;
}

function judged(dir) {
  const run = spawnSync(judge, [dir], { encoding: 'utf8' });
  return { status: run.status, why: run.stderr };
}

describe('node-modules-complete', () => {
  const cases = [
    { name: 'a whole install', harm: () => {}, status: 0, why: /^$/ },
    { name: 'no install record', harm: (d) => rmSync(join(d, 'node_modules/.package-lock.json')), status: 1, why: /no install record/ },
    { name: 'no node_modules at all', harm: (d) => rmSync(join(d, 'node_modules'), { recursive: true }), status: 1, why: /no install record/ },
    {
      name: 'lock file changed after the install',
      harm: (d) => { const t = new Date(Date.now() + 60_000); utimesSync(join(d, 'package-lock.json'), t, t); },
      status: 1,
      why: /changed after the last install/,
    },
    { name: 'a recorded package missing', harm: (d) => rmSync(join(d, 'node_modules/picomatch'), { recursive: true }), status: 1, why: /picomatch\/package\.json is missing/ },
    { name: 'a top-level command not linked', harm: (d) => rmSync(join(d, 'node_modules/.bin/vite')), status: 1, why: /\.bin\/vite is missing/ },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const dir = install();
      try {
        c.harm(dir);
        const got = judged(dir);
        assert.equal(got.status, c.status, got.why);
        assert.match(got.why, c.why);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
