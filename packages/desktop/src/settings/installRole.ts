// The machine's role (controller with the local tool, or desktop client):
// whether the first-run guide takes over, installing the tool, applying the
// role, and switching it later.

import { computed, readonly, ref } from 'vue';
import { commands } from '@/bindings/commands';
import type { DeploymentRole, InstallErrorCode, RoleApplyMode } from '@/bindings/records';
import { classifyCliFailure, timedOutText, useCliForm } from '@/settings/cliOutcome';

export interface RoleOption {
  role: DeploymentRole;
  label: string;
  description: string;
  beginLabel: string;
  note: string;
  selectedByDefault: boolean;
}

export const ROLE_LABELS: Record<DeploymentRole, string> = { controller: '主控（含桌面）', desktop: '只装桌面' };

export function roleOptionsFor(form: DeploymentRole | null): RoleOption[] {
  const preset: DeploymentRole = form === 'desktop' ? 'desktop' : 'controller';
  return [
    {
      role: 'controller',
      label: ROLE_LABELS.controller,
      description: '本机安装 tirn 主控组件（命令行 + 两个本机服务）并运行桌面端；数据与服务都在本机。',
      beginLabel: '开始安装',
      note: '安装过程中会从官方发布地址下载 tirn 命令行工具并校验签名，随后在本机启动服务。',
      selectedByDefault: preset === 'controller',
    },
    {
      role: 'desktop',
      label: ROLE_LABELS.desktop,
      description: '本机只运行桌面端，连接局域网内已装好的主控机（配置与升级在主控机上做）。',
      beginLabel: '确认并继续',
      note: '桌面端作为客户端，连接局域网内已配置好的主控机。',
      selectedByDefault: preset === 'desktop',
    },
  ];
}

export const installFailureHints: Record<InstallErrorCode, string> = {
  'platform-unsupported': '当前平台没有已发布的 tirn 命令行工具，请在 macOS（Apple 芯片）或 Windows 上安装。',
  'fetch-failed': '下载失败：请检查网络与代理设置后重试。',
  'manifest-invalid': '安装清单格式异常，已中止安装（请稍后重试，或联系我们确认发布产物）。',
  'signature-failed': '安装包签名校验未通过，已拒绝安装（请联系我们确认发布产物）。',
  'checksum-failed': '安装包校验值不符，已拒绝安装（下载可能被篡改或损坏，请重试）。',
  'write-failed': '写入安装目录失败：请检查磁盘权限与剩余空间后重试。',
};

export interface RoleFailure {
  stage: 'install' | 'apply';
  message: string;
  hint: string;
}

export type RolePhase = 'idle' | 'checking' | 'deciding' | 'installing' | 'applying' | 'done' | 'needs-repair' | 'failed';
const TAKING_OVER: readonly RolePhase[] = ['deciding', 'installing', 'applying', 'done', 'needs-repair', 'failed'];

export function manualRetryCommand(argv: readonly string[]): string {
  const joined = argv.join(' ').trim();
  return joined ? `tirn ${joined}` : 'tirn';
}

const errorText = (error: unknown) => (typeof error === 'string' ? error : error instanceof Error ? error.message : JSON.stringify(error));

export function createInstallRole(deps: { commands: typeof commands; cliForm: ReturnType<typeof useCliForm>; now?: () => Date }) {
  const { commands: cmd, cliForm } = deps;
  const now = deps.now ?? (() => new Date());
  const phase = ref<RolePhase>('idle');
  const role = ref<DeploymentRole | null>(null);
  const installedPath = ref<string | null>(null);
  const installedVersion = ref<string | null>(null);
  const failure = ref<RoleFailure | null>(null);
  const options = ref<RoleOption[]>([]);
  const switching = ref(false);
  let checked = false;
  let checking: Promise<void> | null = null;
  let choosing: Promise<void> | null = null;
  let openSettings = false;

  /** Takes the role from the saved record; false when there is none (an unreadable one counts as none). */
  async function readRecord(): Promise<boolean> {
    const record = await cmd.loadInstallRole();
    if (record.status === 'error') {
      console.warn('读取角色记录失败（按未记录处理）:', record.error);
      return false;
    }
    if (!record.data) return false;
    role.value = record.data.role;
    return true;
  }

  function check(): Promise<void> {
    checking ??= (async () => {
      phase.value = 'checking';
      try {
        await cliForm.ensure();
        options.value = roleOptionsFor(cliForm.form.value);
        if (cliForm.controllerDegraded.value) {
          phase.value = 'needs-repair';
          return;
        }
        if (await readRecord()) {
          phase.value = 'idle';
          return;
        }
        phase.value = cliForm.isDesktopOnly.value ? 'deciding' : 'idle';
      } catch (error) {
        console.warn('首启引导初始化失败:', error);
        phase.value = 'idle';
      }
    })().finally(() => {
      checking = null;
    });
    return checking;
  }

  /** False when the tool could not be installed; `failure` then says why. */
  async function install(): Promise<boolean> {
    const result = await cmd.spawnTirnInstallCli();
    if (result.status === 'error') {
      const code = result.error?.code;
      failure.value = {
        stage: 'install',
        message: result.error?.message ?? errorText(result.error),
        hint: code && Object.hasOwn(installFailureHints, code) ? installFailureHints[code] : '',
      };
      return false;
    }
    installedPath.value = result.data.path;
    installedVersion.value = result.data.version;
    return true;
  }

  async function apply(target: DeploymentRole, mode: RoleApplyMode): Promise<boolean> {
    const result = await cmd.spawnTirnApplyRole(target, mode);
    if (result.status === 'error') {
      failure.value = { stage: 'apply', message: errorText(result.error), hint: '' };
      return false;
    }
    for (const step of result.data.steps) {
      if (classifyCliFailure(step.outcome) === null) continue;
      const text = timedOutText(step.outcome) ?? (step.outcome.stderr || step.outcome.stdout).trim();
      failure.value = {
        stage: 'apply',
        message: text || '服务注册命令未成功执行。',
        hint: `可在命令行手动重试：${manualRetryCommand(step.argv)}`,
      };
      return false;
    }
    return true;
  }

  async function saveRecord(target: DeploymentRole) {
    try {
      const result = await cmd.saveInstallRole({ role: target, chosenAt: now().toISOString() });
      if (result.status === 'error') console.warn('角色记录写入失败（本次流程仍视为成功）：', result.error);
    } catch (error) {
      console.warn('角色记录写入失败（本次流程仍视为成功）：', error);
    }
  }

  function choose(target: DeploymentRole, mode: RoleApplyMode): Promise<void> {
    choosing ??= (async () => {
      role.value = target;
      failure.value = null;
      installedPath.value = null;
      installedVersion.value = null;
      try {
        if (target === 'controller') {
          phase.value = 'installing';
          if (!(await install())) {
            phase.value = 'failed';
            return;
          }
        }
        phase.value = 'applying';
        if (await apply(target, mode)) {
          await saveRecord(target);
          phase.value = 'done';
        } else {
          phase.value = 'failed';
        }
      } catch (error) {
        failure.value = { stage: phase.value === 'installing' ? 'install' : 'apply', message: errorText(error), hint: '' };
        phase.value = 'failed';
      }
    })().finally(() => {
      choosing = null;
    });
    return choosing;
  }

  async function switchRole(target: DeploymentRole): Promise<void> {
    switching.value = true;
    failure.value = null;
    try {
      if (target === 'controller' && !cliForm.found.value && !(await install())) return;
      if (await apply(target, 'reinstall')) {
        await saveRecord(target);
        // The role shown comes from the saved record, not from what was asked for.
        if (!(await readRecord())) role.value = target;
      }
    } catch (error) {
      failure.value = { stage: 'apply', message: errorText(error), hint: '' };
    } finally {
      switching.value = false;
    }
  }

  return {
    phase: readonly(phase),
    role: readonly(role),
    installedPath: readonly(installedPath),
    installedVersion: readonly(installedVersion),
    failure: readonly(failure),
    options: readonly(options),
    switching: readonly(switching),
    takesOver: computed(() => TAKING_OVER.includes(phase.value)),
    init: (): Promise<void> => {
      if (checked) return checking ?? Promise.resolve();
      checked = true;
      return check();
    },
    recheck: (): Promise<void> => check(),
    chooseRole: (target: DeploymentRole) => choose(target, 'ensure'),
    retry: (): Promise<void> => {
      if (!role.value) return Promise.resolve();
      const mode: RoleApplyMode = role.value === 'controller' && failure.value?.stage === 'apply' ? 'reinstall' : 'ensure';
      return choose(role.value, mode);
    },
    dismiss: () => {
      if (phase.value === 'done' || phase.value === 'needs-repair' || phase.value === 'failed') phase.value = 'idle';
    },
    requestOpenSettings: () => {
      openSettings = true;
    },
    consumeOpenSettingsRequest: (): boolean => {
      const asked = openSettings;
      openSettings = false;
      return asked;
    },
    switchRole,
    /**
     * Reads the role record again and gives its role, or null without one (an unreadable record
     * counts as none). The store's `role` may hold a role asked for whose switch failed; what the
     * machine is comes from the record.
     */
    refreshRole: async (): Promise<DeploymentRole | null> => {
      try {
        return (await readRecord()) ? role.value : null;
      } catch (error) {
        console.warn('读取角色记录失败（按未记录处理）:', error);
        return null;
      }
    },
  };
}

export type InstallRole = ReturnType<typeof createInstallRole>;
let store: InstallRole | null = null;

export function useInstallRole(): InstallRole {
  store ??= createInstallRole({ commands, cliForm: useCliForm() });
  return store;
}
