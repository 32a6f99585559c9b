import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Schema } from '@/data/schema';
import {
  businessProfileSchema,
  citationConsentSchema,
  cronReportSchema,
  customerTypesSchema,
  legacyBusinessSchema,
  llmOptionsSchema,
  llmSetReceiptSchema,
  llmStatusSchema,
  readMailSenderSettings,
  readToolJson,
  skillsReportSchema,
} from '@/settings/outputs';
import { parseProfileProductLines, parseTemplateDetail, parseTemplateList, parseTemplatePreview, parseTemplateVariables } from '@/settings/templates';

afterEach(() => vi.restoreAllMocks());

const line = { product_line_id: '3fa85f64-5717-4562-b3fc-2c963f66afa6', name: 'Pumps', models: ['M1'], hs_code: '8413' };
const business = {
  company_name_zh: '甲公司',
  company_name_en: 'Jia Co',
  brand_short: 'Jia',
  business_description: 'pumps',
  advantages: ['fast'],
  product_lines: [line],
  target_regions: ['欧洲'],
  target_customer_types: ['distributor'],
};
const { company_name_zh: _zh, company_name_en: _en, ...common } = business;
const status = {
  local: { configured: true, api_key_masked: 'sk-****9', base_url: null, model: 'deepseek-chat', provider: 'deepseek', plan: 'payg' },
  platform: { state: 'configured', detail: null, provider: 'deepseek', plan: 'payg', model: 'deepseek-chat', api_key_masked: 'sk-****9' },
  in_sync: true,
  ok: true,
};

// Each shape: a good output, then what one extra key and one missing key do to it.
const cases = [
  ['llm options', llmOptionsSchema, { providers: ['deepseek'], plans: ['payg'] }, 'providers'],
  ['llm receipt', llmSetReceiptSchema, { status: 'partial', provider: 'p', plan: 'q', model: 'm', uploaded: false }, 'uploaded'],
  ['llm status', llmStatusSchema, status, 'in_sync'],
  ['business profile', businessProfileSchema, business, 'company_name_en'],
  ['legacy business', legacyBusinessSchema, { ...common, company_name: '甲', legacy: true }, 'legacy'],
  ['skills', skillsReportSchema, { profile: 'p', tier: 't', skills: [{ id: 'a', enabled: true, synced: false, description: '' }] }, 'tier'],
  ['cron', cronReportSchema, { profile: 'p', jobs: [{ job_id: 'j', name: 'n', schedule: 's', deliver: 'd', status: 'active', managed: true }] }, 'jobs'],
  ['consent', citationConsentSchema, { consented: false, consent_doc_version: null, consented_at: null, consented_by: null, channel: null }, 'channel'],
] as [string, Schema<unknown>, Record<string, unknown>, string][];

describe('strict tool output readers', () => {
  it.each(cases)('%s: good, extra key, missing key', (_name, shape, good, required) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(readToolJson(JSON.stringify(good), shape)).toEqual(good);
    expect(readToolJson(JSON.stringify({ ...good, extra: 1 }), shape, { schema: 'p:' })).toBeNull();
    expect(warn).toHaveBeenLastCalledWith('p:', expect.stringContaining('未知字段 extra'));
    const { [required]: _dropped, ...missing } = good;
    expect(readToolJson(JSON.stringify(missing), shape)).toBeNull();
  });

  it.each([
    ['extra key inside a nested entry', { ...status, local: { ...status.local, key: 'x' } }, llmStatusSchema],
    ['unknown platform state', { ...status, platform: { ...status.platform, state: 'gone' } }, llmStatusSchema],
    ['product line id not a UUID', { ...business, product_lines: [{ ...line, product_line_id: 'p1' }] }, businessProfileSchema],
    ['legacy flag false', { ...common, company_name: '甲', legacy: false }, legacyBusinessSchema],
    ['customer type group unknown', [{ value: 'x', label: 'X', group: 'partner' }], customerTypesSchema],
  ] as [string, unknown, Schema<unknown>][])('refuses %s', (_name, value, shape) => {
    expect(readToolJson(JSON.stringify(value), shape)).toBeNull();
  });

  it('logs a parse failure under its prefix and stays silent without one', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(readToolJson('not json', llmOptionsSchema)).toBeNull();
    expect(warn).not.toHaveBeenCalled();
    expect(readToolJson('{', llmOptionsSchema, { parse: 'LLM 面板 JSON 解析失败:' })).toBeNull();
    expect(warn.mock.calls[0]?.[0]).toBe('LLM 面板 JSON 解析失败:');
  });
});

describe('mail sender settings, field by field', () => {
  const good = { sender_address: 'Jia, Road 1', domains: ['mail.jia.com'], sender_ready: true, domain_ready: true };
  it.each([
    ['good with an extra key', { ...good, extra: 1 }, { senderAddress: 'Jia, Road 1', domains: ['mail.jia.com'], senderReady: true, domainReady: true }],
    ['array', [good], null],
    ['domain not a text', { ...good, domains: [1] }, null],
    ['missing readiness', { ...good, domain_ready: undefined }, null],
  ])('%s', (_name, value, expected) => {
    expect(readMailSenderSettings(JSON.stringify(value))).toEqual(expected);
  });
});

describe('template readers', () => {
  const entry = { name: 'intro', source: 'builtin', used_by: ['b2b-standard'] };
  it.each([
    ['minimal element', { templates: [entry] }, [{ name: 'intro', displayName: null, source: 'builtin', overridesBuiltin: false, usedBy: ['b2b-standard'], broken: false, error: null }]],
    ['flags only when exactly true', { templates: [{ ...entry, overrides_builtin: 'yes', broken: true, error: 'x', display_name: '介绍' }] },
      [{ name: 'intro', displayName: '介绍', source: 'builtin', overridesBuiltin: false, usedBy: ['b2b-standard'], broken: true, error: 'x' }]],
    ['display name null spoils the list', { templates: [entry, { ...entry, name: 'b', display_name: null }] }, null],
    ['unknown source', { templates: [{ ...entry, source: 'shared' }] }, null],
    ['not an object', [entry], null],
  ])('list: %s', (_name, value, expected) => {
    expect(parseTemplateList(JSON.stringify(value))).toEqual(expected);
  });

  it('detail, preview, variables and product lines', () => {
    const detail = { name: 'a', subject: 's', body: 'b', footer: 'f', source: 'user', language: 'en', placeholders: ['$x'] };
    expect(parseTemplateDetail(JSON.stringify(detail))?.overridesBuiltin).toBe(false);
    expect(parseTemplateDetail(JSON.stringify({ ...detail, language: 'de' }))).toBeNull();
    const preview = { name: 'a', subject: 's', editable_body: 'b', footer: 'f', product_line_id: 'p', product_line_name: 'P', language: 'en', compliance_warnings: [] };
    expect(parseTemplatePreview(JSON.stringify(preview))?.editableBody).toBe('b');
    expect(parseTemplatePreview(JSON.stringify({ ...preview, compliance_warnings: 'none' }))).toBeNull();
    expect(parseTemplateVariables('{"variables":[{"name":"brand","description":"品牌"}]}')).toEqual([{ name: 'brand', description: '品牌' }]);
    expect(parseTemplateVariables('{"variables":[{"name":"brand"}]}')).toBeNull();
    expect(parseProfileProductLines(JSON.stringify({ product_lines: [{ product_line_id: ' ', name: 'x' }, line] }))).toEqual([
      { product_line_id: line.product_line_id, name: 'Pumps' },
    ]);
    expect(parseProfileProductLines('{"product_lines":[{"name":"x"}]}')).toBeNull();
  });
});
