import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

const desktop = join(import.meta.dirname, '..', '..');
const tokenSheet = readFileSync(join(desktop, '..', 'design-system', 'tokens', 'tokens.css'), 'utf8');
const tokens = new Set([...tokenSheet.matchAll(/^\s*(--[\w-]+)\s*:/gm)].map((m) => m[1]));

// The chat area's styles still carry their own literal fallbacks.
const unchecked = ['chat'];

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return unchecked.includes(relative(join(desktop, 'src'), path)) ? [] : sources(path);
    return /\.(vue|ts|css)$/.test(entry.name) && !entry.name.endsWith('.test.ts') ? [path] : [];
  });
}

interface VarUse {
  where: string;
  name: string;
  fallback: string | null;
}

// Every var(...) of a text with its fallback, nested ones included.
function varUses(file: string): VarUse[] {
  const text = readFileSync(file, 'utf8');
  const uses: VarUse[] = [];
  for (const start of text.matchAll(/var\(\s*(--[\w-]+)\s*(,)?/g)) {
    let end = start.index + start[0].length;
    let fallback: string | null = null;
    if (start[2]) {
      let depth = 1;
      const from = end;
      while (depth > 0 && end < text.length) {
        if (text[end] === '(') depth += 1;
        else if (text[end] === ')') depth -= 1;
        end += 1;
      }
      fallback = text.slice(from, end - 1).trim();
    }
    const line = text.slice(0, start.index).split('\n').length;
    uses.push({ where: `${relative(desktop, file)}:${line}`, name: start[1] ?? '', fallback });
  }
  return uses;
}

describe('design tokens in the page styles', () => {
  const files = sources(join(desktop, 'src'));
  const uses = files.flatMap(varUses);
  it('reads the token sheet and finds the styles', () => {
    expect(tokens.has('--surface')).toBe(true);
    expect(uses.length).toBeGreaterThan(100);
  });

  it('takes tokens without a literal fallback that could drift from them', () => {
    expect(uses.filter((u) => tokens.has(u.name) && u.fallback !== null).map((u) => `${u.where} ${u.name}`)).toEqual([]);
  });

  // Any other name is a component's own parameter (such as the dialog's
  // width), which its owner may leave unset: it needs its default.
  it('names a token or else gives a default', () => {
    const unknown = uses.filter((u) => !tokens.has(u.name) && u.fallback === null);
    expect(unknown.map((u) => `${u.where} ${u.name}`)).toEqual([]);
  });
});
