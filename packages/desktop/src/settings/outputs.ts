// Readers of the tool's JSON output. Shapes are strict: a key the desktop does
// not know means the tool and the desktop disagree, and the panel says so
// rather than guessing.

import { optional, s, validate, type Infer, type Schema } from '@/data/schema';

const MISMATCH_SUFFIX = 'schema 校验失败（CLI 输出与桌面端对镜失配）:';

export interface ReaderLogs {
  /** Logged with the parse error; none stays silent. */
  parse?: string;
  /** Logged with the validation message; none stays silent. */
  schema?: string;
}

/** The raw (untrimmed) output parsed and checked; null when either fails. */
export function readToolJson<T>(stdout: string, shape: Schema<T>, logs: ReaderLogs = {}): T | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(stdout);
  } catch (error) {
    if (logs.parse) console.warn(logs.parse, error);
    return null;
  }
  const checked = validate(shape, parsed, '');
  if (!checked.ok) {
    if (logs.schema) console.warn(logs.schema, checked.message);
    return null;
  }
  return checked.value;
}

export const schemaLog = (prefix: string) => `${prefix} ${MISMATCH_SUFFIX}`;

const strict = <S extends Parameters<typeof s.object>[0]>(shape: S) => s.object(shape, { strict: true });
const texts = s.array(s.string());
const text = s.string();
const maybeText = s.nullable(s.string());

export const llmOptionsSchema = strict({ providers: texts, plans: texts, models: optional(texts) });
export type LlmOptions = Infer<typeof llmOptionsSchema>;

export const llmSetReceiptSchema = strict({
  status: s.oneOf('done', 'partial'),
  provider: text,
  plan: text,
  model: text,
  uploaded: s.boolean(),
});
export type LlmSetReceipt = Infer<typeof llmSetReceiptSchema>;

export const llmStatusSchema = strict({
  local: strict({
    configured: s.boolean(),
    api_key_masked: maybeText,
    base_url: maybeText,
    model: maybeText,
    provider: maybeText,
    plan: maybeText,
  }),
  platform: strict({
    state: s.oneOf('configured', 'missing', 'unreachable', 'no_api_key'),
    detail: maybeText,
    provider: maybeText,
    plan: maybeText,
    model: maybeText,
    api_key_masked: maybeText,
  }),
  in_sync: s.nullable(s.boolean()),
  ok: s.boolean(),
});
export type LlmStatusReport = Infer<typeof llmStatusSchema>;

export interface MailSenderSettings {
  senderAddress: string;
  domains: string[];
  senderReady: boolean;
  domainReady: boolean;
}

/** Field by field, extra keys allowed: other parts of the tool add to this output. */
export function readMailSenderSettings(stdout: string): MailSenderSettings | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(stdout);
  } catch {
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return null;
  const v = parsed as Record<string, unknown>;
  const domains = v.domains;
  if (typeof v.sender_address !== 'string') return null;
  if (!Array.isArray(domains) || !domains.every((d) => typeof d === 'string')) return null;
  if (typeof v.sender_ready !== 'boolean' || typeof v.domain_ready !== 'boolean') return null;
  return { senderAddress: v.sender_address, domains: [...domains], senderReady: v.sender_ready, domainReady: v.domain_ready };
}

/** Tells whether the output is JSON at all, for the mail settings' two texts. */
export function isJsonText(stdout: string): boolean {
  try {
    JSON.parse(stdout);
    return true;
  } catch {
    return false;
  }
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export const productLineSchema = strict({
  product_line_id: s.refine(text, (v) => UUID.test(v), 'UUID'),
  name: text,
  models: texts,
  hs_code: text,
});

const businessCommon = {
  brand_short: text,
  business_description: text,
  advantages: texts,
  product_lines: s.array(productLineSchema),
  target_regions: texts,
  target_customer_types: texts,
};

export const businessProfileSchema = strict({ company_name_zh: text, company_name_en: text, ...businessCommon });
export type BusinessProfile = Infer<typeof businessProfileSchema>;

export const legacyBusinessSchema = strict({
  company_name: text,
  ...businessCommon,
  legacy: s.refine(s.boolean(), (v) => v === true, 'true'),
});
export type LegacyBusinessInfo = Infer<typeof legacyBusinessSchema>;

export const regionsSchema = texts;

export const customerTypesSchema = s.array(strict({ value: text, label: text, group: s.oneOf('buyer', 'seller', 'other') }));
export type CustomerTypeOption = Infer<typeof customerTypesSchema>[number];

export function readBusinessProfile(stdout: string): BusinessProfile | null {
  return readToolJson(stdout, businessProfileSchema, {
    parse: '业务画像 JSON 解析失败:',
    schema: '业务画像回读 schema 校验失败（CLI 输出与桌面端对镜失配）:',
  });
}

export function readCustomerTypes(stdout: string): CustomerTypeOption[] | null {
  return readToolJson(stdout, customerTypesSchema);
}

export const skillsReportSchema = strict({
  profile: text,
  tier: text,
  skills: s.array(strict({ id: text, enabled: s.boolean(), synced: s.boolean(), description: text })),
});
export type SkillsReport = Infer<typeof skillsReportSchema>;

export const cronReportSchema = strict({
  profile: text,
  jobs: s.array(strict({ job_id: text, name: text, schedule: text, deliver: text, status: text, managed: s.boolean() })),
});
export type CronReport = Infer<typeof cronReportSchema>;
export type CronJobEntry = CronReport['jobs'][number];

export const citationConsentSchema = strict({
  consented: s.boolean(),
  consent_doc_version: maybeText,
  consented_at: maybeText,
  consented_by: maybeText,
  channel: maybeText,
});
export type CitationConsentState = Infer<typeof citationConsentSchema>;
