// The catalogue of data-view shapes. Nothing from the data service is used
// before it passed its shape here.

import { optional, s, validate, withDefault, type Infer, type Schema, type Validation } from './schema';

const text = s.string();
const num = s.number();
const bool = s.boolean();
const textOrNull = s.nullable(text);
const numOrNull = s.nullable(num);

export const PeriodShape = s.object({ start: text, end: text });

const notBlank = s.refine(text, (v) => v.trim() !== '', 'non-blank text');
const CUSTOMER_TYPE = /^[a-z][a-z0-9_]{0,63}$/;

const MarketShape = s.object(
  {
    name: notBlank,
    iso2: s.refine(text, (v) => v === '' || /^[A-Za-z]{2}$/.test(v), 'empty or two letters'),
  },
  { strict: true },
);

/** The search conditions a task actually used; strict, since a wrong one must not be shown as real. */
export const SearchContextShape = s.object(
  {
    product: notBlank,
    markets: s.refine(s.array(MarketShape), (v) => v.length > 0, 'at least one market'),
    customer_types: s.refine(
      s.array(s.refine(text, (v) => CUSTOMER_TYPE.test(v) && v !== 'unknown', 'customer type id')),
      (v) => v.length > 0 && new Set(v).size === v.length,
      'distinct customer types, at least one',
    ),
  },
  { strict: true },
);
export type SearchContext = Infer<typeof SearchContextShape>;

/** Wherever a row carries one: missing or invalid reads as null, never fails the row. */
const searchContextField = withDefault(s.orNull(SearchContextShape), null);

export const ReviewReasonShape = s.object({
  kind: s.oneOf('low_confidence', 'rule_failure', 'exemption'),
  event_type: withDefault(textOrNull, null),
  confidence: withDefault(numOrNull, null),
  threshold: withDefault(numOrNull, null),
  summary_zh: withDefault(textOrNull, null),
  rule: withDefault(text, ''),
});
export type ReviewReason = Infer<typeof ReviewReasonShape>;

export const ProcurementSignalShape = s.object({
  date: withDefault(textOrNull, null),
  title: withDefault(text, ''),
  title_zh: withDefault(textOrNull, null),
  url: withDefault(text, ''),
  snippet: withDefault(text, ''),
  type: withDefault(text, ''),
});

export const CompanyEventShape = s.object({
  date: withDefault(textOrNull, null),
  summary_zh: withDefault(textOrNull, null),
  summary: withDefault(textOrNull, null),
  description: withDefault(text, ''),
  source_url: withDefault(textOrNull, null),
  snippet: withDefault(textOrNull, null),
  type: withDefault(text, ''),
  title: withDefault(text, ''),
});

const TaskType = s.oneOf('discover', 'profiling', 'enrich');
export type TaskType = Infer<typeof TaskType>;

export const WeeklyOverviewShape = s.object({
  period: PeriodShape,
  leads: s.object({ grade_a: num, grade_b: num, grade_c: num, grade_d: optional(num), total_new: num }),
  email: s.object({ sent: num, replied: num, reply_rate: num, bounced: num, bounce_rate: num }),
  domain_health: s.object({ healthy: num, warning: num, critical: num }),
});

export const ScoreGridShape = s.object({
  period: PeriodShape,
  grades: s.array(text),
  intents: s.array(text),
  cells: s.record(num),
  total: num,
});

export const LeadsHistoryShape = s.object({
  tasks: s.array(
    s.object({
      task_id: text,
      product: text,
      market: text,
      status: text,
      created_at: text,
      lead_count: num,
      task_type: optional(TaskType),
      search_context: searchContextField,
    }),
  ),
  total: num,
});

export const EmailStatusShape = s.object({
  period: PeriodShape,
  domains: s.array(s.object({ domain: text, sent: num, delivery_rate: num, bounce_rate: num, suppressed: num })),
  sequences: s.array(s.object({ id: text, name: text, enrolled: num, sent: num, pending: num })),
});

export const DomainHealthShape = s.object({
  domains: s.array(
    s.object({
      domain: text,
      is_paused: bool,
      warmup_status: text,
      spf: bool,
      dkim: bool,
      dmarc: bool,
      delivery_rate: num,
      sent: num,
    }),
  ),
});

export const AttentionListShape = s.object({
  items: s.array(
    s.object({
      kind: s.oneOf('aborted_sequence', 'bounce_spike', 'quota_warning'),
      severity: s.oneOf('critical', 'warning', 'info'),
      title: text,
      detail: text,
      action: text,
    }),
  ),
});

export const ReportPreviewShape = s.object({
  format: s.oneOf('csv', 'html'),
  columns: s.array(text),
  rows: s.array(s.array(text)),
  count: num,
});

export const TaskRowShape = s.object({
  task_id: text,
  product: text,
  product_line_id: withDefault(text, ''),
  market: text,
  status: text,
  lead_count: numOrNull,
  created_at: textOrNull,
  completed_at: textOrNull,
  task_type: withDefault(TaskType, 'discover'),
  company_id: withDefault(textOrNull, null),
  rerun_of: withDefault(textOrNull, null),
  credits: withDefault(numOrNull, null),
  sync_error: withDefault(textOrNull, null),
  search_context: searchContextField,
});
export type TaskRow = Infer<typeof TaskRowShape>;

export const TaskBoardShape = s.object({ tasks: s.array(TaskRowShape), total: num });

export const TaskLeadShape = s.object({
  company_id: text,
  company_name: text,
  tier: text,
  composite_score: numOrNull,
  country_city: text,
  ignore_reason: withDefault(textOrNull, null),
});
export type TaskLead = Infer<typeof TaskLeadShape>;

/** What a card hands on when the user opens a lead. */
export interface LeadRef {
  company_id: string;
  company_name: string;
  tier: string;
  composite_score: number | null;
  country_city: string;
  ignore_reason: string | null;
}

export const TaskLeadsShape = s.object({
  leads: s.array(TaskLeadShape),
  total: num,
  total_leads: num,
  produced_count: num,
  tier_distribution: s.object({ A: num, B: num, C: num, D: num }),
  status: text,
  created_at: textOrNull,
  completed_at: textOrNull,
  error_step: textOrNull,
  error_message: textOrNull,
  failure_kind: withDefault(s.nullable(s.oneOf('transient', 'config')), null),
  market_intel: s.nullable(s.record(s.any())),
});

export const SequenceReviewShape = s.object({
  sequence: text,
  leads: s.array(
    s.object({
      task_id: withDefault(text, ''),
      company_name: text,
      email: text,
      tier: text,
      composite_score: numOrNull,
      product_line_id: withDefault(text, ''),
      product_line_name: withDefault(text, ''),
    }),
  ),
  previews: s.array(
    s.object({
      to: text,
      subject: text,
      text,
      product_line_id: withDefault(text, ''),
      product_line_name: withDefault(text, ''),
    }),
  ),
});

export const LeadRowShape = s.object({
  task_id: text,
  company_id: text,
  company_name: text,
  tier: text,
  composite_score: numOrNull,
  country_city: text,
  product: text,
  product_line_id: optional(text),
  market: text,
  created_at: text,
  status: withDefault(text, 'untouched'),
  needs_review: withDefault(bool, false),
  mail_status: withDefault(text, 'none'),
  has_email: withDefault(bool, true),
  step_progress: withDefault(textOrNull, null),
  paused: withDefault(bool, false),
  recontactable: withDefault(bool, false),
  ignore_reason: withDefault(textOrNull, null),
  risk_tier: withDefault(textOrNull, null),
  profiled_at: withDefault(textOrNull, null),
  contact_mined: withDefault(bool, false),
  contact_mined_at: withDefault(textOrNull, null),
  decision_maker_count: withDefault(num, 0),
  score_breakdown: withDefault(s.nullable(s.record(s.any())), null),
  review_reasons: withDefault(s.array(ReviewReasonShape), []),
});
export type LeadRow = Infer<typeof LeadRowShape>;

export const LeadsListShape = s.object({
  leads: s.array(LeadRowShape),
  total: num,
  filter_options: optional(s.object({ products: s.array(text), countries: s.array(text) })),
});

export const LeadDetailShape = s.object({
  company_name: text,
  tier: text,
  country_city: text,
  sector: text,
  composite_score: numOrNull,
  score_breakdown: s.nullable(s.record(s.any())),
  is_competitor: bool,
  google_maps_rating: numOrNull,
  google_maps_reviews: numOrNull,
  contact_mined: withDefault(bool, false),
  ai_summary: withDefault(textOrNull, null),
  ai_summary_generated_at: withDefault(textOrNull, null),
  mail_status: text,
  mail_sent_at: textOrNull,
  mail_replied_at: textOrNull,
  phone: text,
  website: text,
  address: text,
  procurement_signals: withDefault(s.nullable(s.array(ProcurementSignalShape)), null),
  company_events: withDefault(s.nullable(s.array(CompanyEventShape)), null),
  is_existing_customer: bool,
  likely_retailer: bool,
  needs_review: bool,
  review_state: text,
  ignore_reason: optional(textOrNull),
  review_reasons: withDefault(s.array(ReviewReasonShape), []),
  customer_type: withDefault(text, ''),
  google_maps_types: withDefault(textOrNull, null),
  retailer_judged_by: withDefault(textOrNull, null),
  target_customer_types: withDefault(s.nullable(s.array(text)), null),
  source_url: text,
  created_at: text,
  task_id: text,
  product: text,
  market: text,
  source_task_status: textOrNull,
  search_context: searchContextField,
});
export type LeadDetail = Infer<typeof LeadDetailShape>;

export const SelectAllShape = s.object({
  company_ids: s.array(text),
  rows: s.array(
    s.object({
      task_id: withDefault(text, ''),
      company_id: text,
      company_name: text,
      status: text,
      product: text,
      product_line_id: optional(text),
    }),
  ),
  total: num,
  truncated: bool,
});

export type WeeklyOverview = Infer<typeof WeeklyOverviewShape>;
export type ScoreGrid = Infer<typeof ScoreGridShape>;
export type LeadsHistory = Infer<typeof LeadsHistoryShape>;
export type EmailStatus = Infer<typeof EmailStatusShape>;
export type DomainHealth = Infer<typeof DomainHealthShape>;
export type AttentionList = Infer<typeof AttentionListShape>;
export type ReportPreview = Infer<typeof ReportPreviewShape>;
export type TaskBoard = Infer<typeof TaskBoardShape>;
export type TaskLeads = Infer<typeof TaskLeadsShape>;
export type SequenceReview = Infer<typeof SequenceReviewShape>;
export type LeadsList = Infer<typeof LeadsListShape>;
export type SelectAll = Infer<typeof SelectAllShape>;

/** The twelve envelope types the result cards know, each with its shape. */
export const envelopeShapes = {
  weekly_overview: WeeklyOverviewShape,
  score_grid: ScoreGridShape,
  leads_history: LeadsHistoryShape,
  email_status: EmailStatusShape,
  domain_health: DomainHealthShape,
  attention_list: AttentionListShape,
  report_preview: ReportPreviewShape,
  task_board: TaskBoardShape,
  task_leads: TaskLeadsShape,
  sequence_review: SequenceReviewShape,
  leads_list: LeadsListShape,
  lead_detail: LeadDetailShape,
} satisfies Record<string, Schema<unknown>>;

export type EnvelopeType = keyof typeof envelopeShapes;

/** The data views of the service, read with the shapes of their cards. */
export const dataViewShapes = {
  task_board: TaskBoardShape,
  task_leads: TaskLeadsShape,
  leads_list: LeadsListShape,
  lead_detail: LeadDetailShape,
  mail_status: EmailStatusShape,
  mail_domain_health: DomainHealthShape,
  mail_weekly: WeeklyOverviewShape,
} satisfies Record<string, Schema<unknown>>;

export function isEnvelopeType(type: string): type is EnvelopeType {
  return Object.prototype.hasOwnProperty.call(envelopeShapes, type);
}

/** `{label} 数据结构不匹配: {message}` on a mismatch, the cleaned value otherwise. */
export function parseShape<T>(label: string, shape: Schema<T>, value: unknown, path = 'data'): T {
  const result: Validation<T> = validate(shape, value, path);
  if (!result.ok) throw new Error(`${label} 数据结构不匹配: ${result.message}`);
  return result.value;
}
