// Markdown of the agent's replies: no raw HTML, task lists, images shown as
// links (nothing remote is loaded), every result sanitised. Streamed replies
// are rendered block by block: finished blocks are kept, only the open tail
// is parsed again, and the shown elements are patched rather than rebuilt.

import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';
import type Token from 'markdown-it/lib/token.mjs';

const md = new MarkdownIt({ html: false, linkify: true, breaks: true });

// "- [ ] text" and "- [x] text" become disabled check boxes.
md.core.ruler.after('inline', 'task_lists', (state) => {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i += 1) {
    const inline = tokens[i] as Token;
    if (inline.type !== 'inline' || tokens[i - 1]?.type !== 'paragraph_open' || tokens[i - 2]?.type !== 'list_item_open') continue;
    const first = inline.children?.[0];
    const m = first && first.type === 'text' ? /^\[([ xX])\][ \t]/.exec(first.content) : null;
    if (!first || !m) continue;
    first.content = first.content.slice(m[0].length);
    const box = new state.Token('html_inline', '', 0);
    const checked = m[1] !== ' ';
    box.content = `<input type="checkbox" class="task-list-item-checkbox" disabled${checked ? ' checked' : ''}> `;
    inline.children?.unshift(box);
    (tokens[i - 2] as Token).attrJoin('class', 'task-list-item');
  }
});

md.renderer.rules.image = (tokens, idx, _options, _env, self) => {
  const token = tokens[idx] as Token;
  const alt = self.renderInlineAsText(token.children ?? [], md.options, {}) || '图片';
  const src = token.attrGet('src') ?? '';
  return `<a href="${md.utils.escapeHtml(src)}" class="md-image-link">[图片] ${md.utils.escapeHtml(alt)}</a>`;
};

const renderLinkOpen =
  md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  (tokens[idx] as Token).attrSet('rel', 'noopener noreferrer');
  return renderLinkOpen(tokens, idx, options, env, self);
};

const purifier = DOMPurify(window);
const ALIGN = /^text-align:(left|right|center)$/;
purifier.addHook('uponSanitizeAttribute', (_node, data) => {
  if (data.attrName === 'style') data.keepAttr = ALIGN.test(data.attrValue.replace(/\s/g, ''));
});

const SANITIZE = {
  ALLOWED_TAGS: [
    'a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'input', 'li', 'ol', 'p',
    'pre', 's', 'span', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul',
  ],
  ALLOWED_ATTR: ['href', 'title', 'class', 'rel', 'type', 'checked', 'disabled', 'start', 'style'],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  // Without this the address check above would strip these plain attributes too.
  ADD_URI_SAFE_ATTR: ['rel', 'type', 'checked', 'disabled', 'start', 'title', 'style'],
  ALLOW_DATA_ATTR: false,
  // Every render is sanitised where it was parsed, in the one inert document
  // below. Given a text, the sanitiser would build a whole document of its
  // own for each render, that is for every streamed frame.
  IN_PLACE: true,
};
// Set once: passed per call, the options would be copied and their sets rebuilt on every render.
purifier.setConfig(SANITIZE);

// A template's content belongs to an inert document: nothing parsed into it
// runs or loads. The sanitiser checks the root of an in-place pass against
// the allowed tags, so the host is one of them; only its children are used.
const inert = document.createElement('template').content.ownerDocument;
const host = inert.createElement('blockquote');

/** Counters the streaming test reads: how often and how much was parsed. */
export const markdownStats = { renders: 0, parsedChars: 0 };

// The nodes of the last sanitised render, kept until it is shown: a streamed
// block is shown right after it was rendered, and would otherwise be parsed a
// second time from its text at every frame (one more tree of garbage each).
const lastNodes = inert.createDocumentFragment();
let lastClean: string | null = null;

/** `html` parsed in the inert document and sanitised there; its text again. */
export function sanitizeHtml(html: string): string {
  host.innerHTML = html;
  purifier.sanitize(host);
  const clean = host.innerHTML;
  // Moved one by one: a long reply's nodes spread as arguments could pass the engine's argument limit.
  lastNodes.replaceChildren();
  while (host.firstChild !== null) lastNodes.appendChild(host.firstChild);
  lastClean = clean;
  return clean;
}

export function renderMarkdown(source: string, env: Record<string, unknown> = {}): string {
  markdownStats.renders += 1;
  markdownStats.parsedChars += source.length;
  return sanitizeHtml(md.render(source, env));
}

const scratch = document.createElement('template');

function sameShell(shown: Node, next: Node): boolean {
  if (shown.nodeType !== next.nodeType || shown.nodeName !== next.nodeName) return false;
  if (!(shown instanceof Element) || !(next instanceof Element)) return true;
  if (shown.attributes.length !== next.attributes.length) return false;
  for (const { name, value } of next.attributes) if (shown.getAttribute(name) !== value) return false;
  return true;
}

// Keeps every shown node that the next render has in the same place, with
// the same tag and attributes; changed text is set in place, the rest moved in.
function patchChildren(shown: Node, next: Node): void {
  let have = shown.firstChild;
  let want = next.firstChild;
  while (want !== null) {
    const following = want.nextSibling;
    if (have !== null && sameShell(have, want)) {
      if (have instanceof Element) patchChildren(have, want);
      else if (have.nodeValue !== want.nodeValue) have.nodeValue = want.nodeValue;
      have = have.nextSibling;
    } else {
      shown.insertBefore(want, have);
      if (have !== null) {
        const stale = have;
        have = stale.nextSibling;
        stale.remove();
      }
    }
    want = following;
  }
  while (have !== null) {
    const stale = have;
    have = stale.nextSibling;
    stale.remove();
  }
}

/**
 * Shows sanitised `html` in `target`, as setting its inner HTML would, but
 * keeps the elements already shown where they stay the same: a streamed
 * block's text grows in its own text node instead of the block being built
 * again (and laid out again) at every frame.
 */
export function showHtml(target: Element, html: string): void {
  let next: DocumentFragment = lastNodes;
  if (html === lastClean) {
    lastClean = null;
  } else {
    scratch.innerHTML = html;
    next = scratch.content;
  }
  patchChildren(target, next);
  next.replaceChildren();
}

export interface Segment {
  key: number;
  html: string;
}

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;
// A list item after a blank line (it may join the list before it) and a reference definition.
const SPANS_BLOCKS = [/(?:^|\n)[ \t]*\n {0,3}(?:[-*+]|\d{1,9}[.)])(?:[ \t]|\n|$)/, /(?:^|\n) {0,3}\[[^\]\n]+\]:/];
const BLANK = /^[ \t]*$/;

/**
 * One reply's rendering state. A block boundary is a blank line outside a
 * code fence followed by a line that starts in the first column: what lies
 * before it cannot change any more and is rendered once.
 */
export class MarkdownStream {
  private source = '';
  private stableEnd = 0;
  private scanPos = 0;
  private fence: string | null = null;
  private stable: Segment[] = [];
  private tailKey = 0;
  private nextKey = 1;
  private env: Record<string, unknown> = {};
  private streamed = false;

  update(source: string, final: boolean): Segment[] {
    if (!source.startsWith(this.source)) this.reset();
    this.source = source;
    if (final) {
      if (!this.streamed) return [{ key: -1, html: renderMarkdown(source, {}) }];
      // Apart or whole, the blocks render alike unless a list goes on past a
      // blank line or a reference is defined: only then is the whole reply
      // parsed again at its end (a long reply's whole parse is one long task).
      // The rest goes into the tail's element in one parse: cut into blocks it
      // would cost a sanitising pass per block when a reply arrived at once.
      if (!SPANS_BLOCKS.some((re) => re.test(source))) {
        const rest = source.slice(this.stableEnd);
        return rest === '' ? [...this.stable] : [...this.stable, { key: this.tailKey, html: renderMarkdown(rest, this.env) }];
      }
      const whole = renderMarkdown(source, {});
      // When the whole render begins with the finished blocks shown, they stay:
      // rebuilding a long reply's elements at its end would lay all of its text
      // out again at once. The rest, however much arrived since the last frame,
      // comes from the whole render into the tail's element, parsed only once.
      const kept = this.stable.map((s) => s.html).join('');
      if (!whole.startsWith(kept)) return [{ key: -1, html: whole }];
      const rest = whole.slice(kept.length);
      return rest === '' ? [...this.stable] : [...this.stable, { key: this.tailKey, html: rest }];
    }
    this.streamed = true;
    return this.segments();
  }

  private segments(): Segment[] {
    this.scan();
    const tail = this.source.slice(this.stableEnd);
    if (tail === '') return [...this.stable];
    return [...this.stable, { key: this.tailKey, html: renderMarkdown(tail, this.env) }];
  }

  private reset(): void {
    this.source = '';
    this.stableEnd = 0;
    this.scanPos = 0;
    this.fence = null;
    this.stable = [];
    this.tailKey = 0;
    this.nextKey = 1;
    this.env = {};
    this.streamed = false;
  }

  private scan(): void {
    const s = this.source;
    while (this.scanPos < s.length) {
      const nl = s.indexOf('\n', this.scanPos);
      if (nl < 0) return;
      const line = s.slice(this.scanPos, nl);
      const next = nl + 1;
      if (this.fence !== null) {
        const close = FENCE_OPEN.exec(line);
        if (close && close[1]?.[0] === this.fence[0] && (close[1]?.length ?? 0) >= this.fence.length && BLANK.test(line.slice(close[0].length))) {
          this.fence = null;
        }
      } else if (FENCE_OPEN.test(line)) {
        this.fence = FENCE_OPEN.exec(line)?.[1] ?? null;
      } else if (BLANK.test(line) && this.scanPos > this.stableEnd) {
        if (next >= s.length) return; // wait for the next line's first character
        const c = s[next] as string;
        if (c !== ' ' && c !== '\t' && c !== '\n' && c !== '\r') this.cut(next);
      }
      this.scanPos = next;
    }
  }

  private cut(at: number): void {
    const chunk = this.source.slice(this.stableEnd, at);
    // The tail's element becomes the stable block, so nothing already shown is rebuilt.
    this.stable.push({ key: this.tailKey, html: renderMarkdown(chunk, this.env) });
    this.tailKey = this.nextKey++;
    this.stableEnd = at;
  }
}
