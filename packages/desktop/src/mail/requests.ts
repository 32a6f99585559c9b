// The page's mail client: one function per mail request of the data
// service, each reply checked against its shape. Nothing here retries or
// caches: a mail write may have sent real mail, and the data client already
// decides what is safe to send again.

import { DataViewError, useDataService, type DataViewErrorKind } from '@/data/dataService';
import { buildQuery, encodeDataValue } from '@/data/encode';
import { optional, s, withDefault, type Infer, type Schema } from '@/data/schema';
import { parseShape } from '@/data/shapes';

const text = s.string();
const num = s.number();
const bool = s.boolean();
const textOrNull = withDefault(s.nullable(text), null);
const emptyText = withDefault(text, '');
const texts = s.array(text);

export const SequenceStatusCountsShape = s.object({ active: num, paused: num, completed: num, aborted: num });

export const SequenceSummaryShape = s.object({
  sequence_id: text,
  name: text,
  rhythm: emptyText,
  step_intervals: withDefault(s.array(num), []),
  step_templates: withDefault(texts, []),
  total_members: num,
  status_counts: SequenceStatusCountsShape,
  last_step_sent_at: textOrNull,
});
export const SequenceSummaryListShape = s.object({ sequences: s.array(SequenceSummaryShape) });

export const SequenceMemberShape = s.object({
  lead_id: text,
  company_name: text,
  email: text,
  current_step: withDefault(num, 1),
  status: emptyText,
  campaign_round: withDefault(num, 1),
  started_at: textOrNull,
  next_step_at: textOrNull,
  last_step_sent_at: textOrNull,
  abort_reason: textOrNull,
});
export const SequenceDetailShape = s.object({
  sequence_id: text,
  sequence: s.object({ name: text, rhythm: text, step_intervals: s.array(num), step_templates: texts }),
  total_members: num,
  members: s.array(SequenceMemberShape),
});

export const SequenceMessageShape = s.object({
  id: num,
  step: num,
  subject: text,
  body: text,
  footer: emptyText,
  sent_at: textOrNull,
  sending: withDefault(bool, false),
  legacy: withDefault(bool, false),
  editable: withDefault(bool, false),
  edited_at: textOrNull,
  target_language: textOrNull,
});
export const SequenceMessageListShape = s.object({ messages: s.array(SequenceMessageShape) });

export const OutboxEntryShape = s.object({
  id: num,
  message_id: textOrNull,
  lead_id: text,
  company_name: emptyText,
  from_email: emptyText,
  to_email: emptyText,
  subject: textOrNull,
  template: textOrNull,
  template_display_name: textOrNull,
  sequence_step: withDefault(num, 0),
  status: emptyText,
  sent_at: textOrNull,
  campaign_round: withDefault(num, 1),
  body_text: textOrNull,
});
export const OutboxPageShape = s.object({ outbox: s.array(OutboxEntryShape), total: num, limit: num, offset: num });

export const ReplyEntryShape = s.object({
  id: num,
  company_id: text,
  imap_uid: text,
  from_email: emptyText,
  subject: textOrNull,
  body_text: textOrNull,
  received_at: textOrNull,
  classification: emptyText,
  created_at: textOrNull,
});
export const ReplyListShape = s.object({ replies: s.array(ReplyEntryShape), total: num, limit: num });

export const ProductLineRefShape = s.object({ product_line_id: text, name: text });
export const ProductGroupShape = s.object({
  source_product: text,
  task_ids: texts,
  lead_ids: texts,
  lead_count: num,
  product_line_id: s.nullable(text),
  product_line_name: s.nullable(text),
  resolution: s.oneOf('session', 'manual', 'task', 'legacy_name', 'unresolved'),
  reason: s.nullable(s.oneOf('missing_task_product', 'unknown_product_line', 'ambiguous_name')),
});
export const ProductLinePlanShape = s.object({
  product_lines: s.array(ProductLineRefShape),
  groups: s.array(ProductGroupShape),
  unknown_lead_count: num,
  ready: bool,
});
export const TaskProductLineReceiptShape = s.object({ task_ids: texts, product_line_id: text, product_line_name: text });

export const EXCLUSION_KEYS = [
  'needs_review',
  'no_email',
  'contacted',
  'recontactable',
  'suppressed',
  'rejected',
  'ignored',
  'bounced',
  'other',
  'unknown',
] as const;
export type ExclusionKey = (typeof EXCLUSION_KEYS)[number];

function exclusionShape<T>(item: Schema<T>, ignoredDefault: T) {
  const shape = Object.fromEntries(
    EXCLUSION_KEYS.map((key) => [key, key === 'ignored' ? withDefault(item, ignoredDefault) : item]),
  ) as Record<ExclusionKey, Schema<T>>;
  return s.object(shape) as unknown as Schema<Record<ExclusionKey, T>>;
}
export const ExclusionCountsShape = exclusionShape(num, 0);
export const ExclusionLeadsShape = exclusionShape(texts, []);
const zeroCounts = () => Object.fromEntries(EXCLUSION_KEYS.map((k) => [k, 0])) as Record<ExclusionKey, number>;
const emptyLeads = () => Object.fromEntries(EXCLUSION_KEYS.map((k) => [k, []])) as unknown as Record<ExclusionKey, string[]>;

export const PreviewQuotaShape = s.object({ today_sent: num, daily_cap: num, warmup_cap: num });
export const PreviewMessageShape = s.object({
  lead_id: text,
  company_id: emptyText,
  company_name: emptyText,
  step: num,
  subject: text,
  body: text,
  footer: emptyText,
  product_line_id: emptyText,
  product_line_name: emptyText,
  ai_snippet: emptyText,
  target_language: s.oneOf('en'),
});
export const PreviewStatusShape = s.object({
  preview_token: text,
  status: s.oneOf('running', 'completed', 'failed'),
  sequence_id: text,
  payload_revision: withDefault(num, 0),
  expires_at: textOrNull,
  allow_recontact: withDefault(bool, false),
  target_language: optional(s.oneOf('en')),
  sequence_name: emptyText,
  llm_configured: withDefault(bool, false),
  ai_generated: withDefault(num, 0),
  quota: withDefault(PreviewQuotaShape, { today_sent: 0, daily_cap: 0, warmup_cap: 0 }),
  excluded: withDefault(ExclusionCountsShape, zeroCounts()),
  excluded_leads: withDefault(ExclusionLeadsShape, emptyLeads()),
  messages: withDefault(s.array(PreviewMessageShape), []),
  compliance_warnings: withDefault(texts, []),
  footer: emptyText,
  error: optional(text),
  error_code: optional(text),
  error_source: optional(text),
  field_key: optional(text),
  lead_id: optional(text),
  step: optional(num),
});
export const PreviewEditsResultShape = s.object({
  updated: num,
  payload_revision: withDefault(num, 0),
  messages: s.array(s.object({ lead_id: text, step: num, subject: text, body: text, footer: emptyText })),
});
export const EnrollResultShape = s.object({
  preview_token: text,
  sequence_id: text,
  enrolled: num,
  first_batch_sent: num,
  queued: num,
  skipped: num,
  failed: num,
});
export const SequenceWriteReceiptShape = s.object({
  sequence_id: text,
  paused_members: optional(num),
  resumed_members: optional(num),
});
export const RemoveLeadReceiptShape = s.object({ sequence_id: text, lead_id: text, removed: bool, suppress: bool });
export const MessageEditReceiptShape = s.object({ message_id: num, edited: bool });

export type SequenceSummary = Infer<typeof SequenceSummaryShape>;
export type SequenceSummaryList = Infer<typeof SequenceSummaryListShape>;
export type SequenceMember = Infer<typeof SequenceMemberShape>;
export type SequenceDetail = Infer<typeof SequenceDetailShape>;
export type SequenceMessage = Infer<typeof SequenceMessageShape>;
export type SequenceMessageList = Infer<typeof SequenceMessageListShape>;
export type OutboxEntry = Infer<typeof OutboxEntryShape>;
export type OutboxPage = Infer<typeof OutboxPageShape>;
export type ReplyEntry = Infer<typeof ReplyEntryShape>;
export type ReplyList = Infer<typeof ReplyListShape>;
export type ProductLineRef = Infer<typeof ProductLineRefShape>;
export type ProductGroup = Infer<typeof ProductGroupShape>;
export type ProductLinePlan = Infer<typeof ProductLinePlanShape>;
export type TaskProductLineReceipt = Infer<typeof TaskProductLineReceiptShape>;
export type PreviewMessage = Infer<typeof PreviewMessageShape>;
export type PreviewStatus = Infer<typeof PreviewStatusShape>;
export type PreviewEditsResult = Infer<typeof PreviewEditsResultShape>;
export type EnrollResult = Infer<typeof EnrollResultShape>;
export type SequenceWriteReceipt = Infer<typeof SequenceWriteReceiptShape>;
export type RemoveLeadReceipt = Infer<typeof RemoveLeadReceiptShape>;
export type MessageEditReceipt = Infer<typeof MessageEditReceiptShape>;

// ---- requests ----

const enc = encodeDataValue;

export async function listMailSequences(): Promise<SequenceSummaryList> {
  const body = await useDataService().getData('/api/v1/mail/sequences');
  return parseShape('mail/sequences', SequenceSummaryListShape, body);
}

export async function getMailSequence(sequenceId: string): Promise<SequenceDetail> {
  const body = await useDataService().getData(`/api/v1/mail/sequences?sequence_id=${enc(sequenceId)}`);
  return parseShape(`mail/sequences?sequence_id=${sequenceId}`, SequenceDetailShape, body);
}

export async function listSequenceMessages(sequenceId: string, leadId: string): Promise<SequenceMessageList> {
  const body = await useDataService().getData(
    `/api/v1/mail/sequence/messages?sequence_id=${enc(sequenceId)}&lead_id=${enc(leadId)}`,
  );
  return parseShape(`mail/sequence/messages?sequence_id=${sequenceId}&lead_id=${leadId}`, SequenceMessageListShape, body);
}

export async function editSequenceMessage(
  messageId: number,
  patch: { subject?: string; body?: string },
): Promise<MessageEditReceipt> {
  const payload: Record<string, unknown> = { message_id: messageId };
  if (patch.subject !== undefined) payload.subject = patch.subject;
  if (patch.body !== undefined) payload.body = patch.body;
  const body = await useDataService().postData('/api/v1/mail/message/edit', payload);
  return parseShape('mail/message/edit', MessageEditReceiptShape, body);
}

export async function pauseMailSequence(sequenceId: string): Promise<SequenceWriteReceipt> {
  const body = await useDataService().postData('/api/v1/mail/sequence/pause', { sequence_id: sequenceId });
  return parseShape('mail/sequence/pause', SequenceWriteReceiptShape, body);
}

export async function resumeMailSequence(sequenceId: string): Promise<SequenceWriteReceipt> {
  const body = await useDataService().postData('/api/v1/mail/sequence/resume', { sequence_id: sequenceId });
  return parseShape('mail/sequence/resume', SequenceWriteReceiptShape, body);
}

export async function removeSequenceLead(sequenceId: string, leadId: string, suppress: boolean): Promise<RemoveLeadReceipt> {
  const payload: Record<string, unknown> = { sequence_id: sequenceId, lead_id: leadId };
  if (suppress) payload.suppress = true;
  const body = await useDataService().postData('/api/v1/mail/sequence/remove-lead', payload);
  return parseShape('mail/sequence/remove-lead', RemoveLeadReceiptShape, body);
}

const companyParam = (companyId?: string | null): [string, string][] => (companyId ? [['company_id', companyId]] : []);

export async function listOutbox(options: { company_id?: string | null; offset?: number; limit?: number } = {}): Promise<OutboxPage> {
  const query = buildQuery([...companyParam(options.company_id), ['offset', options.offset ?? 0], ['limit', options.limit ?? 50]]);
  const body = await useDataService().getData(`/api/v1/mail/outbox?${query}`);
  return parseShape('mail/outbox', OutboxPageShape, body);
}

export async function listReplies(options: { company_id?: string | null; limit?: number } = {}): Promise<ReplyList> {
  const query = buildQuery([...companyParam(options.company_id), ['limit', options.limit ?? 50]]);
  const body = await useDataService().getData(`/api/v1/mail/replies?${query}`);
  return parseShape('mail/replies', ReplyListShape, body);
}

export async function fetchProductLinePlan(leadIds: readonly string[]): Promise<ProductLinePlan> {
  const body = await useDataService().postData('/api/v1/mail/product-line-plan', { lead_ids: [...leadIds] });
  return parseShape('mail/product-line-plan', ProductLinePlanShape, body);
}

export async function saveTaskProductLines(taskIds: readonly string[], productLineId: string): Promise<TaskProductLineReceipt> {
  const body = await useDataService().putData('/api/v1/mail/task-product-lines', {
    task_ids: [...taskIds],
    product_line_id: productLineId,
  });
  return parseShape('mail/task-product-lines', TaskProductLineReceiptShape, body);
}

export interface PreviewRequest {
  lead_ids: readonly string[];
  sequence_id: string;
  product_line_by_task_id?: Record<string, string>;
  reuse_from_token?: string | null;
  allow_recontact?: boolean;
  allow_role_address?: boolean;
}

export async function startPreview(request: PreviewRequest): Promise<{ preview_token: string }> {
  const payload: Record<string, unknown> = { lead_ids: [...request.lead_ids], sequence_id: request.sequence_id };
  if (request.product_line_by_task_id) payload.product_line_by_task_id = { ...request.product_line_by_task_id };
  if (request.reuse_from_token) payload.reuse_from_token = request.reuse_from_token;
  if (request.allow_recontact) payload.allow_recontact = true;
  if (request.allow_role_address) payload.allow_role_address = true;
  const body = await useDataService().postData('/api/v1/mail/preview', payload);
  const token = typeof body === 'object' && body !== null ? (body as { preview_token?: unknown }).preview_token : undefined;
  if (typeof token !== 'string' || token === '') throw new Error('mail/preview 响应缺 preview_token');
  return { preview_token: token };
}

export async function pollPreview(token: string): Promise<PreviewStatus> {
  const body = await useDataService().getData(`/api/v1/mail/preview/${enc(token)}`);
  return parseShape(`mail/preview/${token}`, PreviewStatusShape, body);
}

export interface PreviewOverride {
  lead_id: string;
  step: number;
  subject?: string;
  body?: string;
}

export async function savePreviewEdits(
  token: string,
  overrides: readonly PreviewOverride[],
  payloadRevision: number,
): Promise<PreviewEditsResult> {
  const list = overrides.map((o) => {
    const item: Record<string, unknown> = { lead_id: o.lead_id, step: o.step };
    if (o.subject !== undefined) item.subject = o.subject;
    if (o.body !== undefined) item.body = o.body;
    return item;
  });
  const body = await useDataService().patchData(`/api/v1/mail/preview/${enc(token)}/messages`, {
    payload_revision: payloadRevision,
    overrides: list,
  });
  return parseShape(`mail/preview/${token}/messages`, PreviewEditsResultShape, body);
}

export async function enroll(token: string, payloadRevision: number): Promise<EnrollResult> {
  const body = await useDataService().postData('/api/v1/mail/enroll', {
    preview_token: token,
    payload_revision: payloadRevision,
  });
  return parseShape('mail/enroll', EnrollResultShape, body);
}

export interface PanelError {
  kind: DataViewErrorKind;
  retryable: boolean;
  detail: string;
}

export function toPanelError(error: unknown): PanelError {
  if (error instanceof DataViewError) return { kind: error.kind, retryable: error.retryable, detail: error.detail };
  const detail = error instanceof Error ? error.message : String(error);
  return { kind: 'upstream', retryable: true, detail };
}

export type MailTab = 'overview' | 'sequences' | 'sent' | 'replies';
export const MAIL_TABS: readonly MailTab[] = ['overview', 'sequences', 'sent', 'replies'];

let pendingMailTab: MailTab | null = null;

export function setPendingMailTab(tab: MailTab | null): void {
  pendingMailTab = tab;
}

export function takePendingMailTab(): MailTab | null {
  const tab = pendingMailTab;
  pendingMailTab = null;
  return tab;
}
