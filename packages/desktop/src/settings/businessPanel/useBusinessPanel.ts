// The business-profile panel's state and its tool calls: the three reads, the form, the leave
// guard, saving (blank product rows dropped) and the English content card it reloads. The panel's
// parts show it; this is the one place that acts.

import { computed, markRaw, nextTick, onMounted, reactive, ref } from 'vue';
import { commands, type CommandResult } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import { createAdaptationCard } from '@/settings/adaptation';
import {
  customerTypeGroups,
  emptyBusinessForm,
  isBlankRow,
  legacyToForm,
  profileToForm,
  regionChoices,
  toBusinessPayload,
  validateBusinessForm,
  type BusinessForm,
} from '@/settings/business';
import { timedOutText, useCliRun } from '@/settings/cliOutcome';
import { useLeaveGuard } from '@/settings/leaveGuard';
import { legacyBusinessSchema, readBusinessProfile, readCustomerTypes, readToolJson, regionsSchema, type CustomerTypeOption } from '@/settings/outputs';
import { useSettingsWizard } from '@/settings/registry';
import { friendlyToolError, parseToolErrorPayload } from '@/shared/toolErrors';

export function useBusinessPanel() {
  const adaptation = createAdaptationCard();
  const adaptationShown = computed(() => adaptation.shown.value.length > 0 || adaptation.cardError.value !== '');

  const wizard = useSettingsWizard();

  const form = reactive<BusinessForm>(emptyBusinessForm());
  type LoadState = 'loading' | 'prefilled' | 'legacy' | 'empty';
  const loadState = ref<LoadState>('loading');
  const emptyReason = ref<'missing' | 'blocked' | null>(null);
  const loadError = ref('');
  const overwriteConfirmed = ref(false);
  const migrated = ref(false);
  const regions = ref<string[]>([]);
  const regionsUnavailable = ref(false);
  const customerTypes = ref<CustomerTypeOption[]>([]);
  const typesUnavailable = ref(false);
  const typesReason = ref('');
  const open = reactive({ company: true, products: false, market: false });

  const run = useCliRun();
  const issues = computed(() => validateBusinessForm(form));
  const blocked = computed(() => emptyReason.value === 'blocked');
  const blockReason = computed(() => {
    if (run.running.value) return '';
    if (typesUnavailable.value) return '目标客户类型候选不可用，请先重试读取。';
    if (customerTypes.value.length === 0) return '正在读取目标客户类型候选。';
    if (blocked.value && !overwriteConfirmed.value) return '请先确认是否覆盖未能读取的既有画像。';
    return '';
  });
  const canSave = computed(
    () =>
      issues.value.length === 0 &&
      !run.running.value &&
      !typesUnavailable.value &&
      customerTypes.value.length > 0 &&
      (!blocked.value || overwriteConfirmed.value),
  );
  const footerText = computed(() => {
    const parts: string[] = [];
    if (issues.value.length) parts.push(`还需补充：${issues.value.join('；')}`);
    if (blockReason.value) parts.push(blockReason.value);
    if (!parts.length && !run.running.value) parts.push('只保存到本机业务画像，不上传平台。');
    return parts.join(' ');
  });
  const statusChip = computed(() => {
    if (loadState.value === 'loading') return '读取中';
    if (blocked.value) return '读取受限';
    if (issues.value.length) return `有 ${issues.value.length} 项待补充`;
    return '已填写';
  });
  const regionOptions = computed(() => regionChoices(form.targetRegions, regions.value));
  const typeGroups = computed(() => customerTypeGroups(form.targetCustomerTypes, customerTypes.value));
  const companySummary = computed(
    () => `${form.companyNameEn.trim() || '英文公司名待填写'}${issues.value.length ? ` · ${issues.value.length} 项待补充` : ' · 资料完整'}`,
  );

  const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
  const failureText = (result: CommandResult<CliSpawnOutcome>) =>
    result.status === 'error' ? String(result.error) : (timedOutText(result.data) ?? result.data.stderr);
  const succeeded = (result: CommandResult<CliSpawnOutcome>) =>
    result.status === 'ok' && result.data.exitCode === 0 && !result.data.timedOut;

  function fill(next: BusinessForm) {
    Object.assign(form, next);
  }

  function block(text: string) {
    loadState.value = 'empty';
    emptyReason.value = 'blocked';
    overwriteConfirmed.value = false;
    loadError.value = text;
  }

  function settle(state: LoadState) {
    loadState.value = state;
    emptyReason.value = null;
    overwriteConfirmed.value = false;
    loadError.value = '';
  }

  async function loadCustomerTypes() {
    try {
      const result = await commands.spawnTirnConfigCustomerTypes();
      if (succeeded(result) && result.status === 'ok') {
        const list = readCustomerTypes(result.data.stdout);
        if (!list || list.length === 0) {
          typesUnavailable.value = true;
          typesReason.value = '候选清单格式不符合预期（版本可能不匹配）。';
          return;
        }
        customerTypes.value = list;
        typesUnavailable.value = false;
        typesReason.value = '';
        return;
      }
      typesUnavailable.value = true;
      typesReason.value = friendlyToolError(failureText(result), '未能读取目标客户类型候选。');
    } catch (error) {
      typesUnavailable.value = true;
      typesReason.value = friendlyToolError(errorText(error), '未能读取目标客户类型候选。');
    }
  }

  async function applyRegions(read: Promise<CommandResult<CliSpawnOutcome>>) {
    try {
      const result = await read;
      if (!succeeded(result) || result.status !== 'ok') {
        console.warn('区域候选读取失败:', failureText(result));
        regionsUnavailable.value = true;
        return;
      }
      const list = readToolJson(result.data.stdout, regionsSchema);
      regionsUnavailable.value = list === null;
      regions.value = list ?? [];
    } catch (error) {
      console.warn('区域候选读取异常:', error);
      regionsUnavailable.value = true;
    }
  }

  async function applyBusiness(read: Promise<CommandResult<CliSpawnOutcome>>) {
    let result: CommandResult<CliSpawnOutcome>;
    try {
      result = await read;
    } catch (error) {
      return block(friendlyToolError(errorText(error), '未能读到既有业务画像。'));
    }
    if (succeeded(result) && result.status === 'ok') {
      const profile = readBusinessProfile(result.data.stdout);
      if (!profile) return block('回读的数据与桌面端预期结构不一致（版本可能不匹配）。');
      fill(profileToForm(profile));
      settle('prefilled');
      return adaptation.load();
    }
    const text = failureText(result);
    const payload = parseToolErrorPayload(text);
    if (payload?.error_code === 'business_missing') {
      fill(emptyBusinessForm());
      loadState.value = 'empty';
      emptyReason.value = 'missing';
      return;
    }
    if (payload?.error_code === 'business_schema_legacy') return loadLegacy();
    block(friendlyToolError(payload ? payload.message : text, '未能读到既有业务画像。'));
  }

  async function loadLegacy() {
    const fallback = '旧格式业务画像预览读取失败。';
    let result: CommandResult<CliSpawnOutcome>;
    try {
      result = await commands.spawnTirnConfigGetBusinessLegacy();
    } catch (error) {
      return block(friendlyToolError(errorText(error), fallback));
    }
    if (!succeeded(result) || result.status !== 'ok') {
      const text = failureText(result);
      const payload = parseToolErrorPayload(text);
      return block(friendlyToolError(payload ? payload.message : text, fallback));
    }
    const legacy = readToolJson(result.data.stdout, legacyBusinessSchema);
    if (!legacy) return block('旧格式业务画像预览与桌面端预期结构不一致。');
    fill(legacyToForm(legacy));
    settle('legacy');
  }

  onMounted(async () => {
    const regionsRead = commands.spawnTirnConfigRegions();
    const businessRead = commands.spawnTirnConfigGetBusiness();
    const typesDone = loadCustomerTypes();
    await Promise.allSettled([regionsRead, businessRead, typesDone]);
    await applyRegions(regionsRead);
    await applyBusiness(businessRead);
    markSaved();
  });

  // The form as it was read or last saved: anything else is an edit that leaving would drop.
  const savedForm = ref<string | null>(null);
  const markSaved = () => (savedForm.value = JSON.stringify(form));
  const dirty = computed(() => savedForm.value !== null && JSON.stringify(form) !== savedForm.value);

  async function save(): Promise<boolean> {
    if (!canSave.value) return false;
    const wasLegacy = loadState.value === 'legacy';
    // A product row left blank is no product line: it is not saved, so it does not stay on screen either.
    form.productLines = form.productLines.filter((row) => !isBlankRow(row));
    const sent = JSON.stringify(form);
    const outcome = await run.run(() => commands.spawnTirnConfigSetBusiness(toBusinessPayload(form)));
    void showOutcome();
    if (!outcome.ok) return false;
    savedForm.value = sent;
    settle('prefilled');
    migrated.value = wasLegacy;
    wizard.markDone('business');
    await adaptation.load();
    return true;
  }

  useLeaveGuard({ dirty: () => dirty.value, save, canSave: () => canSave.value });

  // The result lands just above the sticky footer: it is scrolled into sight, not left under it.
  const outcomeBox = ref<HTMLElement | null>(null);
  async function showOutcome() {
    await nextTick();
    outcomeBox.value?.scrollIntoView?.({ block: 'nearest' });
  }
  const productCount = computed(() => form.productLines.filter((row) => !isBlankRow(row)).length);

  const saveBody = computed(() => {
    const r = run.result.value;
    if (!r) return null;
    return r.ok ? '业务画像已保存。' : friendlyToolError(r.message, '保存业务画像失败，请重试。');
  });

  function toggleCard(card: keyof typeof open, event: Event) {
    const toggle = event.currentTarget as HTMLElement;
    const content = toggle.parentElement?.querySelector('.bp-card__body');
    if (open[card] && content?.contains(document.activeElement)) toggle.focus();
    open[card] = !open[card];
  }
  const running = computed(() => run.running.value);
  const result = computed(() => run.result.value);

  return reactive({
    adaptation: markRaw(adaptation),
    adaptationShown,
    form,
    loadState,
    emptyReason,
    loadError,
    overwriteConfirmed,
    migrated,
    regions,
    regionsUnavailable,
    customerTypes,
    typesUnavailable,
    typesReason,
    open,
    run,
    issues,
    blocked,
    blockReason,
    canSave,
    footerText,
    statusChip,
    regionOptions,
    typeGroups,
    companySummary,
    errorText,
    failureText,
    succeeded,
    fill,
    block,
    settle,
    loadCustomerTypes,
    applyRegions,
    applyBusiness,
    loadLegacy,
    savedForm,
    markSaved,
    dirty,
    save,
    outcomeBox,
    showOutcome,
    productCount,
    saveBody,
    toggleCard,
    running,
    result,
  });
}

export type BusinessPanelModel = ReturnType<typeof useBusinessPanel>;
