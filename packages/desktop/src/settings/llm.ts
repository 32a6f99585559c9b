// The model settings as the tool reports them, in the words the panel shows.

import { shallowRef } from 'vue';
import type { SettingsOutcome } from '@/settings/cliOutcome';
import type { LlmSetReceipt, LlmStatusReport } from '@/settings/outputs';
import { stripCliHints } from '@/shared/toolErrors';

const PROVIDER_LABELS: Record<string, string> = {
  minimax: 'MiniMax',
  xiaomi: '小米 MiMo',
  deepseek: 'DeepSeek',
  glm: '智谱 GLM',
  kimi: 'Kimi',
};
const PLAN_LABELS: Record<string, string> = { payg: '按量付费', token: 'Token 套餐', coding: 'Coding 会员' };

export const providerLabel = (value: string) => (Object.hasOwn(PROVIDER_LABELS, value) ? PROVIDER_LABELS[value]! : value);
export const planLabel = (value: string) => (Object.hasOwn(PLAN_LABELS, value) ? PLAN_LABELS[value]! : value);

function triple(provider: string | null, plan: string | null, model: string | null): string {
  return [provider === null ? '—' : providerLabel(provider), plan === null ? '—' : planLabel(plan), model ?? '—'].join(' / ');
}

export function llmStatusLines(report: LlmStatusReport) {
  const { local, platform } = report;
  const detail = platform.detail?.trim() ?? '';
  let platformLine: string;
  switch (platform.state) {
    case 'configured':
      platformLine = `已配置 · ${triple(platform.provider, platform.plan, platform.model)}`;
      break;
    case 'unreachable':
      platformLine = detail ? `状态未知（${detail}）` : '状态未知（平台不可达）';
      break;
    case 'missing':
      platformLine = '未配置（平台无记录）';
      break;
    case 'no_api_key':
      platformLine = detail ? `无法探测（${detail}）` : '无法探测（未配置账号密钥）';
      break;
  }
  return {
    local: local.configured ? triple(local.provider, local.plan, local.model) : '未配置（本机 .env 无 LLM_API_KEY）',
    platform: platformLine,
    sync: report.in_sync === true ? '已同步' : report.in_sync === false ? '未同步' : '未知（平台不可达或两侧未配置）',
    canSync: local.configured && report.in_sync === false,
  };
}

export interface LlmForm {
  provider: string;
  plan: string;
  model: string;
  key: string;
}

export function missingLlmFields(form: LlmForm): string[] {
  const names: [keyof LlmForm, string][] = [
    ['provider', '服务商'],
    ['plan', '计费模式'],
    ['model', '模型'],
    ['key', '密钥'],
  ];
  return names.filter(([k]) => form[k].trim() === '').map(([, label]) => label);
}

export type Severity = 'ok' | 'warning' | 'error';

/** What the outcome view shows after a change of the model. */
export function llmSetView(outcome: SettingsOutcome, receipt: LlmSetReceipt | null): { severity: Severity; body: string } {
  if (!outcome.ok) return { severity: 'error', body: outcome.message };
  if (!receipt) return { severity: 'error', body: outcome.stderr.trim() || '命令已退出，但回执无法解析。' };
  const what = `${providerLabel(receipt.provider)} / ${planLabel(receipt.plan)} / ${receipt.model}`;
  if (receipt.status === 'done') return { severity: 'ok', body: `模型已更新：${what}（客户机与云端均已同步）` };
  const lines = [`客户机配置已写入（${what}）。`];
  const extra = stripCliHints(outcome.stderr);
  if (extra) lines.push(extra);
  lines.push('云端上传失败（本机已保存）。请在上方『当前状态』点『同步到平台』重试。');
  return { severity: 'warning', body: lines.join('\n') };
}

/** Why an entry address cannot be used, or null (a blank one leaves the choice to the tool). */
export function entryUrlProblem(value: string): string | null {
  const text = value.trim();
  if (!text) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return '入口地址格式不正确：请填写以 http:// 或 https:// 开头的完整地址，或留空。';
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) {
    return '入口地址格式不正确：请填写以 http:// 或 https:// 开头的完整地址，或留空。';
  }
  return null;
}

export interface LlmSaveResult {
  outcome: SettingsOutcome;
  receipt: LlmSetReceipt | null;
}

// A change that finished after the user left the panel: it waits here and is shown, once, when
// the panel opens again, so the user learns whether the key was saved.
const unseen = shallowRef<LlmSaveResult | null>(null);
export const unseenLlmSave = {
  keep: (result: LlmSaveResult) => (unseen.value = result),
  take(): LlmSaveResult | null {
    const result = unseen.value;
    unseen.value = null;
    return result;
  },
};
