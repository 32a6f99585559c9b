// The full background-check report cut into its sections, with the source
// appendix and its disclaimer told apart, rendered without raw HTML.

import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';
import type Token from 'markdown-it/lib/token.mjs';
import { hostName } from './profilingReport';

export interface ReportPiece {
  text: string;
  number: string | null;
  appendix: boolean;
}

export function reportPieces(markdown: string | null | undefined): ReportPiece[] {
  const source = markdown ?? '';
  if (!source.trim()) return [];
  const starts = [0];
  const heading = /^## /gm;
  for (let m = heading.exec(source); m; m = heading.exec(source)) if (m.index > 0) starts.push(m.index);
  const pieces: ReportPiece[] = [];
  for (let i = 0; i < starts.length; i++) {
    const text = source.slice(starts[i], starts[i + 1] ?? source.length);
    if (!text.trim()) continue;
    const firstLine = text.split('\n', 1)[0] ?? '';
    const numbered = /^## (\d+)\./.exec(firstLine);
    pieces.push({
      text,
      number: numbered ? numbered[1]! : null,
      appendix: /^##\s/.test(firstLine) && firstLine.includes('来源附录'),
    });
  }
  return pieces;
}

export interface AppendixParts {
  content: string;
  footer: string | null;
}

export function appendixParts(piece: string): AppendixParts {
  const withoutLead = piece.replace(/^(?:[ \t]*\n)+/, '');
  const newline = withoutLead.indexOf('\n');
  const content = (newline < 0 ? '' : withoutLead.slice(newline + 1)).replace(/^\n+/, '');
  const cut = content.lastIndexOf('\n---\n');
  if (cut >= 0) {
    const tail = content.slice(cut + 1).trimEnd();
    if (tail.includes('免责声明')) return { content: content.slice(0, cut).trimEnd(), footer: tail };
  }
  return { content, footer: null };
}

export function markdownLinkCount(text: string): number {
  return text.match(/\[[^\]\n]*\]\([^)\n]*\)/g)?.length ?? 0;
}

const md = new MarkdownIt({ html: false, linkify: false, breaks: false });
// Code blocks are plain preformatted text; no highlighting is loaded.
md.options.highlight = null;

const ICON =
  '<svg class="report-source-link__icon" width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
  'stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
  '<path d="M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71"/>' +
  '<path d="M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71"/></svg>';

// A link whose text is just "来源" shows as a small icon titled with the target's host.
md.core.ruler.push('report_source_links', (state) => {
  for (const block of state.tokens) {
    const children = block.children;
    if (block.type !== 'inline' || !children) continue;
    for (let i = 0; i + 2 < children.length; i++) {
      const open = children[i] as Token;
      const label = children[i + 1] as Token;
      const close = children[i + 2] as Token;
      if (open.type !== 'link_open' || label.type !== 'text' || close.type !== 'link_close') continue;
      const href = (open.attrGet('href') ?? '').trim();
      if (label.content.trim() !== '来源' || !href) continue;
      open.attrJoin('class', 'report-source-link');
      open.attrSet('aria-label', '来源');
      open.attrSet('title', hostName(href) ?? href);
      const icon = new state.Token('html_inline', '', 0);
      icon.content = ICON;
      children.splice(i + 1, 1, icon);
    }
  }
});

const purifier = DOMPurify(window);
const SANITIZE = {
  ALLOWED_TAGS: [
    'a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'li', 'ol', 'p', 'pre',
    's', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul', 'svg', 'path',
  ],
  ALLOWED_ATTR: ['href', 'title', 'class', 'aria-label', 'aria-hidden', 'start', 'width', 'height', 'viewBox', 'viewbox', 'fill',
    'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'd'],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  // Without this the address check above would strip these plain attributes too.
  ADD_URI_SAFE_ATTR: ['title', 'class', 'aria-label', 'aria-hidden', 'start', 'width', 'height', 'viewbox', 'fill', 'stroke',
    'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'd'],
  ALLOW_DATA_ATTR: false,
};

/** Report Markdown as HTML: raw HTML in the text is escaped, links keep only web and mail targets. */
export function renderReportMarkdown(source: string): string {
  return purifier.sanitize(md.render(source), SANITIZE);
}
