import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

// The engine runs an animation of these on a compositing layer of its own.
const LAYERED = /^(opacity|transform|translate|rotate|scale|filter|backdrop-filter)$/;

const sheet = (() => {
  const sfc = readFileSync(join(import.meta.dirname, '..', '..', 'src', 'chat', 'components', 'MarkdownContent.vue'), 'utf8');
  return /<style[^>]*>([\s\S]*?)<\/style>/.exec(sfc)?.[1] ?? '';
})();

/** The body of the first rule whose prelude is `prelude`, braces nested. */
function ruleBody(prelude: string): string | null {
  const at = sheet.indexOf(`${prelude} {`);
  if (at < 0) return null;
  let depth = 0;
  const start = sheet.indexOf('{', at);
  for (let i = start; i < sheet.length; i += 1) {
    if (sheet[i] === '{') depth += 1;
    if (sheet[i] === '}' && (depth -= 1) === 0) return sheet.slice(start + 1, i);
  }
  return null;
}

const declarations = (body: string): [string, string][] =>
  [...body.matchAll(/([-\w]+)\s*:\s*([^;{}]+);/g)].map((m) => [m[1] ?? '', (m[2] ?? '').trim()]);

describe('a streamed block fades in without a layer of its own', () => {
  const block = ruleBody('.md__block--new') ?? '';
  const animation = declarations(block).find(([name]) => name === 'animation')?.[1] ?? '';
  const keyframesName = animation.split(/\s+/)[0] ?? '';

  it('a new block still fades in', () => {
    expect(keyframesName).not.toBe('');
    expect(ruleBody(`@keyframes ${keyframesName}`)).not.toBeNull();
  });

  it('the fade animates a registered number, never a property the engine composites', () => {
    const steps = ruleBody(`@keyframes ${keyframesName}`) ?? '';
    const animated = declarations(steps).map(([name]) => name);
    expect(animated.length).toBeGreaterThan(0);
    expect(animated.filter((name) => LAYERED.test(name))).toEqual([]);
    expect(animated.every((name) => name.startsWith('--'))).toBe(true);
  });

  it('a block whose animation does not run (reduced motion, or over) is fully opaque', () => {
    const opacity = declarations(block).find(([name]) => name === 'opacity')?.[1] ?? '';
    const fade = /^var\((--[\w-]+)\)$/.exec(opacity)?.[1];
    expect(fade).toBeDefined();
    const registered = Object.fromEntries(declarations(ruleBody(`@property ${fade}`) ?? ''));
    expect(registered.syntax).toBe("'<number>'");
    expect(registered['initial-value']).toBe('1');
    // Not inherited: the blocks inside a faded one are not faded twice.
    expect(registered.inherits).toBe('false');
  });
});
