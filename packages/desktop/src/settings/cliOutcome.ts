// The page's one reading of a local tool run: the machine form, the failure
// classes of a run, and the outcome record the settings panels work with.

import { readonly, ref, computed } from 'vue';
import { commands, type CommandResult } from '@/bindings/commands';
import type { CliSpawnOutcome, DeploymentRole } from '@/bindings/records';

export type CliFailureCode =
  | 'cli-not-found'
  | 'not-onboarded'
  | 'network'
  | 'command-not-found'
  | 'output-unparseable'
  | 'timeout'
  | 'unknown';

export const cliFailureMessages: Record<CliFailureCode, string> = {
  'cli-not-found': '未找到本机 tirn 命令行工具（主控机形态才可改配置）。',
  'not-onboarded': '尚未完成初始化（未配置 TIRN_API_KEY）。',
  network: '无法连接服务，请检查网络后重试。',
  'command-not-found': '当前 tirn 命令行版本过旧（不认识该子命令），请先升级。',
  'output-unparseable': '命令输出无法解析，命令行与应用版本可能不匹配。',
  timeout: '命令执行超时（进程已被中止）。',
  unknown: '命令执行失败。',
};

export type SettingsOutcome =
  | { ok: true; stdout: string; stderr: string }
  | { ok: false; code: CliFailureCode; message: string };

const USAGE_WORDS = ['usage', 'no such command', 'unknown command', 'invalid choice', 'unrecognized'];

/** Null for a successful run. The order of the tests matters: a killed run is a time-out whatever it printed. */
export function classifyCliFailure(outcome: CliSpawnOutcome): CliFailureCode | null {
  if (outcome.timedOut) return 'timeout';
  if (outcome.exitCode === 0) return null;
  const stderr = outcome.stderr;
  if (stderr.includes('未配置 TIRN_API_KEY') || stderr.includes('onboard')) return 'not-onboarded';
  if (stderr.includes('无法连接 api-proxy')) return 'network';
  const lower = stderr.toLowerCase();
  if (USAGE_WORDS.some((w) => lower.includes(w))) return 'command-not-found';
  return 'unknown';
}

/**
 * A run killed at its time-out says so first, whatever it printed: its
 * standard error is only what it managed to write before, kept as detail.
 */
export function timedOutText(outcome: CliSpawnOutcome): string | null {
  if (!outcome.timedOut) return null;
  const partial = outcome.stderr.trim();
  return partial ? `${cliFailureMessages.timeout}\n详情：${partial}` : cliFailureMessages.timeout;
}

/** The text a failed run shows: the time-out's own words, else the tool's standard error, else the fallback. */
export function runFailureText(outcome: CliSpawnOutcome, fallback: string): string {
  return timedOutText(outcome) ?? (outcome.stderr.trim() || fallback);
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error) ?? String(error);
}

export function toSettingsOutcome(result: CommandResult<CliSpawnOutcome>): SettingsOutcome {
  if (result.status === 'error') return { ok: false, code: 'cli-not-found', message: errorText(result.error) };
  const code = classifyCliFailure(result.data);
  if (code) return { ok: false, code, message: runFailureText(result.data, cliFailureMessages[code]) };
  return { ok: true, stdout: result.data.stdout, stderr: result.data.stderr };
}

export function useCliRun() {
  const running = ref(false);
  const result = ref<SettingsOutcome | null>(null);

  async function run(call: () => Promise<CommandResult<CliSpawnOutcome>>): Promise<SettingsOutcome> {
    running.value = true;
    let outcome: SettingsOutcome;
    try {
      outcome = toSettingsOutcome(await call());
    } catch (error) {
      console.error('配置命令调用异常（IPC 层）:', error);
      outcome = { ok: false, code: 'cli-not-found', message: errorText(error) };
    }
    running.value = false;
    result.value = outcome;
    return outcome;
  }

  return { running: readonly(running), result: readonly(result), run, reset: () => (result.value = null) };
}

const form = ref<DeploymentRole | null>(null);
const cliPath = ref<string | null>(null);
const found = ref(false);
const controllerDegraded = ref(false);
const isDesktopOnly = computed(() => form.value === 'desktop');
let formQuery: Promise<void> | null = null;

function ensure(): Promise<void> {
  if (!formQuery) {
    formQuery = (async () => {
      try {
        const answer = await commands.spawnTirnCliForm();
        form.value = answer.form;
        found.value = answer.found;
        cliPath.value = answer.path;
        controllerDegraded.value = answer.form === 'controller' && !answer.found;
      } catch (error) {
        console.warn('本机形态查询失败（保守按主控机形态处理，不裁面）:', error);
        form.value = 'controller';
        cliPath.value = null;
        found.value = false;
        controllerDegraded.value = false;
      }
    })().finally(() => {
      formQuery = null;
    });
  }
  return formQuery;
}

export function useCliForm() {
  return {
    form: readonly(form),
    cliPath: readonly(cliPath),
    found: readonly(found),
    isDesktopOnly,
    controllerDegraded: readonly(controllerDegraded),
    ensure,
  };
}
