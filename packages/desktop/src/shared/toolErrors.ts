// The tool writes its failures for terminal users (local paths, payload field
// names, codes, commands to run). These functions turn them into texts a
// desktop user can act on, and name the settings panel that repairs the cause.

export interface ToolErrorPayload {
  error_code: string;
  error_source: string;
  message?: string;
}

/** The settings panels that repair a tool failure's cause. */
export type RepairPanelId = 'llm' | 'templates' | 'credentials' | 'profile' | 'business';

const SENTENCE_END = /[。；！？]/g;
const CLI_HINT = /`tirn [^`]*`|\btirn\s+[a-z][a-z0-9-]*/;

/** Drops the tool's "run this command" advice, which a desktop user cannot follow. */
export function stripCliHints(text: string): string {
  const kept: string[] = [];
  for (const line of text.split('\n')) {
    const match = CLI_HINT.exec(line);
    if (!match) {
      kept.push(line);
      continue;
    }
    const before = line.slice(0, match.index);
    let cut = -1;
    for (const m of before.matchAll(SENTENCE_END)) cut = m.index + 1;
    if (cut > 0) kept.push(before.slice(0, cut));
  }
  return kept
    .filter((l) => l.trim() !== '')
    .join('\n')
    .trim();
}

const PROFILE_CONFLICT_TEXT = '当前 Profile 配置不一致，请到 Profile 设置检查后重试。';
const PROFILE_CONFLICT = /profile\s*归属冲突|OSTREL_HOME[^\n]*active_profile|active_profile[^\n]*OSTREL_HOME/i;

// The character before a path stays; the path runs to the next space, Chinese punctuation or quote.
const LOCAL_PATH = /(^|[\s（(：:=，。；、！？"'`])(?:\/Users\/|\/home\/|\/tmp\/|\/private\/|\/var\/|\/opt\/|[A-Za-z]:\\|~\/)[^\s，。；、）)！？"'`]*/g;

function tidySpacing(text: string): string {
  return text
    .replace(/\s+/g, ' ')
    .replace(/([，。；、！？：:])\s+/g, '$1')
    .trim();
}

export function sanitizeToolError(text: string | null | undefined, fallback: string): string {
  const trimmed = (text ?? '').trim();
  if (PROFILE_CONFLICT.test(trimmed)) return PROFILE_CONFLICT_TEXT;
  let result = trimmed.replace(LOCAL_PATH, '$1');
  result = stripCliHints(result);
  result = result
    .replace(/\bbusiness\.json\b/gi, '业务画像')
    .replace(/\bBusinessInfo\b/g, '业务画像')
    .replace(/\[not-found\]\s*/gi, '');
  result = tidySpacing(result);
  return result === '' ? fallback : result;
}

const words = (...names: string[]) => new RegExp(`\\b(?:${names.map((n) => n.replace(/[.]/g, '\\.')).join('|')})\\b`, 'gi');

type Replacement = [RegExp, string | ((match: string, ...groups: string[]) => string)];

/** Applied in this order: longer field names go before the names they contain. */
export const toolErrorReplacements: readonly Replacement[] = [
  [/product_line:[0-9a-f-]{8,}/gi, '产品线'],
  [/候选\s*revision\b/gi, '英文候选版本'],
  [/源\s*hash\b/gi, '内容校验信息'],
  [/\bprompt\s*(?:版本|version\b)/gi, '英文内容版本'],
  [/advantages:(\d+)/gi, (_m, n) => `竞争优势 ${Number(n) + 1}`],
  [/advantages\[(\d+)\]/gi, (_m, n) => `竞争优势 ${Number(n) + 1}`],
  [words('advantages'), '竞争优势'],
  [/\bproduct_lines?\[\d+\](?:\.[A-Za-z_][A-Za-z0-9_]*)?/gi, '产品线'],
  [/\bproduct_lines?\.[A-Za-z_][A-Za-z0-9_]*/gi, '产品线'],
  [words('brand_short'), '品牌名称'],
  [words('business_description'), '主营业务描述'],
  [words('company_name_zh'), '中文公司全称'],
  [words('company_name_en'), '英文公司全称'],
  [words('company_name'), '公司名称'],
  [words('product_line_id'), '产品线'],
  [words('product_line', 'product_lines'), '产品线'],
  [words('models'), '型号'],
  [words('hs_code'), 'HS 编码'],
  [words('target_region', 'target_regions'), '目标区域'],
  [words('target_customer_type', 'target_customer_types'), '目标客户类型'],
  [words('target_language'), '目标语言'],
  [words('entries'), '英文内容'],
  [words('IDENTITY.md', 'catalog.json', 'profile-adaptations.json'), '业务画像'],
  [
    words(
      'source_sha256',
      'candidate_revision',
      'candidate_origin',
      'candidate_prompt_version',
      'confirmed_origin',
      'confirmed_prompt_version',
      'previous_confirmed_text',
      'review_text',
      'direct_text',
      'candidate_text',
      'confirmed_text',
      'field_key',
    ),
    '英文内容版本',
  ],
  [words('business_missing', 'business_schema_legacy', 'business_schema_mismatch'), '业务画像'],
  [words('llm_unconfigured', 'translation_failed', 'invalid_output'), '英文内容生成'],
  [/\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi, '相关标识'],
];

const INCOMPLETE_PAYLOAD_TEXT = '业务画像数据不完整或包含无法识别的字段，请重新保存后再试。';

export function friendlyToolError(text: string | null | undefined, fallback: string): string {
  const sanitized = sanitizeToolError(text, fallback).trim();
  if (/^[{[]/.test(sanitized) || /\{\s*"[^"]*"\s*:/.test(sanitized)) return fallback;
  if (/--data|BusinessInfo/i.test(sanitized) || /(?:缺字段|多余字段|未知字段)[:：]/.test(sanitized)) return INCOMPLETE_PAYLOAD_TEXT;
  let result = sanitized;
  for (const [pattern, replacement] of toolErrorReplacements) {
    result = typeof replacement === 'string' ? result.replace(pattern, replacement) : result.replace(pattern, replacement);
  }
  result = tidySpacing(result);
  return result === '' ? fallback : result;
}

export const businessConfigTexts = {
  unavailable: '业务画像配置不可用，请到业务画像设置中补全后重试。',
  profileMismatch: '当前业务配置与运行环境不一致，请到 Profile 设置检查后重试。',
  notFound: '没有找到业务画像，请先完成或重新保存业务画像。',
  incomplete: '业务画像不完整或格式已过期，请重新保存后再试。',
  unreadable: '业务画像格式已过期或无法读取，请重新保存后再试。',
} as const;

const BUSINESS_TESTS: [RegExp[], string][] = [
  [[/profile\s*归属冲突/i, /OSTREL_HOME[^\n]*active_profile/i], businessConfigTexts.profileMismatch],
  [
    [/未找到业务画像原值文件/, /未找到[^\n]*business\.json/i, /business\.json[^\n]*(?:不存在|缺失)/i, /tirn\s+onboard/i, /no such file/i],
    businessConfigTexts.notFound,
  ],
  [
    [
      /键集[^\n]*不符/,
      /缺字段|多余字段|业务画像缺少|业务画像不完整|业务画像校验失败/,
      /^(?:字段\s|产品线第\s*\d+\s*行(?:缺字段|含未知字段|须为对象))/m,
    ],
    businessConfigTexts.incomplete,
  ],
  [
    [/格式不符合预期|版本可能不匹配|无法读取|不可读|格式已过期/, /业务画像(?:解析失败|须为\s*JSON\s*对象)/i, /JSON[^\n]*(?:解析|读取|格式)/i],
    businessConfigTexts.unreadable,
  ],
];

export function businessConfigErrorText(text: string | null | undefined): string {
  const trimmed = (text ?? '').trim();
  if (trimmed === '') return businessConfigTexts.unavailable;
  for (const [patterns, message] of BUSINESS_TESTS) {
    if (patterns.some((p) => p.test(trimmed))) return message;
  }
  return friendlyToolError(trimmed, businessConfigTexts.unavailable);
}

export function parseToolErrorPayload(text: string | null | undefined): ToolErrorPayload | null {
  const trimmed = (text ?? '').trim();
  if (!trimmed.startsWith('{')) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return null;
  const record = parsed as Record<string, unknown>;
  if (typeof record.error_code !== 'string' || typeof record.error_source !== 'string') return null;
  const payload: ToolErrorPayload = { error_code: record.error_code, error_source: record.error_source };
  if (typeof record.message === 'string') payload.message = record.message;
  return payload;
}

const REPAIR_BY_CODE: Record<string, RepairPanelId> = {
  llm_unconfigured: 'llm',
  translation_failed: 'llm',
  invalid_output: 'llm',
  render_changed: 'templates',
  unsupported_target_language: 'templates',
  invalid_template: 'templates',
  profile_resolution_conflict: 'profile',
  profile_unavailable: 'profile',
};

export function repairPanelFor(payload: unknown): RepairPanelId {
  if (typeof payload !== 'object' || payload === null) return 'business';
  const { error_code: code, error_source: source } = payload as Partial<ToolErrorPayload>;
  if (code === 'language_violation') {
    if (source === 'template') return 'templates';
    if (source === 'sender_identity') return 'credentials';
    return 'business';
  }
  return (typeof code === 'string' && Object.hasOwn(REPAIR_BY_CODE, code) && REPAIR_BY_CODE[code]) || 'business';
}
