// The mail templates as the tool lists, shows and previews them, and the
// checks of a draft before it is saved.

export type TemplateSource = 'builtin' | 'user_override' | 'user';

const SOURCE_LABELS: Record<TemplateSource, string> = { builtin: '内置', user_override: '覆盖内置', user: '自定义' };
export const templateSourceLabel = (source: TemplateSource) => SOURCE_LABELS[source];

export interface TemplateSummary {
  name: string;
  displayName: string | null;
  source: TemplateSource;
  overridesBuiltin: boolean;
  usedBy: string[];
  broken: boolean;
  error: string | null;
}

export interface TemplateDetail {
  name: string;
  subject: string;
  body: string;
  footer: string;
  source: TemplateSource;
  language: 'en';
  placeholders: string[];
  overridesBuiltin: boolean;
}

export interface TemplatePreview {
  name: string;
  productLineId: string;
  productLineName: string;
  subject: string;
  editableBody: string;
  footer: string;
  language: 'en';
  complianceWarnings: string[];
}

export interface TemplateVariable {
  name: string;
  description: string;
}

type Obj = Record<string, unknown>;

function parseObject(stdout: string): Obj | null {
  let value: unknown;
  try {
    value = JSON.parse(stdout);
  } catch {
    return null;
  }
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Obj) : null;
}

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isTexts = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);
const isSource = (v: unknown): v is TemplateSource => v === 'builtin' || v === 'user_override' || v === 'user';

/** Every element is checked before any is taken: one bad element spoils the list. */
function listOf<T>(value: unknown, read: (item: unknown) => T | null): T[] | null {
  if (!Array.isArray(value)) return null;
  const out: T[] = [];
  for (const item of value) {
    const read_ = read(item);
    if (read_ === null) return null;
    out.push(read_);
  }
  return out;
}

export function parseTemplateList(stdout: string): TemplateSummary[] | null {
  const root = parseObject(stdout);
  if (!root) return null;
  return listOf(root.templates, (t) => {
    if (!isObj(t) || !isText(t.name) || !isSource(t.source) || !isTexts(t.used_by)) return null;
    if ('display_name' in t && !isText(t.display_name)) return null;
    return {
      name: t.name,
      displayName: isText(t.display_name) ? t.display_name : null,
      source: t.source,
      overridesBuiltin: t.overrides_builtin === true,
      usedBy: [...t.used_by],
      broken: t.broken === true,
      error: isText(t.error) ? t.error : null,
    };
  });
}

export function parseTemplateDetail(stdout: string): TemplateDetail | null {
  const t = parseObject(stdout);
  if (!t) return null;
  if (![t.name, t.subject, t.body, t.footer].every(isText) || !isSource(t.source) || t.language !== 'en' || !isTexts(t.placeholders))
    return null;
  return {
    name: t.name as string,
    subject: t.subject as string,
    body: t.body as string,
    footer: t.footer as string,
    source: t.source,
    language: 'en',
    placeholders: [...t.placeholders],
    overridesBuiltin: t.overrides_builtin === true,
  };
}

export function parseTemplatePreview(stdout: string): TemplatePreview | null {
  const p = parseObject(stdout);
  if (!p) return null;
  const texts = [p.name, p.subject, p.editable_body, p.footer, p.product_line_id, p.product_line_name];
  if (!texts.every(isText) || p.language !== 'en' || !isTexts(p.compliance_warnings)) return null;
  return {
    name: p.name as string,
    productLineId: p.product_line_id as string,
    productLineName: p.product_line_name as string,
    subject: p.subject as string,
    editableBody: p.editable_body as string,
    footer: p.footer as string,
    language: 'en',
    complianceWarnings: [...p.compliance_warnings],
  };
}

export function parseTemplateVariables(stdout: string): TemplateVariable[] | null {
  const root = parseObject(stdout);
  if (!root) return null;
  return listOf(root.variables, (v) => (isObj(v) && isText(v.name) && isText(v.description) ? { name: v.name, description: v.description } : null));
}

export interface ProfileProductLine {
  product_line_id: string;
  name: string;
}

export function parseProfileProductLines(stdout: string): ProfileProductLine[] | null {
  const root = parseObject(stdout);
  if (!root) return null;
  const lines = listOf(root.product_lines, (l) =>
    isObj(l) && isText(l.product_line_id) && isText(l.name) ? { product_line_id: l.product_line_id, name: l.name } : null,
  );
  return lines?.filter((l) => l.product_line_id.trim() !== '' && l.name.trim() !== '') ?? null;
}

export type EditorMode = 'basic' | 'advanced';

export function spintaxBalanced(text: string): boolean {
  let depth = 0;
  for (const ch of text) {
    if (ch === '{') depth += 1;
    else if (ch === '}') {
      depth -= 1;
      if (depth < 0) return false;
    }
  }
  return depth === 0;
}

export function validateTemplateDraft(draft: { subject: string; body: string }, mode: EditorMode): string[] {
  const issues: string[] = [];
  const subject = draft.subject.trim();
  if (!subject) issues.push('subject 不能为空。');
  if (!draft.body.trim()) issues.push('正文不能为空。');
  if (draft.subject.length > 120) issues.push('subject 超过 120 字符。');
  const words = subject ? subject.split(/\s+/).length : 0;
  if (words > 4) issues.push(`subject 需为 1–4 个词（当前 ${words}）。`);
  if (draft.body.length > 5000) issues.push('正文超过 5000 字符。');
  for (const [label, text] of [
    ['subject', draft.subject],
    ['正文', draft.body],
  ] as const) {
    if (!text) continue;
    if (mode === 'basic' && text.includes('{')) issues.push(`${label} 含 { } ——基础模式只支持纯文本与变量；spintax 请切到高级模式。`);
    if (mode === 'advanced' && !spintaxBalanced(text)) issues.push(`${label} 的 spintax 括号不配对（{ 与 } 数量不一致）。`);
  }
  return issues;
}

export function insertTemplateVariable(text: string, name: string, cursor: number | null): { text: string; cursor: number } {
  const token = `$${name}`;
  const at = Math.min(Math.max(cursor ?? text.length, 0), text.length);
  return { text: text.slice(0, at) + token + text.slice(at), cursor: at + token.length };
}

/** The footer as shown: separator lines emptied, the whole trimmed. */
export function shownFooter(footer: string): string {
  return footer
    .split('\n')
    .map((line) => (line === '---' ? '' : line))
    .join('\n')
    .trim();
}
