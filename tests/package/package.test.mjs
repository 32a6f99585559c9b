// The Debian package as a user gets it: its desktop entry, its control data
// and file list, and the program unpacked into a root of its own, started
// under the X server the suite runs in.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Driver, descendants, processName } from '../e2e/driver.mjs';
import { IDENTIFIER, MOUNTED, ROOT, makeHome } from '../e2e/fixtures.mjs';
import { until } from '../e2e/shell-support.mjs';

const run = (cmd, args, options = {}) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });

const ENTRY = `usr/share/applications/${IDENTIFIER}.desktop`;
const ICONS = ['32x32', '128x128', '256x256'].map((size) => `usr/share/icons/hicolor/${size}/apps/${IDENTIFIER}.png`);
const FILES = ['usr/bin/tirn-desktop', ENTRY, ...ICONS, `usr/share/icons/hicolor/scalable/apps/${IDENTIFIER}.svg`];

/** The keys of a desktop entry's main group. */
function entryKeys(text) {
  const keys = {};
  let group = '';
  for (const line of text.split('\n')) {
    if (line.startsWith('[')) group = line;
    else if (group === '[Desktop Entry]' && line.includes('=')) keys[line.slice(0, line.indexOf('='))] = line.slice(line.indexOf('=') + 1);
  }
  return keys;
}

let deb;
let root;
let prefix;

before(() => {
  const out = run(join(ROOT, 'scripts', 'package'), [], { cwd: tmpdir() }).trim().split('\n');
  deb = out[out.length - 1];
  root = mkdtempSync(join(tmpdir(), 'tirn-deb-'));
  run('dpkg-deb', ['-x', deb, root]);
  prefix = mkdtempSync(join(tmpdir(), 'tirn-prefix-'));
  run('cmake', ['--install', join(ROOT, 'build'), '--prefix', prefix]);
});

after(() => {
  if (root) rmSync(root, { recursive: true, force: true });
  if (prefix) rmSync(prefix, { recursive: true, force: true });
});

describe('the package', () => {
  it('holds the program, the entry and the icons, and nothing else', () => {
    const listed = run('dpkg-deb', ['-c', deb])
      .split('\n')
      .filter((l) => l && !l.startsWith('d'))
      .map((l) => l.slice(l.indexOf('./') + 2));
    assert.deepEqual(listed.sort(), [...FILES].sort());
  });

  it('depends on the runtime packages of the libraries the program links', () => {
    const field = (name) => run('dpkg-deb', ['-f', deb, name]).trim();
    assert.equal(field('Package'), 'tirn-desktop');
    assert.equal(field('Version'), '0.5.2');
    assert.equal(field('Architecture'), run('dpkg', ['--print-architecture']).trim());
    const depends = field('Depends').split(/,\s*/).map((d) => d.split(/\s/)[0]);
    // Read from the binary, so each name is the package that ships the library.
    const wanted = [
      ['GTK 3', /^libgtk-3-0$/],
      ['WebKitGTK 4.1', /^libwebkit2gtk-4\.1-0$/],
      ['libcurl', /^libcurl(4|3-gnutls)$/],
      ['libsodium', /^libsodium\d+$/],
      ['libnotify', /^libnotify4$/],
      ['Brotli', /^libbrotli1$/],
      ['the C++ runtime', /^libstdc\+\+6$/],
    ];
    for (const [what, name] of wanted) assert.ok(depends.some((d) => name.test(d)), `${what} among ${depends.join(', ')}`);
    assert.match(field('Recommends'), /\bfonts-noto-cjk\b/, 'a font for the Chinese interface');
  });

  it('ships a stripped program that names nothing of the build tree', () => {
    const program = join(root, 'usr/bin/tirn-desktop');
    assert.match(run('file', ['-b', program]), /ELF 64-bit .*, stripped/);
    const text = readFileSync(program).toString('latin1');
    for (const bad of [ROOT, '/build/', 'page-dist', 'tools/standins']) assert.ok(!text.includes(bad), `the program holds "${bad}"`);
  });

  it('ships an entry that desktop-file-validate accepts, named after the application', () => {
    const path = join(root, ENTRY);
    assert.equal(run('desktop-file-validate', [path]).replace(/^.*hint:.*\n?/gm, ''), '');
    const keys = entryKeys(readFileSync(path, 'utf8'));
    const want = {
      Type: 'Application',
      Name: 'Tirn Desktop',
      GenericName: 'AI 获客工作台',
      Icon: IDENTIFIER,
      Exec: '/usr/bin/tirn-desktop',
      Terminal: 'false',
      StartupNotify: 'true',
      StartupWMClass: 'tirn-desktop',
      'X-GNOME-SingleWindow': 'true',
    };
    for (const [key, value] of Object.entries(want)) assert.equal(keys[key], value, key);
    assert.match(keys.Categories, /^Office;/);
  });

  it('ships the bundle icons at the sizes the theme folders say', () => {
    for (const icon of ICONS) {
      const size = icon.split('/')[4];
      assert.match(run('file', ['-b', join(root, icon)]), new RegExp(`^PNG image data, ${size.replace('x', ' x ')},`), icon);
    }
  });
});

describe('an install into a prefix', () => {
  it('has the same files, and the entry names the program under that prefix', () => {
    const installed = run('find', [prefix, '-type', 'f', '-printf', '%P\n']).trim().split('\n').sort();
    assert.deepEqual(installed, [...FILES.map((f) => f.replace(/^usr\//, ''))].sort());
    assert.equal(entryKeys(readFileSync(join(prefix, ENTRY.replace(/^usr\//, '')), 'utf8')).Exec, join(prefix, 'bin/tirn-desktop'));
  });
});

describe('the unpacked program', () => {
  it('starts from its own root and shows its window, of the class its entry names', async (t) => {
    const home = makeHome();
    const driver = await Driver.start({ env: home.env });
    t.after(async () => {
      await driver.stop();
      home.remove();
    });
    const program = join(root, 'usr/bin/tirn-desktop');
    await driver.newSession(program);
    await driver.waitFor(MOUNTED, { what: 'the page to mount' });

    let pid;
    for (const p of await descendants(driver.proc.pid)) if ((await processName(p)) === 'tirn-desktop') pid = p;
    assert.ok(pid, 'the application process');
    assert.equal(readlinkSync(`/proc/${pid}/exe`), program);
    const mapped = readFileSync(`/proc/${pid}/maps`, 'utf8');
    assert.ok(!mapped.includes(join(ROOT, 'build')), 'nothing of the build tree is mapped');

    // Shown: a viewable window of the process, titled and classed as the entry expects.
    const id = await until(
      () => {
        try {
          return run('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--name', '^Tirn Desktop$']).trim().split('\n')[0];
        } catch {
          return null; // not mapped yet
        }
      },
      { what: 'the visible window' },
    );
    const wmClass = run('xprop', ['-id', id, 'WM_CLASS']);
    const startupClass = entryKeys(readFileSync(join(root, ENTRY), 'utf8')).StartupWMClass;
    assert.ok(wmClass.includes(`"${startupClass}"`), `${startupClass} in ${wmClass}`);
  });
});
