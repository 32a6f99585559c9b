// The local tool's upgrade check and upgrade-all, read strictly: a report
// with an unknown member or a null where a member is optional is unusable.

import { readonly, ref } from 'vue';
import { optional, s, validate, type Infer } from '@/data/schema';
import { classifyCliFailure, timedOutText, type CliFailureCode } from '@/settings/cliOutcome';
import { commands } from '@/bindings/commands';
import { errorMessage } from './errors';
import type { CliSpawnOutcome } from '@/bindings/records';

export const VersionVerdictShape = s.object(
  { ok: s.boolean(), kind: s.string(), detail: s.string(), guidance: s.string() },
  { strict: true },
);
export type VersionVerdict = Infer<typeof VersionVerdictShape>;

export const UpgradeCheckReportShape = s.object(
  {
    current_version: s.string(),
    available_version: s.string(),
    min_client_version: s.string(),
    update_available: s.boolean(),
    notes: optional(s.string()),
    version_verdict: optional(
      s.object({ same_machine: VersionVerdictShape, cross_machine: VersionVerdictShape }, { strict: true }),
    ),
  },
  { strict: true },
);
export type UpgradeCheckReport = Infer<typeof UpgradeCheckReportShape>;

export type ToolFailure = { ok: false; error: CliFailureCode; detail: string };
export type UpgradeCheckResult = { ok: true; data: UpgradeCheckReport } | ToolFailure;
export type UpgradeAllResult = { ok: true; output: string } | ToolFailure;

function classified(outcome: CliSpawnOutcome): ToolFailure | null {
  const code = classifyCliFailure(outcome);
  if (!code) return null;
  return { ok: false, error: code, detail: timedOutText(outcome) ?? (outcome.stderr.trim() || outcome.stdout.trim()) };
}

/** Never rejects. */
export async function runUpgradeCheck(floor?: string | null): Promise<UpgradeCheckResult> {
  let reply;
  try {
    reply = await commands.spawnTirnUpgradeCheck(floor ?? null);
  } catch (error) {
    console.error('tirn CLI 升级检查 spawn 调用异常:', error);
    return { ok: false, error: 'cli-not-found', detail: error instanceof Error ? error.message : '' };
  }
  if (reply.status === 'error') {
    console.error('tirn CLI 不可用（升级检查 spawn 通道 Err）:', reply.error);
    return { ok: false, error: 'cli-not-found', detail: errorMessage(reply.error) };
  }
  const failure = classified(reply.data);
  if (failure) return failure;
  let parsed: unknown;
  try {
    parsed = JSON.parse(reply.data.stdout);
  } catch {
    return { ok: false, error: 'output-unparseable', detail: '' };
  }
  const report = validate(UpgradeCheckReportShape, parsed, 'upgrade_check');
  if (!report.ok) {
    console.error('upgrade check 数据结构不匹配:', report.message);
    return { ok: false, error: 'output-unparseable', detail: '' };
  }
  return { ok: true, data: report.value };
}

/** Never rejects. */
export async function runUpgradeAll(): Promise<UpgradeAllResult> {
  let reply;
  try {
    reply = await commands.spawnTirnUpgradeAll();
  } catch (error) {
    console.error('tirn CLI 一键升齐 spawn 调用异常:', error);
    return { ok: false, error: 'cli-not-found', detail: error instanceof Error ? error.message : '' };
  }
  if (reply.status === 'error') {
    console.error('tirn CLI 不可用（一键升齐 spawn 通道 Err）:', reply.error);
    return { ok: false, error: 'cli-not-found', detail: errorMessage(reply.error) };
  }
  return classified(reply.data) ?? { ok: true, output: reply.data.stdout.trim() };
}

export function useUpgradeCheck() {
  return runUpgradeCheck;
}

export function useUpgradeAll() {
  return runUpgradeAll;
}

export type PlatformPhase = 'idle' | 'checking' | 'checked' | 'error';
export type PlatformUpgradePhase = 'idle' | 'running' | 'done' | 'error';

/** The about dialog's state of the tool's components; `floor` gives the gate's remote floor. */
export function createPlatformUpgrade(floor: () => string | null) {
  const phase = ref<PlatformPhase>('idle');
  const upgradePhase = ref<PlatformUpgradePhase>('idle');
  const checkData = ref<UpgradeCheckReport | null>(null);
  const errorCode = ref<CliFailureCode | null>(null);
  const errorDetail = ref<string | null>(null);
  const upgradeMessage = ref<string | null>(null);
  let checking: Promise<void> | null = null;
  let upgrading: Promise<void> | null = null;

  function check(): Promise<void> {
    checking ??= (async () => {
      upgradePhase.value = 'idle';
      upgradeMessage.value = null;
      phase.value = 'checking';
      errorCode.value = null;
      errorDetail.value = null;
      const result = await runUpgradeCheck(floor());
      if (result.ok) {
        checkData.value = result.data;
        phase.value = 'checked';
      } else {
        console.error('平台组件检查失败:', result.error, result.detail);
        errorCode.value = result.error;
        errorDetail.value = result.detail || null;
        phase.value = 'error';
      }
    })().finally(() => {
      checking = null;
    });
    return checking;
  }

  function upgradeAll(): Promise<void> {
    upgrading ??= (async () => {
      upgradePhase.value = 'running';
      upgradeMessage.value = null;
      const result = await runUpgradeAll();
      if (!result.ok) {
        console.error('平台组件升级未完成:', result.error, result.detail);
        upgradePhase.value = 'error';
        upgradeMessage.value = result.detail || null;
        return;
      }
      upgradePhase.value = 'done';
      upgradeMessage.value = result.output || null;
      const again = await runUpgradeCheck(floor());
      if (again.ok) checkData.value = again.data;
    })().finally(() => {
      upgrading = null;
    });
    return upgrading;
  }

  return {
    phase: readonly(phase),
    upgradePhase: readonly(upgradePhase),
    checkData: readonly(checkData),
    errorCode: readonly(errorCode),
    errorDetail: readonly(errorDetail),
    upgradeMessage: readonly(upgradeMessage),
    check,
    upgradeAll,
  };
}
