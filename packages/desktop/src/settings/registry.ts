// What the settings panels and the dialog share: the panel table, the setup
// wizard's steps and progress, the freshly issued account key, and what the
// host tells the dialog.

import { computed, readonly, ref } from 'vue';

export type SettingsGroupId = 'connection' | 'local' | 'service';
export type SettingsPanelId =
  | 'llm'
  | 'credentials'
  | 'citation'
  | 'profile'
  | 'business'
  | 'templates'
  | 'skills'
  | 'cron'
  | 'wizard';

export interface SettingsPanel {
  id: SettingsPanelId;
  label: string;
  description: string;
  group: SettingsGroupId;
}

const GROUP_LABELS: Record<SettingsGroupId, string> = {
  connection: '连接与账号',
  local: '本机配置',
  service: '服务与向导',
};

export const settingsPanels: readonly SettingsPanel[] = [
  { id: 'llm', label: '模型 / LLM', description: '更换 LLM 服务商 / 计费模式 / 模型 / 密钥（双写：本机 profile + 平台）。', group: 'connection' },
  { id: 'credentials', label: '账号凭证', description: '自助换发 API key（旧 key 立即失效，新 key 明文仅显示一次）。', group: 'connection' },
  {
    id: 'citation',
    label: '报告增强核验',
    description: '控制是否对背调报告的关键事实做证据支撑核验（发送事实摘要与来源摘录给 tirn 判断服务；可随时撤回）。',
    group: 'connection',
  },
  { id: 'profile', label: 'Profile', description: '切换（不存在则创建）当前 profile，并同步两处归属指针。', group: 'local' },
  { id: 'business', label: '业务画像', description: '公司信息 / 优势 / 产品线 / 目标区域 / 目标客户类型（作为拓客默认值，保存后生效）。', group: 'local' },
  {
    id: 'templates',
    label: '开发信模板',
    description: '管理内置 / 覆盖内置 / 自定义模板：编辑 subject 与正文、恢复内置、用当前画像预览；只影响新预览与新入列。',
    group: 'local',
  },
  { id: 'skills', label: 'Skills', description: '启用 / 停用本档位的 skill（停用只删 profile 侧副本，源目录保留）。', group: 'local' },
  { id: 'cron', label: '定时任务', description: '单改 tirn watchdog cron 项的调度 / 投递方式 / 启停。', group: 'local' },
  { id: 'wizard', label: '配置向导', description: '按步骤走完配置（可中断续做；每步写面与命令行直跑等价）。', group: 'service' },
];

export interface SettingsPanelGroup {
  id: SettingsGroupId;
  label: string;
  panels: SettingsPanel[];
}

export const settingsPanelGroups: readonly SettingsPanelGroup[] = settingsPanels.reduce<SettingsPanelGroup[]>((groups, panel) => {
  let group = groups.find((g) => g.id === panel.group);
  if (!group) {
    group = { id: panel.group, label: GROUP_LABELS[panel.group], panels: [] };
    groups.push(group);
  }
  group.panels.push(panel);
  return groups;
}, []);

export function getSettingsPanel(id: string): SettingsPanel {
  const panel = settingsPanels.find((p) => p.id === id);
  if (!panel) throw new Error(`未知设置面板 id: ${id}`);
  return panel;
}

export type WizardStepId = 'profile' | 'credentials' | 'llm' | 'business' | 'templates' | 'skills' | 'cron';

export interface WizardStep {
  id: WizardStepId;
  title: string;
  panel: WizardStepId;
  description: string;
}

export const wizardSteps: readonly WizardStep[] = [
  { id: 'profile', title: '选择 profile', panel: 'profile', description: '确定业务归属档位（不存在会创建）。' },
  { id: 'credentials', title: '账号凭证', panel: 'credentials', description: '已有凭证可跳过；需要换发时在此换（新 key 明文只显示一次）。' },
  { id: 'llm', title: '配置模型', panel: 'llm', description: '配好服务商 / 计费模式 / 模型 / 密钥（同时写入平台）。' },
  { id: 'business', title: '业务画像', panel: 'business', description: '公司信息、产品线与目标市场 / 客户类型（作为拓客默认值，确认后生效）。' },
  { id: 'templates', title: '开发信模板', panel: 'templates', description: '检查开发信模板用当前画像的渲染效果；可编辑或恢复内置（只影响新入列）。' },
  { id: 'skills', title: '启用 Skills', panel: 'skills', description: '按需启停本档位的 skill。' },
  { id: 'cron', title: '定时任务', panel: 'cron', description: '确认 watchdog cron 项的调度 / 投递方式 / 启停。' },
];

const STEP_IDS = new Set<string>(wizardSteps.map((s) => s.id));
export const WIZARD_DONE_KEY = 'tirn.settings.wizard.done';
export const WIZARD_SKIPPED_KEY = 'tirn.settings.wizard.skipped';

/** Null when local storage is missing or refuses to be touched: progress then lives in memory only. */
function openStorage(candidate: () => Storage | null | undefined): Storage | null {
  try {
    const storage = candidate();
    if (!storage) return null;
    storage.getItem(WIZARD_DONE_KEY);
    return storage;
  } catch {
    return null;
  }
}

function readSteps(storage: Storage | null, key: string): WizardStepId[] {
  if (!storage) return [];
  let parsed: unknown;
  try {
    const raw = storage.getItem(key);
    if (raw === null) return [];
    parsed = JSON.parse(raw);
  } catch (error) {
    console.warn('向导进度读取失败（按未开始处理）:', error);
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const steps: WizardStepId[] = [];
  for (const item of parsed) {
    if (typeof item === 'string' && STEP_IDS.has(item)) steps.push(item as WizardStepId);
  }
  return steps;
}

export function createSettingsWizard(getStorage: () => Storage | null | undefined) {
  const storage = openStorage(getStorage);
  const done = ref<WizardStepId[]>(readSteps(storage, WIZARD_DONE_KEY));
  const skipped = ref<WizardStepId[]>(readSteps(storage, WIZARD_SKIPPED_KEY));

  function write(key: string, steps: WizardStepId[]) {
    if (!storage) return;
    try {
      storage.setItem(key, JSON.stringify(steps));
    } catch (error) {
      console.warn('向导进度持久化失败（本次会话内仍有效）:', error);
    }
  }
  const writeDone = () => write(WIZARD_DONE_KEY, done.value);
  const writeSkipped = () => write(WIZARD_SKIPPED_KEY, skipped.value);

  const progress = computed(() => ({ done: done.value.length, skipped: skipped.value.length, total: wizardSteps.length }));
  const currentStepId = computed<WizardStepId | null>(
    () => wizardSteps.find((s) => !done.value.includes(s.id) && !skipped.value.includes(s.id))?.id ?? null,
  );

  function markDone(id: WizardStepId) {
    if (done.value.includes(id)) return;
    done.value = [...done.value, id];
    skipped.value = skipped.value.filter((s) => s !== id);
    writeDone();
    writeSkipped();
  }

  function markSkipped(id: WizardStepId) {
    if (skipped.value.includes(id)) return;
    skipped.value = [...skipped.value, id];
    done.value = done.value.filter((s) => s !== id);
    writeSkipped();
    writeDone();
  }

  function unmark(id: WizardStepId) {
    done.value = done.value.filter((s) => s !== id);
    skipped.value = skipped.value.filter((s) => s !== id);
    writeDone();
    writeSkipped();
  }

  function reset() {
    done.value = [];
    skipped.value = [];
    writeDone();
    writeSkipped();
  }

  return {
    done: readonly(done),
    skipped: readonly(skipped),
    progress,
    currentStepId,
    isDone: (id: WizardStepId) => done.value.includes(id),
    isSkipped: (id: WizardStepId) => skipped.value.includes(id),
    markDone,
    markSkipped,
    unmark,
    reset,
  };
}

export type SettingsWizard = ReturnType<typeof createSettingsWizard>;

let wizard: SettingsWizard | null = null;

/** One progress for the page, read from local storage on first use. */
export function useSettingsWizard(): SettingsWizard {
  if (!wizard) wizard = createSettingsWizard(() => globalThis.localStorage);
  return wizard;
}

const pendingKey = ref<string | null>(null);

/** The account key issued by a rotation, held in memory only until the user has taken it. */
export function usePendingNewKey() {
  return {
    pending: readonly(pendingKey),
    setPending: (key: string) => {
      pendingKey.value = key;
    },
    clear: () => {
      pendingKey.value = null;
    },
  };
}

// Every closing of the settings dialog, so a view that sent the user there to repair something reads it again.
const settingsClosings = ref(0);

export function useSettingsClosings() {
  return {
    count: readonly(settingsClosings),
    note: () => {
      settingsClosings.value += 1;
    },
  };
}

/** Why configuration may not be changed now, in the words the dialog shows. */
export interface ConfigBlock {
  title: string;
  desc: string;
}

/**
 * What the host tells the settings dialog, registered as the host is built:
 * whether configuration changes are held back now (read inside a computed,
 * so the answer follows the host's state) and how to find that out.
 */
export const settingsHost: { configBlock?: () => ConfigBlock | null; checkConfigBlock?: () => Promise<void> } = {};
