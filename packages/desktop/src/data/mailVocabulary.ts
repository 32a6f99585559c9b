// How mail is named everywhere: template and reply names, mail failures in
// words a person can act on, and what a business profile still lacks before
// mail can go out. The mail view, the enrolment wizard, the templates panel
// and the lead timeline all read them.

import { BUILTIN_SEQUENCE_IDS, sequenceTitle } from '@/data/sequencePlan';
import { sanitizeToolError } from '@/shared/toolErrors';

export const templateDisplayNames: Readonly<Record<string, string>> = {
  'b2b-intro': '首次联系',
  'b2b-followup': '跟进补充',
  'b2b-question': '需求提问',
  'b2b-value': '价值说明',
  'b2b-breakup-soft': '温和收尾',
  'b2b-breakup': '最终收尾',
};

const own = (table: Readonly<Record<string, string>>, key: string): string | undefined =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export function templateDisplayName(name?: string | null, displayName?: string | null): string {
  const shown = (displayName ?? '').trim();
  if (shown) return shown;
  const trimmed = (name ?? '').trim();
  return own(templateDisplayNames, trimmed) ?? trimmed;
}

export function replyKindLabel(classification: string | null | undefined): string {
  return classification === 'auto_reply' ? '自动回复' : '真人回复';
}

const MISSING_TEMPLATE = '所选模板不存在或已移除，请返回跟进计划重新选择后重试。';
const TOKEN = /[A-Za-z0-9][A-Za-z0-9-]*/g;
const BUILTIN_SEQUENCES: readonly string[] = BUILTIN_SEQUENCE_IDS;

export function mailErrorText(message: string | null | undefined, fallback: string): string {
  const clean = sanitizeToolError(message ?? '', fallback);
  if (clean.includes('未知模板') || /unknown template/i.test(clean)) return MISSING_TEMPLATE;
  return clean
    .replace(TOKEN, (token) => own(templateDisplayNames, token.toLowerCase()) ?? token)
    .replace(TOKEN, (token) => {
      const id = token.toLowerCase();
      return BUILTIN_SEQUENCES.includes(id) ? sequenceTitle(id) : token;
    });
}

// The service's or the tool's own words rather than a sentence for a person:
// a bracketed kind or code, or no Chinese at all (after a Chinese lead-in or not).
const INTERNAL_TEXT = /\[[a-z-]+\]|\([a-z_]+\)|(^|[：:])[^\u4e00-\u9fff]*$/;

/**
 * A mail failure for a person: first a plain sentence of what happened and
 * what to do, then the service's own words as the detail. A text already
 * written for people is shown alone.
 */
export function mailFailureText(sentence: string, message: string | null | undefined, fallback: string): string {
  const text = mailErrorText(message, fallback);
  return INTERNAL_TEXT.test(text) ? `${sentence}（详情：${text}）` : text;
}

const ADDRESS_MISSING = /(公司邮寄地址|物理地址).*(未填写|未配置|缺失|缺少)|(未填写|未配置|缺失|缺少).*物理地址/s;

export function isSenderAddressWarning(warning: string | null | undefined): boolean {
  const value = warning ?? '';
  return /missing_sender_address/i.test(value) || ADDRESS_MISSING.test(value);
}

const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';

export function missingMailProfileFields(profileText: string | null | undefined): string[] | null {
  let profile: unknown;
  try {
    profile = JSON.parse(profileText ?? '');
  } catch {
    return null;
  }
  if (typeof profile !== 'object' || profile === null || Array.isArray(profile)) return null;
  const p = profile as Record<string, unknown>;
  const missing: string[] = [];
  if (blank(p.company_name_en)) missing.push('公司名称');
  if (blank(p.business_description)) missing.push('主营业务');
  const lines = p.product_lines;
  const named = (x: unknown) => typeof x === 'object' && x !== null && !Array.isArray(x) && !blank((x as { name?: unknown }).name);
  if (!Array.isArray(lines) || !lines.some(named)) missing.push('产品线');
  if (!Array.isArray(p.target_customer_types) || p.target_customer_types.length === 0) missing.push('目标客户类型');
  return missing;
}
