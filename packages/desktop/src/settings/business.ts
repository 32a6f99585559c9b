// The business profile as the panel edits it, and what it sends back.

import type { BusinessInfoPayload } from '@/bindings/records';
import type { BusinessProfile, CustomerTypeOption, LegacyBusinessInfo } from '@/settings/outputs';

export interface ProductRow {
  productLineId: string;
  name: string;
  models: string[];
  hsCode: string;
}

export interface BusinessForm {
  companyNameZh: string;
  companyNameEn: string;
  brandShort: string;
  businessDescription: string;
  advantages: string[];
  productLines: ProductRow[];
  targetRegions: string[];
  targetCustomerTypes: string[];
}

export function emptyBusinessForm(): BusinessForm {
  return {
    companyNameZh: '',
    companyNameEn: '',
    brandShort: '',
    businessDescription: '',
    advantages: [],
    productLines: [],
    targetRegions: [],
    targetCustomerTypes: ['distributor', 'importer'],
  };
}

type Common = Omit<BusinessProfile, 'company_name_zh' | 'company_name_en'>;

function commonToForm(p: Common) {
  return {
    brandShort: p.brand_short,
    businessDescription: p.business_description,
    advantages: [...p.advantages],
    productLines: p.product_lines.map((l) => ({ productLineId: l.product_line_id, name: l.name, models: [...l.models], hsCode: l.hs_code })),
    targetRegions: [...p.target_regions],
    targetCustomerTypes: [...p.target_customer_types],
  };
}

export function profileToForm(p: BusinessProfile): BusinessForm {
  return { companyNameZh: p.company_name_zh, companyNameEn: p.company_name_en, ...commonToForm(p) };
}

/** The Chinese name is never translated or copied into the English field. */
export function legacyToForm(p: LegacyBusinessInfo): BusinessForm {
  return { companyNameZh: p.company_name, companyNameEn: '', ...commonToForm(p) };
}

export function newProductRow(): ProductRow {
  return { productLineId: crypto.randomUUID(), name: '', models: [], hsCode: '' };
}

export function isBlankRow(row: ProductRow): boolean {
  return row.name.trim() === '' && !row.models.some((m) => m.trim() !== '') && row.hsCode.trim() === '';
}

const cleanList = (list: string[]) => list.map((v) => v.trim()).filter((v) => v !== '');

export function toBusinessPayload(form: BusinessForm): BusinessInfoPayload {
  return {
    company_name_zh: form.companyNameZh.trim(),
    company_name_en: form.companyNameEn.trim(),
    brand_short: form.brandShort.trim(),
    business_description: form.businessDescription.trim(),
    advantages: cleanList(form.advantages),
    product_lines: form.productLines
      .filter((row) => !isBlankRow(row))
      .map((row) => ({ product_line_id: row.productLineId, name: row.name.trim(), models: cleanList(row.models), hs_code: row.hsCode.trim() })),
    target_regions: cleanList(form.targetRegions),
    target_customer_types: cleanList(form.targetCustomerTypes),
  };
}

// Latin letters, combining marks, numbers, punctuation, separators and symbols.
const NOT_LATIN_TEXT = /[^\p{Script=Latin}\p{M}\p{N}\p{P}\p{Z}\p{S}]/u;

export function validateBusinessForm(form: BusinessForm): string[] {
  const issues: string[] = [];
  if (form.companyNameEn.trim() === '') issues.push('英文公司全称不能为空');
  if (NOT_LATIN_TEXT.test(form.companyNameEn)) issues.push('英文公司全称只能包含 Latin 字母、数字、空白和标点');
  if (form.businessDescription.trim() === '') issues.push('主营业务不能为空');
  if (form.targetCustomerTypes.length === 0) issues.push('至少选择一种目标客户类型');
  form.productLines.forEach((row, i) => {
    if (!isBlankRow(row) && row.name.trim() === '') issues.push(`产品线第 ${i + 1} 行缺少产品名`);
  });
  return issues;
}

export interface RegionChoice {
  value: string;
  existing: boolean;
}

export function regionChoices(formRegions: string[], candidates: string[]): RegionChoice[] {
  const extra = formRegions.filter((r, i) => !candidates.includes(r) && formRegions.indexOf(r) === i);
  return [...extra.map((value) => ({ value, existing: true })), ...candidates.map((value) => ({ value, existing: false }))];
}

export type CustomerGroupId = CustomerTypeOption['group'];
export const CUSTOMER_GROUPS: [CustomerGroupId, string][] = [
  ['buyer', '买方 / 渠道'],
  ['seller', '卖方 / 同行'],
  ['other', '其他'],
];

export const CUSTOMER_TYPE_HINTS: Record<string, string> = {
  competitor: '竞争对手：用于识别同行，不是潜在采购客户。',
  supplier: '供应商：上游供货方，通常不是本次拓客的买方。',
  service_provider: '服务提供商：提供配套服务，不是产品采购方。',
};

export interface CustomerChoice {
  value: string;
  label: string;
  group: CustomerGroupId;
  englishName: string;
  existing: boolean;
  text: string;
}

export function englishNameOf(value: string): string {
  const spaced = value.replace(/_/g, ' ').replace(/\s+/g, ' ');
  return spaced === '' ? '' : spaced[0]!.toUpperCase() + spaced.slice(1);
}

function optionText(label: string, englishName: string, existing: boolean) {
  return label + (englishName ? `（${englishName}）` : '') + (existing ? '（既有值）' : '');
}

export function customerTypeGroups(formTypes: string[], candidates: CustomerTypeOption[]) {
  const known = new Set(candidates.map((c) => c.value));
  const extra = formTypes.filter((v, i) => !known.has(v) && formTypes.indexOf(v) === i);
  const choices: CustomerChoice[] = [
    ...extra.map((value) => ({ value, label: value, group: 'other' as const, englishName: '', existing: true, text: optionText(value, '', true) })),
    ...candidates.map((c) => {
      const englishName = englishNameOf(c.value);
      return { value: c.value, label: c.label, group: c.group, englishName, existing: false, text: optionText(c.label, englishName, false) };
    }),
  ];
  return CUSTOMER_GROUPS.map(([id, label]) => ({ id, label, options: choices.filter((c) => c.group === id) })).filter(
    (g) => g.options.length > 0,
  );
}

/** Ticking appends; unticking removes every occurrence. */
export function toggleValue(list: string[], value: string, on: boolean): string[] {
  return on ? [...list, value] : list.filter((v) => v !== value);
}
