// The settings record is written only through `updateConfig`, a queued
// read-merge-write, so concurrent patches never overwrite one another.

import { createSerialQueue } from '@/shared/serialQueue';
import { commands, type CommandResult } from './commands';
import type { TirnConfig } from './records';

export type ConfigPatch = Partial<TirnConfig>;

const configQueue = createSerialQueue();

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error) ?? String(error);
}

/** A patch member that is undefined removes that key from the saved record. */
export function mergeConfig(base: TirnConfig, patch: ConfigPatch): TirnConfig {
  const merged: Record<string, unknown> = { ...base };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete merged[key];
    else merged[key] = value;
  }
  return merged as unknown as TirnConfig;
}

export function updateConfig(
  patch: ConfigPatch | ((current: TirnConfig) => ConfigPatch),
): Promise<CommandResult<null>> {
  return configQueue(async () => {
    let read: CommandResult<TirnConfig>;
    try {
      read = await commands.loadConfig();
    } catch (error) {
      read = { status: 'error', error: errorText(error) };
    }
    if (read.status === 'error') {
      return { status: 'error', error: `updateConfig 读配置失败，未写入：${errorText(read.error)}` };
    }
    try {
      const next = mergeConfig(read.data, typeof patch === 'function' ? patch(read.data) : patch);
      return await commands.saveConfig(next);
    } catch (error) {
      return { status: 'error', error: errorText(error) };
    }
  });
}
