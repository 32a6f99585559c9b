// What the enrolment wizard loads when it opens (preset sequences, the
// sender readiness, the business profile and the product-line plan) and
// what it derives from the flow state for its steps and its dock.

import { computed, reactive, readonly } from 'vue';
import { commands } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import { missingMailProfileFields } from '@/data/mailVocabulary';
import { BUILTIN_SEQUENCE_IDS, sequencePlanSummary } from '@/data/sequencePlan';
import { readBusinessProfile, readMailSenderSettings } from '@/settings/outputs';
import { parseToolErrorPayload, type ToolErrorPayload } from '@/shared/toolErrors';
import { useEnrollPreview, type EnrollRequests } from './enrollPreview';
import * as mail from './requests';
import type { ExclusionKey, PreviewMessage, PreviewStatus, ProductLinePlan, SequenceSummary } from './requests';

export interface WizardEntry {
  id: string;
  company_name: string;
}

export type Readiness = 'unknown' | 'ok' | 'missing' | 'error';

export interface WizardDeps extends EnrollRequests {
  listMailSequences: () => Promise<mail.SequenceSummaryList>;
  fetchProductLinePlan: (leadIds: readonly string[]) => Promise<ProductLinePlan>;
  mailSettings: () => Promise<{ status: 'ok'; data: CliSpawnOutcome } | { status: 'error'; error: string }>;
  businessProfile: () => Promise<{ status: 'ok'; data: CliSpawnOutcome } | { status: 'error'; error: string }>;
}

const envelope = async (run: () => Promise<unknown>) => {
  const r = (await run()) as { status: 'ok'; data: CliSpawnOutcome } | { status: 'error'; error: unknown };
  return r.status === 'ok' ? r : { status: 'error' as const, error: typeof r.error === 'string' ? r.error : JSON.stringify(r.error) };
};

export const defaultWizardDeps = (): WizardDeps => ({
  startPreview: mail.startPreview,
  pollPreview: mail.pollPreview,
  savePreviewEdits: (token, overrides, revision) => mail.savePreviewEdits(token, overrides, revision),
  enroll: mail.enroll,
  saveTaskProductLines: mail.saveTaskProductLines,
  getMailSequence: mail.getMailSequence,
  listMailSequences: mail.listMailSequences,
  fetchProductLinePlan: mail.fetchProductLinePlan,
  mailSettings: () => envelope(() => commands.spawnTirnMailSettings()),
  businessProfile: () => envelope(() => commands.spawnTirnConfigGetBusiness()),
});

export const EMPTY_PLAN = (): ProductLinePlan => ({ product_lines: [], groups: [], unknown_lead_count: 0, ready: false });

export interface ExclusionRow {
  key: ExclusionKey;
  label: string;
  kind: 'review' | 'neutral' | 'contacted';
  count: number;
  names: string[];
  hint: string | null;
  action: 'open-review' | 'goto-recontactable' | null;
  recontactable: number;
}

const EXCLUSIONS: { key: ExclusionKey; label: string; kind: ExclusionRow['kind'] }[] = [
  { key: 'needs_review', label: '待复核', kind: 'review' },
  { key: 'no_email', label: '无邮箱', kind: 'neutral' },
  { key: 'contacted', label: '已联系过', kind: 'contacted' },
  { key: 'suppressed', label: '已退订/屏蔽', kind: 'neutral' },
  { key: 'rejected', label: '已人工拒绝', kind: 'neutral' },
  { key: 'ignored', label: '已忽略', kind: 'neutral' },
  { key: 'bounced', label: '退信', kind: 'neutral' },
  { key: 'other', label: '通用邮箱（非决策人）', kind: 'neutral' },
  { key: 'unknown', label: '已不在线索库', kind: 'neutral' },
];

export function exclusionRows(result: PreviewStatus | null, entries: readonly WizardEntry[]): ExclusionRow[] {
  if (!result) return [];
  const names = new Map(entries.map((e) => [e.id, e.company_name]));
  const recontactable = result.excluded.recontactable ?? 0;
  return EXCLUSIONS.filter((x) => (result.excluded[x.key] ?? 0) > 0).map((x) => {
    let hint: string | null = null;
    let action: ExclusionRow['action'] = null;
    if (x.key === 'needs_review') {
      hint = '打开待复核队列，处理后自动补入';
      action = 'open-review';
    } else if (x.key === 'contacted' && recontactable > 0) {
      hint = '有冷却期满可再触达的线索——去列表按「可再触达」过滤后勾选，可发起新一轮';
      action = 'goto-recontactable';
    } else if (x.key === 'other') {
      hint = 'info@/sales@/contact@ 等公司通用邮箱（非决策人个人地址）。如需发送，返回第 1 步勾选「包含通用邮箱」';
    }
    return {
      ...x,
      count: result.excluded[x.key],
      names: (result.excluded_leads[x.key] ?? []).map((id) => names.get(id) || id),
      hint,
      action,
      recontactable: x.key === 'contacted' ? recontactable : 0,
    };
  });
}

export interface PreviewGroup {
  lead_id: string;
  company_name: string;
  product_line_id: string;
  product_line_name: string;
  messages: PreviewMessage[];
}

export function previewGroups(result: PreviewStatus | null): PreviewGroup[] {
  const groups = new Map<string, PreviewGroup>();
  for (const m of result?.messages ?? []) {
    let g = groups.get(m.lead_id);
    if (!g) {
      g = { lead_id: m.lead_id, company_name: m.company_name || m.lead_id, product_line_id: m.product_line_id, product_line_name: m.product_line_name, messages: [] };
      groups.set(m.lead_id, g);
    }
    g.messages.push(m);
  }
  for (const g of groups.values()) g.messages.sort((a, b) => a.step - b.step);
  return [...groups.values()];
}

export interface KeptLead {
  id: string;
  company_name: string;
  /** Why the preview left it out: an exclusion's label, or "未生成邮件" when it names none. */
  reason: string;
}

/** The entries a preview did not enrol, with the reason the preview gave for each. */
export function leadsNotEnrolled(result: PreviewStatus | null, entries: readonly WizardEntry[]): KeptLead[] {
  if (!result) return [];
  const enrolled = new Set(result.messages.map((m) => m.lead_id));
  const reasons = new Map<string, string>();
  for (const x of EXCLUSIONS) for (const id of result.excluded_leads[x.key] ?? []) if (!reasons.has(id)) reasons.set(id, x.label);
  return entries
    .filter((e) => !enrolled.has(e.id))
    .map((e) => ({ id: e.id, company_name: e.company_name || e.id, reason: reasons.get(e.id) ?? '未生成邮件' }));
}

export function eligibleLeads(result: PreviewStatus | null) {
  const seen = new Set<string>();
  const out: (PreviewMessage & { company_name: string })[] = [];
  for (const m of result?.messages ?? []) {
    if (seen.has(m.lead_id) || m.step !== 1) continue;
    seen.add(m.lead_id);
    out.push({ ...m, company_name: m.company_name || m.lead_id });
  }
  return out;
}

const problemOf = (error: unknown): ToolErrorPayload | null => {
  const p = (error as { problem?: { error_code?: string; error_source?: string } } | null)?.problem;
  return p?.error_code && p.error_source ? { error_code: p.error_code, error_source: p.error_source } : null;
};
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

/**
 * The business profile as the mail check reads it: a profile that has no
 * English company name yet is still read (the name is then reported as
 * missing), anything else must have the tool's current form.
 */
function readProfileForMail(stdout: string) {
  let value: unknown;
  try {
    value = JSON.parse(stdout);
  } catch {
    return null;
  }
  if (typeof value === 'object' && value !== null && !Array.isArray(value) && !('company_name_en' in value)) {
    return readBusinessProfile(JSON.stringify({ ...value, company_name_en: '' }));
  }
  return readBusinessProfile(stdout);
}

export function useEnrollWizard(entries: readonly WizardEntry[], deps: WizardDeps = defaultWizardDeps()) {
  const flow = useEnrollPreview(
    entries.map((e) => e.id),
    deps,
  );
  const state = reactive({
    presets: [] as SequenceSummary[],
    presetsLoading: true,
    presetsError: null as string | null,
    senderReadiness: 'unknown' as Readiness,
    domainReadiness: 'unknown' as Readiness,
    mailReadinessError: null as string | null,
    productProblem: null as ToolErrorPayload | null,
  });

  async function loadPresets() {
    state.presetsLoading = true;
    state.presetsError = null;
    try {
      const list = await deps.listMailSequences();
      state.presets = list.sequences.filter((s) => (BUILTIN_SEQUENCE_IDS as readonly string[]).includes(s.sequence_id));
      const first = state.presets[0];
      if (first && !flow.sequenceId) flow.chooseSequence(first.sequence_id, sequencePlanSummary(first));
    } catch (error) {
      state.presetsError = messageOf(error);
    } finally {
      state.presetsLoading = false;
    }
  }

  async function loadReadiness() {
    state.mailReadinessError = null;
    const fail = (text: string) => {
      state.senderReadiness = 'error';
      state.domainReadiness = 'error';
      state.mailReadinessError = text;
    };
    let r;
    try {
      r = await deps.mailSettings();
    } catch (error) {
      return fail(messageOf(error));
    }
    if (r.status === 'error') return fail(r.error);
    if (r.data.exitCode !== 0) return fail(r.data.stderr.trim() || '发件配置读取失败。');
    try {
      JSON.parse(r.data.stdout);
    } catch (error) {
      return fail(messageOf(error));
    }
    const settings = readMailSenderSettings(r.data.stdout);
    if (!settings) return fail('发件配置格式不符合预期（版本可能不匹配）。');
    state.senderReadiness = settings.senderReady ? 'ok' : 'missing';
    state.domainReadiness = settings.domainReady ? 'ok' : 'missing';
  }

  async function loadProducts(options: { resetSessionOverrides?: boolean } = {}) {
    const reset = { resetSessionOverrides: options.resetSessionOverrides !== false };
    const empty = (error: string, problem: ToolErrorPayload | null = null) => {
      flow.setProductError(error);
      state.productProblem = problem;
      flow.setPlan(EMPTY_PLAN(), reset);
      flow.setProductLoading(false);
    };
    flow.setProductLoading(true);
    flow.setProductError(null);
    state.productProblem = null;
    let r;
    try {
      r = await deps.businessProfile();
    } catch (error) {
      return empty(messageOf(error), problemOf(error));
    }
    if (r.status === 'error' || r.data.exitCode !== 0) {
      const raw = r.status === 'error' ? r.error : r.data.stderr;
      const payload = parseToolErrorPayload(raw);
      return empty(payload?.message ?? (raw.trim() || '未能读取业务画像。'), payload);
    }
    const missing = missingMailProfileFields(r.data.stdout);
    if (missing === null || !readProfileForMail(r.data.stdout)) return empty('业务画像格式不符合预期（版本可能不匹配）。');
    try {
      flow.setPlan(await deps.fetchProductLinePlan(entries.map((e) => e.id)), reset);
    } catch (error) {
      return empty(messageOf(error), problemOf(error));
    }
    flow.setProductLoading(false);
    if (missing.length > 0) flow.setProductError(`业务画像缺少：${missing.join('、')}`);
  }

  /**
   * Back from the settings the user was sent to: step 1 reads again what still waited for a repair
   * (the business profile and its product lines, the sender settings), so the fix shows without 重试.
   */
  function rereadAfterSettings() {
    if (flow.step !== 1) return Promise.resolve();
    const reads: Promise<unknown>[] = [];
    if (state.senderReadiness !== 'ok' || state.domainReadiness !== 'ok') reads.push(loadReadiness());
    if (!flow.productLoading && (flow.productError !== null || flow.productLines.length === 0)) reads.push(loadProducts());
    return Promise.all(reads);
  }

  const step1DisabledReason = computed((): string | null => {
    if (state.presetsLoading) return '正在加载跟进计划…';
    if (state.presetsError) return '请先重新加载跟进计划。';
    if (state.presets.length === 0) return '请先初始化可用的跟进计划。';
    if (!flow.sequenceId) return '请选择跟进计划。';
    if (flow.productLoading) return '正在读取业务画像…';
    if (flow.productError) return '请先修复业务画像。';
    if (flow.productLines.length === 0) return '请先补全业务画像并添加产品线。';
    if (!flow.plan) return '正在生成产品线匹配方案…';
    if (!flow.plan.ready) return '请先补齐未映射来源任务的产品线。';
    return null;
  });

  const eligible = computed(() => eligibleLeads(flow.result as PreviewStatus | null));
  const groups = computed(() => previewGroups(flow.result as PreviewStatus | null));
  const llmDown = computed(() => flow.result !== null && !flow.result.llm_configured);
  const degradedCount = computed(() => (llmDown.value ? 0 : eligible.value.filter((m) => m.ai_snippet === '').length));
  const exclusions = computed(() => exclusionRows(flow.result as PreviewStatus | null, entries));
  const notEnrolled = computed(() => leadsNotEnrolled(flow.result as PreviewStatus | null, entries));
  const hasUnsavedDrafts = computed(() => Object.values(flow.drafts).some((d) => d.dirty));
  /** Closing now would abandon a running enrolment or edits not yet saved. */
  const closeNeedsConfirm = computed(() => flow.phase === 'enrolling' || (flow.phase !== 'done' && hasUnsavedDrafts.value));

  return {
    flow,
    state: readonly(state) as typeof state,
    loadPresets,
    loadReadiness,
    loadProducts,
    loadAll: () => Promise.all([loadPresets(), loadReadiness(), loadProducts()]),
    rereadAfterSettings,
    step1DisabledReason,
    eligible,
    groups,
    llmDown,
    degradedCount,
    exclusions,
    notEnrolled,
    closeNeedsConfirm,
  };
}

export type EnrollWizardModel = ReturnType<typeof useEnrollWizard>;
