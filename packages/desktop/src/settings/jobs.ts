// Reading the tool's skills and scheduled-job lists, and the words for their states.

import type { CommandResult } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import type { Schema } from '@/data/schema';
import { timedOutText } from '@/settings/cliOutcome';
import { readToolJson, type CronJobEntry } from '@/settings/outputs';
import { sanitizeToolError } from '@/shared/toolErrors';

export type ListRead<T> = { ok: true; value: T } | { ok: false; error: string };

const MISMATCH = '清单数据与桌面端预期结构不一致（版本可能不匹配）。';

/** Plain Chinese first; the tool's own words, without paths and command hints, after it. */
function failureText(sentence: string, stderr: string): string {
  const detail = sanitizeToolError(stderr, '');
  return detail ? `${sentence}（详情：${detail}）` : sentence;
}

/** The shared steps of both list reads; each names its own texts. */
export async function readToolList<T>(
  call: () => Promise<CommandResult<CliSpawnOutcome>>,
  shape: Schema<T>,
  texts: { failed: string; parse: string; schema: string; exception: string },
): Promise<ListRead<T>> {
  try {
    const result = await call();
    if (result.status === 'error') return { ok: false, error: String(result.error) };
    if (result.data.exitCode !== 0 || result.data.timedOut) return { ok: false, error: timedOutText(result.data) ?? failureText(texts.failed, result.data.stderr) };
    const value = readToolJson(result.data.stdout, shape, { parse: texts.parse, schema: texts.schema });
    return value === null ? { ok: false, error: MISMATCH } : { ok: true, value };
  } catch (error) {
    console.warn(texts.exception, error);
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}

export const SKILLS_TEXTS = {
  failed: '读取 skills 清单失败。',
  parse: 'skills 清单 JSON 解析失败:',
  schema: 'skills 清单 schema 校验失败（CLI 输出与桌面端对镜失配）:',
  exception: 'skills 清单读取异常:',
};
export const CRON_TEXTS = {
  failed: '读取定时任务清单失败。',
  parse: 'cron 清单 JSON 解析失败:',
  schema: 'cron 清单 schema 校验失败（CLI 输出与桌面端对镜失配）:',
  exception: '定时任务清单读取异常:',
};

export function skillStateText(skill: { enabled: boolean; synced: boolean }): string {
  if (skill.enabled) return skill.synced ? '已启用' : '已启用（profile 侧未就位——下次同步会补齐）';
  return skill.synced ? '已停用（profile 侧仍有副本）' : '已停用';
}

const CRON_STATUS: Record<string, string> = { active: '执行中', paused: '已暂停', completed: '已完成', disabled: '已禁用' };

export function cronSummary(job: CronJobEntry): string {
  const schedule = job.schedule.trim() ? job.schedule : '（未设置）';
  const deliver = job.deliver.trim();
  const delivery = !deliver ? '（未设置）' : deliver.includes(',') ? `${deliver}（多目标）` : deliver;
  const status = job.status.trim();
  const statusText = !status ? '（未知）' : Object.hasOwn(CRON_STATUS, status) ? CRON_STATUS[status] : status;
  return `${schedule} · 投递 ${delivery} · ${statusText}`;
}

export type CronToggle = 'keep' | 'enabled' | 'disabled';

export interface CronChange {
  job: string;
  schedule: string | null;
  deliver: string | null;
  enabled: boolean | null;
}

/** Null when the form changes nothing. */
export function cronChange(name: string, schedule: string, deliver: string, toggle: CronToggle): CronChange | null {
  const s = schedule.trim();
  const d = deliver.trim();
  if (!s && !d && toggle === 'keep') return null;
  return { job: name.trim(), schedule: s || null, deliver: d || null, enabled: toggle === 'keep' ? null : toggle === 'enabled' };
}
