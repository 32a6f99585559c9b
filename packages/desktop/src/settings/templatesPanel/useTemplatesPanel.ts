// The templates panel's state and its tool calls: the list, the template in the editor (with
// the guard that asks before an edit is dropped), saving, deleting, resetting and previewing, and
// the mail readiness they report. The panel's parts show it; this is the one place that acts.

import { computed, nextTick, onMounted, reactive, ref } from 'vue';
import { commands, type CommandResult } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import { mailErrorText, missingMailProfileFields, templateDisplayName } from '@/data/mailVocabulary';
import { sequenceTitle } from '@/data/sequencePlan';
import { timedOutText, useCliRun } from '@/settings/cliOutcome';
import { readMailSenderSettings } from '@/settings/outputs';
import { useLeaveGuard } from '@/settings/leaveGuard';
import { useSettingsWizard, type SettingsPanelId } from '@/settings/registry';
import {
  insertTemplateVariable,
  parseProfileProductLines,
  parseTemplateDetail,
  parseTemplateList,
  parseTemplatePreview,
  parseTemplateVariables,
  validateTemplateDraft,
  type EditorMode,
  type ProfileProductLine,
  type TemplatePreview,
  type TemplateSummary,
  type TemplateVariable,
} from '@/settings/templates';
import { parseToolErrorPayload, repairPanelFor, type ToolErrorPayload } from '@/shared/toolErrors';

const FALLBACK = '模板操作失败，请检查模板配置后重试。';

export function useTemplatesPanel() {
  const wizard = useSettingsWizard();

  const state = ref<'loading' | 'error' | 'ready'>('loading');
  const listError = ref('');
  const templates = ref<TemplateSummary[]>([]);
  const variables = ref<TemplateVariable[]>([]);
  const selectedName = ref<string | null>(null);
  const creating = ref(false);
  const newName = ref('');
  const draft = reactive({ subject: '', body: '' });
  // The text as read or last saved; the editor holds an edit while the draft differs from it.
  const loaded = reactive({ subject: '', body: '' });
  const mode = ref<EditorMode>('basic');
  const footer = ref('');
  const templateLoading = ref(false);
  const templateError = ref('');
  let templateRequest = 0;
  const overrideConfirmed = ref(false);
  const deleteArmed = ref(false);
  const resetArmed = ref(false);
  const preview = ref<TemplatePreview | null>(null);
  const previewMessage = ref('');
  const previewProblem = ref<ToolErrorPayload | null>(null);
  const productLines = ref<ProfileProductLine[]>([]);
  const previewProductLineId = ref('');
  const lastOperation = ref<'set' | 'delete' | 'reset' | 'preview' | null>(null);
  const deletedOverride = ref(false);
  const readiness = reactive({
    profile: 'unknown' as 'unknown' | 'ok' | 'incomplete' | 'error',
    missing: [] as string[],
    error: '',
    senderAddress: 'unknown' as 'unknown' | 'ok' | 'missing' | 'error',
    domain: 'unknown' as 'unknown' | 'ok' | 'missing' | 'error',
    domains: [] as string[],
  });
  const businessProblem = ref<ToolErrorPayload | null>(null);
  const bodyArea = ref<HTMLTextAreaElement | null>(null);
  const run = useCliRun();

  const selected = computed(() => templates.value.find((t) => t.name === selectedName.value) ?? null);
  const sourceInEffect = computed(() =>
    creating.value ? (templates.value.find((t) => t.name === newName.value.trim())?.source ?? null) : (selected.value?.source ?? null),
  );
  const builtinInEffect = computed(() => sourceInEffect.value === 'builtin');
  const nameClash = computed(() => {
    if (!creating.value) return '';
    const same = templates.value.find((t) => t.name === newName.value.trim());
    return same && same.source !== 'builtin' ? '同名用户模板已存在；请在清单里选中它后编辑。' : '';
  });
  const needsProduct = computed(() => productLines.value.length > 1 && !previewProductLineId.value);
  const issues = computed(() => validateTemplateDraft(draft, mode.value));
  const canSave = computed(
    () =>
      !run.running.value &&
      !templateLoading.value &&
      !templateError.value &&
      issues.value.length === 0 &&
      !nameClash.value &&
      (creating.value ? newName.value.trim() !== '' : selected.value !== null) &&
      (!builtinInEffect.value || overrideConfirmed.value),
  );

  const callText = (r: CommandResult<CliSpawnOutcome>) => (r.status === 'error' ? String(r.error) : (timedOutText(r.data) ?? r.data.stderr));
  const ran0 = (r: CommandResult<CliSpawnOutcome>): r is { status: 'ok'; data: CliSpawnOutcome } =>
    r.status === 'ok' && r.data.exitCode === 0 && !r.data.timedOut;
  const failureText = (r: CommandResult<CliSpawnOutcome>) => mailErrorText(callText(r), FALLBACK);

  /** A command that throws counts as a failed call with the exception's text, so nothing stays loading. */
  async function settled(call: () => Promise<CommandResult<CliSpawnOutcome>>): Promise<CommandResult<CliSpawnOutcome>> {
    try {
      return await call();
    } catch (error) {
      return { status: 'error', error: error instanceof Error ? error.message : String(error) };
    }
  }

  async function loadAll(keepOutcome = false) {
    state.value = 'loading';
    listError.value = '';
    const [list, vars, business, mail] = await Promise.all([
      settled(() => commands.spawnTirnMailTemplateList()),
      settled(() => commands.spawnTirnMailTemplateVariables()),
      settled(() => commands.spawnTirnConfigGetBusiness()),
      settled(() => commands.spawnTirnMailSettings()),
    ]);
    if (!ran0(list)) {
      state.value = 'error';
      listError.value = failureText(list);
      return;
    }
    const parsed = parseTemplateList(list.data.stdout);
    if (!parsed) {
      state.value = 'error';
      listError.value = '模板清单格式不符合预期（版本可能不匹配）。';
      return;
    }
    templates.value = parsed;
    variables.value = (ran0(vars) && parseTemplateVariables(vars.data.stdout)) || [];
    if (ran0(business)) {
      businessProblem.value = null;
      productLines.value = parseProfileProductLines(business.data.stdout) ?? [];
      if (productLines.value.length === 1) previewProductLineId.value = productLines.value[0]!.product_line_id;
      const missing = missingMailProfileFields(business.data.stdout);
      readiness.missing = missing ?? [];
      readiness.profile = missing === null ? 'error' : missing.length ? 'incomplete' : 'ok';
      readiness.error = missing === null ? '业务画像格式不符合预期（版本可能不匹配）。' : '';
    } else {
      const payload = parseToolErrorPayload(callText(business));
      businessProblem.value = payload;
      productLines.value = [];
      readiness.profile = 'error';
      readiness.error = payload?.message ?? failureText(business);
    }
    const settings = ran0(mail) ? readMailSenderSettings(mail.data.stdout) : null;
    if (settings) {
      readiness.senderAddress = settings.senderReady ? 'ok' : 'missing';
      readiness.domain = settings.domainReady ? 'ok' : 'missing';
      readiness.domains = settings.domains;
    } else {
      // A read that failed or came back in another form is said so, not left as still checking.
      readiness.senderAddress = 'error';
      readiness.domain = 'error';
    }
    if (selectedName.value === null && !creating.value && templates.value.length) void selectTemplate(templates.value[0]!.name, keepOutcome);
    state.value = 'ready';
  }

  function clearPreview() {
    preview.value = null;
    previewMessage.value = '';
    previewProblem.value = null;
  }

  /** The editor emptied for another template or a new one; a request still out is overtaken. */
  function clearEditor(next: { creating: boolean; selectedName: string | null; loading: boolean }) {
    templateRequest += 1;
    creating.value = next.creating;
    selectedName.value = next.selectedName;
    newName.value = '';
    templateLoading.value = next.loading;
    templateError.value = '';
    draft.subject = '';
    draft.body = '';
    loaded.subject = '';
    loaded.body = '';
    footer.value = '';
    overrideConfirmed.value = false;
    deleteArmed.value = false;
    resetArmed.value = false;
    clearPreview();
  }

  async function selectTemplate(name: string, keepOutcome = false) {
    clearEditor({ creating: false, selectedName: name, loading: true });
    const request = templateRequest;
    if (!keepOutcome) run.reset();
    const result = await settled(() => commands.spawnTirnMailTemplateShow(name));
    if (request !== templateRequest) return;
    templateLoading.value = false;
    if (!ran0(result)) {
      templateError.value = failureText(result);
      return;
    }
    const detail = parseTemplateDetail(result.data.stdout);
    if (!detail) {
      templateError.value = '模板详情格式不符合预期（版本可能不匹配）。';
      return;
    }
    draft.subject = detail.subject;
    draft.body = detail.body;
    loaded.subject = detail.subject;
    loaded.body = detail.body;
    footer.value = detail.footer;
  }

  function startNew() {
    clearEditor({ creating: true, selectedName: null, loading: false });
    mode.value = 'basic';
    run.reset();
  }

  async function save(): Promise<boolean> {
    if (!canSave.value) return false;
    const name = creating.value ? newName.value.trim() : selectedName.value!;
    const override = sourceInEffect.value === 'builtin' || sourceInEffect.value === 'user_override';
    lastOperation.value = 'set';
    const outcome = await run.run(() => commands.spawnTirnMailTemplateSet(name, draft.subject, draft.body, override));
    if (!outcome.ok) return false;
    // The saved text is read back below; until then the editor holds nothing that leaving would drop.
    templateLoading.value = true;
    wizard.markDone('templates');
    await loadAll(true);
    await selectTemplate(name, true);
    return true;
  }

  const editorDirty = computed(() => {
    if (templateLoading.value) return false;
    if (creating.value) return newName.value.trim() !== '' || draft.subject !== '' || draft.body !== '';
    return selected.value !== null && (draft.subject !== loaded.subject || draft.body !== loaded.body);
  });
  useLeaveGuard({ dirty: () => editorDirty.value, save, canSave: () => canSave.value });

  // Another template or a new one replaces the editor: with an edit in it, the user decides first.
  type EditorTarget = { kind: 'select'; name: string } | { kind: 'new' };
  const heldTarget = ref<EditorTarget | null>(null);
  const savingForTarget = ref(false);
  const targetPrompt = ref<{ focus: () => void } | null>(null);

  function openTarget(target: EditorTarget, keepOutcome = false) {
    heldTarget.value = null;
    if (target.kind === 'new') startNew();
    else void selectTemplate(target.name, keepOutcome);
  }

  function discardForTarget() {
    if (heldTarget.value) openTarget(heldTarget.value);
  }

  function requestTarget(target: EditorTarget) {
    if (heldTarget.value) return targetPrompt.value?.focus();
    if (editorDirty.value) heldTarget.value = target;
    else openTarget(target);
  }

  async function saveThenOpenTarget() {
    const target = heldTarget.value;
    if (!target || savingForTarget.value) return;
    savingForTarget.value = true;
    const saved = await save().finally(() => (savingForTarget.value = false));
    if (heldTarget.value !== target) return;
    if (saved) openTarget(target, true);
    else heldTarget.value = null;
  }

  async function remove() {
    const target = selected.value;
    if (!target || run.running.value) return;
    if (!deleteArmed.value) {
      deleteArmed.value = true;
      return;
    }
    lastOperation.value = 'delete';
    deletedOverride.value = target.source === 'user_override';
    const outcome = await run.run(() => commands.spawnTirnMailTemplateDelete(target.name));
    deleteArmed.value = false;
    if (!outcome.ok) return;
    selectedName.value = null;
    await loadAll(true);
  }

  // Restoring the built-in throws the user's own version away, so it asks first, as deleting does.
  async function reset() {
    const target = selected.value;
    if (!target || run.running.value) return;
    if (!resetArmed.value) {
      resetArmed.value = true;
      return;
    }
    resetArmed.value = false;
    lastOperation.value = 'reset';
    const outcome = await run.run(() => commands.spawnTirnMailTemplateReset(target.name));
    if (!outcome.ok) return;
    await loadAll(true);
    await selectTemplate(target.name, true);
  }

  async function runPreview() {
    const name = selectedName.value;
    if (!name || run.running.value) return;
    if (needsProduct.value) {
      previewMessage.value = '画像有多条产品线——预览前请先选择本次产品。';
      previewProblem.value = { error_code: 'business_profile_incomplete', error_source: 'profile' };
      return;
    }
    previewMessage.value = '';
    previewProblem.value = null;
    lastOperation.value = 'preview';
    const outcome = await run.run(() => commands.spawnTirnMailTemplatePreview(name, previewProductLineId.value || null));
    if (!outcome.ok) {
      preview.value = null;
      const payload = parseToolErrorPayload(outcome.message);
      previewProblem.value = payload;
      previewMessage.value = payload ? payload.message || '模板预览失败，请按下方入口修复后重试。' : outcome.message;
      return;
    }
    const parsed = parseTemplatePreview(outcome.stdout);
    if (!parsed) {
      preview.value = null;
      previewMessage.value = '预览数据格式不符合预期（版本可能不匹配）。';
      return;
    }
    preview.value = parsed;
    footer.value = parsed.footer;
    // The tool words its compliance warnings freely; any of them means the footer is not ready, so
    // the address is not shown as configured while one stands.
    readiness.senderAddress = parsed.complianceWarnings.length > 0 ? 'missing' : 'ok';
  }

  async function insertVariable(name: string) {
    const area = bodyArea.value;
    const next = insertTemplateVariable(draft.body, name, area ? area.selectionStart : null);
    draft.body = next.text;
    await nextTick();
    if (area) {
      area.focus();
      area.setSelectionRange(next.cursor, next.cursor);
    }
  }

  const outcomeBody = computed(() => {
    const r = run.result.value;
    if (!r) return null;
    if (!r.ok) return mailErrorText(r.message, FALLBACK);
    switch (lastOperation.value) {
      case 'set':
        return '模板已保存。新预览与新入列使用新版本；已入列消息不变。';
      case 'delete':
        return deletedOverride.value ? '模板已删除，内置版本恢复生效。' : '模板已删除。';
      case 'reset':
        return '已恢复为内置版本。';
      case 'preview':
        return '预览已生成（见下方预览区）。';
      default:
        return null;
    }
  });

  const readinessRepair = computed(() => repairPanelFor(businessProblem.value));
  const PREVIEW_REPAIR: Partial<Record<SettingsPanelId, string>> = {
    llm: '去配置 LLM',
    profile: '去设置 Profile',
    credentials: '去检查发件配置',
    business: '去业务画像',
  };
  const previewRepair = computed(() => {
    if (!previewProblem.value) return null;
    const panel = repairPanelFor(previewProblem.value);
    const label = PREVIEW_REPAIR[panel];
    return label ? { panel, label } : null;
  });
  const usedByText = (t: TemplateSummary) => (t.usedBy.length ? t.usedBy.map(sequenceTitle).join('、') : '无');
  const editorName = computed(() => (creating.value ? '新模板' : templateDisplayName(selected.value?.name, selected.value?.displayName)));
  const editorTitle = computed(() =>
    creating.value ? '新建模板' : `编辑 ${templateDisplayName(selected.value?.name, selected.value?.displayName)}`,
  );


  const running = computed(() => run.running.value);
  const result = computed(() => run.result.value);

  onMounted(() => void loadAll());

  return reactive({
    state,
    listError,
    templates,
    variables,
    selectedName,
    creating,
    newName,
    draft,
    loaded,
    mode,
    footer,
    templateLoading,
    templateError,
    overrideConfirmed,
    deleteArmed,
    resetArmed,
    preview,
    previewMessage,
    previewProblem,
    productLines,
    previewProductLineId,
    lastOperation,
    deletedOverride,
    readiness,
    businessProblem,
    bodyArea,
    run,
    selected,
    sourceInEffect,
    builtinInEffect,
    nameClash,
    needsProduct,
    issues,
    canSave,
    loadAll,
    clearPreview,
    selectTemplate,
    startNew,
    save,
    editorDirty,
    heldTarget,
    savingForTarget,
    targetPrompt,
    openTarget,
    discardForTarget,
    requestTarget,
    saveThenOpenTarget,
    remove,
    reset,
    runPreview,
    insertVariable,
    outcomeBody,
    readinessRepair,
    previewRepair,
    usedByText,
    editorName,
    editorTitle,
    running,
    result,
  });
}

export type TemplatesPanelModel = ReturnType<typeof useTemplatesPanel>;
