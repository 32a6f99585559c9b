import { afterEach, describe, expect, it, vi } from 'vitest';
import { markdownStats, MarkdownStream, renderMarkdown, sanitizeHtml, showHtml } from '@/chat/markdown';

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

describe('renderMarkdown safety', () => {
  it.each([
    ['raw HTML is shown as text', '<b onclick="x()">hi</b><script>alert(1)</script>', (d: HTMLElement) => {
      expect(d.querySelector('b, script')).toBeNull();
      expect(d.textContent).toContain('<b onclick="x()">hi</b>');
    }],
    ['a script link loses its target', '[click](javascript:alert(1))', (d: HTMLElement) => {
      expect(d.querySelector('a[href^="javascript"]')).toBeNull();
    }],
    ['a file link loses its target', '[f](file:///etc/passwd)', (d: HTMLElement) => {
      expect(d.querySelector('a[href]')).toBeNull();
    }],
    ['a remote image becomes a link and nothing is loaded', '![logo](https://tracker.example/p.png)', (d: HTMLElement) => {
      expect(d.querySelector('img')).toBeNull();
      const a = d.querySelector('a');
      expect(a?.getAttribute('href')).toBe('https://tracker.example/p.png');
      expect(a?.textContent).toBe('[图片] logo');
    }],
    ['web links keep their address and get no opener', '[docs](https://tirn.example/docs) and mailto:sales@tirn.example', (d: HTMLElement) => {
      const links = [...d.querySelectorAll('a')];
      expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://tirn.example/docs', 'mailto:sales@tirn.example']);
      expect(links[0]?.getAttribute('rel')).toBe('noopener noreferrer');
    }],
    ['task lists become disabled check boxes', '- [x] done\n- [ ] open\n- plain', (d: HTMLElement) => {
      const boxes = [...d.querySelectorAll('input')] as HTMLInputElement[];
      expect(boxes.map((b) => [b.type, b.checked, b.disabled])).toEqual([
        ['checkbox', true, true],
        ['checkbox', false, true],
      ]);
      expect(d.querySelectorAll('li.task-list-item')).toHaveLength(2);
      expect(d.textContent).not.toContain('[x]');
    }],
    ['code blocks are plain preformatted text', '```bash\ntirn leads list <a>\n```', (d: HTMLElement) => {
      expect(d.querySelector('pre > code')?.textContent).toBe('tirn leads list <a>\n');
      expect(d.querySelector('a')).toBeNull();
    }],
    ['table alignment survives, other styles do not', '| a | b |\n|:-:|---|\n| 1 | 2 |', (d: HTMLElement) => {
      expect(d.querySelector('th')?.getAttribute('style')).toBe('text-align:center');
    }],
  ])('%s', (_name, source, check) => {
    check(dom(renderMarkdown(source)));
  });
});

// What the Markdown renderer never writes, should it ever: the sanitiser still takes it away.
describe('sanitizeHtml', () => {
  it.each([
    ['a script', '<p>ok</p><script>alert(1)</script>', '<p>ok</p>'],
    ['an image with a handler', '<p><img src="x" onerror="alert(1)">a</p>', '<p>a</p>'],
    ['a script address and a handler on a link', '<a href="javascript:alert(1)" onclick="x()">a</a>', '<a>a</a>'],
    ['a web link', '<a href="https://tirn.example" rel="noopener noreferrer">a</a>', '<a href="https://tirn.example" rel="noopener noreferrer">a</a>'],
    ['a frame and a form, their text kept', '<iframe src="https://x.example"></iframe><form action="/x"><p>b</p></form>', '<p>b</p>'],
    ['a style other than alignment', '<p style="color:red">c</p><td style="text-align: center">d</td>', '<p>c</p>d'],
    ['data attributes and a tag not allowed', '<p data-x="1">e</p><div>f</div>', '<p>e</p>f'],
  ])('removes %s', (_name, html, clean) => {
    expect(sanitizeHtml(html)).toBe(clean);
  });

  it('parses every render in one inert document, never one of its own', () => {
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString');
    const html = vi.spyOn(DOMImplementation.prototype, 'createHTMLDocument');
    const doc = vi.spyOn(DOMImplementation.prototype, 'createDocument');
    for (let i = 0; i < 5; i += 1) renderMarkdown(`第 ${i} 段 **粗** [链接](https://tirn.example)\n\n| a |\n|---|\n| ${i} |`);
    expect([parse.mock.calls.length, html.mock.calls.length, doc.mock.calls.length]).toEqual([0, 0, 0]);
    vi.restoreAllMocks();
  });
});

describe('showHtml', () => {
  // From what a block shows to its next render: the result reads as the new
  // HTML would, and the nodes that stay the same are the ones shown before.
  it.each([
    ['a paragraph grows', '<p>第二</p>', '<p>第二段，继续</p>', ['p', 'p > text']],
    ['an inline element comes at the end', '<p>甲</p>', '<p>甲<strong>乙</strong></p>', ['p', 'p > text']],
    ['a list item is added', '<ul>\n<li>一</li>\n</ul>\n', '<ul>\n<li>一</li>\n<li>二</li>\n</ul>\n', ['ul', 'li']],
    ['a line becomes a list', '<p>- 一</p>', '<ul><li>一</li></ul>', []],
    ['a box is ticked', '<li><input type="checkbox" disabled=""> a</li>', '<li><input type="checkbox" disabled="" checked=""> a</li>', ['li']],
    ['a link gets another target', '<p><a href="https://a.example">a</a></p>', '<p><a href="https://b.example">a</a></p>', ['p']],
    ['the text shrinks to fewer blocks', '<p>a</p><p>b</p>', '<p>a</p>', ['p']],
  ])('%s', (_name, before, after, kept) => {
    const target = document.createElement('div');
    showHtml(target, before);
    const pick = (what: string): Node | null | undefined =>
      what.endsWith(' > text') ? target.querySelector(what.slice(0, -7))?.firstChild : target.querySelector(what);
    const shown = kept.map(pick);
    const all = new Set(target.querySelectorAll('*'));
    showHtml(target, after);
    const expected = document.createElement('div');
    expected.innerHTML = after;
    expect(target.innerHTML).toBe(expected.innerHTML);
    expect(kept.map(pick)).toEqual(shown);
    // What is not kept is new: no element moves from one place to another.
    for (const el of target.querySelectorAll('*')) if (all.has(el)) expect(shown).toContain(el);
  });
});

describe('showing a render', () => {
  const parsed = (html: string): string => {
    const el = document.createElement('div');
    el.innerHTML = html;
    return el.innerHTML;
  };
  // Texts parsed for showing (into a template); the renders parse into a host element of their own.
  const shownParses = (): (() => number) => {
    const set = vi.spyOn(Element.prototype, 'innerHTML', 'set');
    return () => set.mock.contexts.filter((el) => el instanceof HTMLTemplateElement).length;
  };
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('takes the nodes of the render just sanitised instead of parsing its text again', () => {
    const target = document.createElement('div');
    const reply = '第一段 **粗体** 和 [链接](https://tirn.example)\n\n- 一\n- 二';
    const count = shownParses();
    for (let end = 4; end <= reply.length; end += 5) {
      const html = renderMarkdown(reply.slice(0, end));
      showHtml(target, html);
      expect(target.innerHTML).toBe(parsed(html));
    }
    expect(count()).toBe(0);
  });

  it('parses the text when it is not the last render, or when that render was shown already', () => {
    const first = renderMarkdown('甲');
    const second = renderMarkdown('乙 *斜*');
    const a = document.createElement('div');
    const b = document.createElement('div');
    const count = shownParses();
    showHtml(a, first);
    showHtml(a, second);
    showHtml(b, second);
    expect([a.innerHTML, b.innerHTML]).toEqual([parsed(second), parsed(second)]);
    expect(count()).toBe(2);
  });
});

describe('MarkdownStream', () => {
  const reply = [
    '### 线索概况',
    '',
    '- 共有 **12** 条线索',
    '- 待复核 3 条',
    '',
    '```bash',
    'tirn leads list',
    '',
    'tirn leads show',
    '```',
    '',
    '| 市场 | 数 |',
    '|---|---|',
    '| 越南 | 4 |',
    '',
    '1. 第一步',
    '2. 第二步',
    '',
    '- [x] 已读取',
  ].join('\n');

  it('streams to the same text as one whole render', () => {
    const stream = new MarkdownStream();
    stream.update('', false);
    for (let i = 1; i <= reply.length; i += 3) stream.update(reply.slice(0, i), false);
    const segments = stream.update(reply, false);
    const streamed = dom(segments.map((s) => s.html).join('')).textContent;
    expect(streamed).toBe(dom(renderMarkdown(reply)).textContent);
    // a blank line inside the code fence is not a block boundary
    expect(dom(segments.map((s) => s.html).join('')).querySelectorAll('pre')).toHaveLength(1);
  });

  it('keeps finished blocks and their keys and parses only the open tail', () => {
    const stream = new MarkdownStream();
    const first = stream.update('para one\n\npara two', false);
    expect(first.map((s) => s.key)).toEqual([0, 1]);
    const before = markdownStats.parsedChars;
    const next = stream.update('para one\n\npara two and more', false);
    expect(next[0]).toBe(first[0]);
    expect(markdownStats.parsedChars - before).toBe('para two and more'.length);
  });

  it('does not cut before an indented line or while the next line is unknown', () => {
    const stream = new MarkdownStream();
    expect(stream.update('1. item\n\n    code of the item', false)).toHaveLength(1);
    expect(stream.update('a\n\n', false)).toHaveLength(1);
  });

  it('keeps the streamed blocks at the end when the whole render says the same', () => {
    const stream = new MarkdownStream();
    const text = '### 标题\n\n第一段\n\n- 一\n- 二\n\n最后一段';
    const streaming = stream.update(text, false);
    const final = stream.update(text, true);
    expect(final.map((s) => s.key)).toEqual(streaming.map((s) => s.key));
    expect(final.slice(0, -1)).toEqual(streaming.slice(0, -1));
    expect(final.map((s) => s.html).join('')).toBe(renderMarkdown(text));
  });

  it('parses only what no finished block holds when a reply ends, keeping the blocks shown', () => {
    const stream = new MarkdownStream();
    const streaming = stream.update('第一段\n\n第二', false);
    const text = `第一段\n\n第二段\n\n${Array.from({ length: 40 }, (_, i) => `第 ${i} 段`).join('\n\n')}`;
    const before = markdownStats.parsedChars;
    const final = stream.update(text, true);
    expect(markdownStats.parsedChars - before).toBe(text.length - '第一段\n\n'.length);
    expect(final.map((s) => s.key)).toEqual(streaming.map((s) => s.key));
    expect(final[0]).toBe(streaming[0]);
    expect(final.map((s) => s.html).join('')).toBe(renderMarkdown(text));
  });

  it.each([
    ['a list that goes on after a blank line becomes one loose list', '- 一\n- 二\n\n- 三'],
    ['a reference defined in a later block', '见 [文档][d]\n\n[d]: https://tirn.example/docs'],
  ])('renders the whole reply once at the end when its blocks would differ: %s', (_name, text) => {
    const stream = new MarkdownStream();
    stream.update(text, false);
    const final = stream.update(text, true);
    expect(final).toEqual([{ key: -1, html: renderMarkdown(text) }]);
  });

  // Streamed in small pieces, every reply ends as its whole render says; only
  // a list going on past a blank line or a reference makes the end parse it whole.
  it.each([
    ['paragraphs', '第一段，很长的一段文字。\n\n第二段\n\n第三段 [链接](https://tirn.example)', false],
    ['a heading, a fence with a blank line, a table', '### 标题\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\n| 市场 | 数 |\n|---|---|\n| 越南 | 4 |\n\n尾段', false],
    ['a list ended by a paragraph', '- 一\n- [x] 二\n\n之后的段落 https://tirn.example', false],
    ['a thematic break and emphasis at line start', '上文\n\n---\n\n*强调*的段落\n\n> 引用\n\n结尾', false],
    ['a loose list', '- 一\n\n- 二\n\n- 三', true],
    ['an ordered list going on', '1. 一\n\n2. 二', true],
    ['a reference used before its definition', '见 [文档][d]\n\n更多\n\n[d]: https://tirn.example/docs', true],
  ])('ends a streamed reply as its whole render: %s', (_name, text, whole) => {
    const stream = new MarkdownStream();
    for (let i = 1; i < text.length; i += 1) stream.update(text.slice(0, i), false);
    const before = markdownStats.parsedChars;
    const final = stream.update(text, true);
    expect(final.map((s) => s.html).join('')).toBe(renderMarkdown(text));
    const parsed = markdownStats.parsedChars - before - text.length; // less the whole render just above
    // Else only the last block, after the last blank line, was open.
    expect(parsed).toBe(whole ? text.length : text.length - text.lastIndexOf('\n\n') - 2);
  });

  it('renders a reply that never streamed (stored history) once, whole', () => {
    const stream = new MarkdownStream();
    const html = renderMarkdown('一\n\n二');
    const before = markdownStats.renders;
    expect(stream.update('一\n\n二', true)).toEqual([{ key: -1, html }]);
    expect(markdownStats.renders - before).toBe(1);
  });

  it('starts again when the text is replaced rather than extended', () => {
    const stream = new MarkdownStream();
    stream.update('a\n\nb', false);
    const fresh = stream.update('zzz', false);
    expect(fresh).toHaveLength(1);
    expect(dom(fresh[0]?.html ?? '').textContent?.trim()).toBe('zzz');
  });
});
