// The card's record and its reading: the report's entries, what the user
// typed (and in which fields), each field's run and failure, the card's
// error. A reload keeps what the user typed in every field but the one just
// written.

import { reactive, ref } from 'vue';
import type { commands as realCommands, CommandResult } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import { readToolJson } from '@/settings/outputs';
import { friendlyToolError, type ToolErrorPayload } from '@/shared/toolErrors';
import { adaptationReportSchema, type AdaptationEntry } from './report';
import { errorMessage, runFailure, type AdaptationRunState } from './texts';

/** The run finished as it should: a zero exit within its time. */
export const succeeded = (r: CommandResult<CliSpawnOutcome>): r is { status: 'ok'; data: CliSpawnOutcome } =>
  r.status === 'ok' && r.data.exitCode === 0 && !r.data.timedOut;

export function createCardState(commands: typeof realCommands) {
  const entries = ref<AdaptationEntry[]>([]);
  const cardError = ref('');
  const problem = ref<ToolErrorPayload | null>(null);
  const busy = ref(false);
  const edited = reactive<Record<string, string>>({});
  const dirty = new Set<string>();
  const runState = reactive<Record<string, AdaptationRunState>>({});
  const fieldError = reactive<Record<string, string>>({});
  /** The operation id of each field's running generation, for its cancel. */
  const operationOf = new Map<string, string>();

  const entryOf = (key: string) => entries.value.find((e) => e.key === key);

  /** The failure's text; the tool's error record, if any, becomes the card's problem. */
  function failureText(result: CommandResult<CliSpawnOutcome>): string {
    const { text, payload } = runFailure(result);
    problem.value = payload;
    return text;
  }

  function clearError() {
    cardError.value = '';
    problem.value = null;
  }

  async function readReport(): Promise<AdaptationEntry[] | null> {
    const result = await commands.spawnTirnMailProfileAdaptationShow();
    return succeeded(result) ? (readToolJson(result.data.stdout, adaptationReportSchema)?.entries ?? null) : null;
  }

  /** `changed`: the field just written or generated; other fields keep what the user typed. */
  async function load(changed?: string) {
    if (changed) dirty.delete(changed);
    let result: CommandResult<CliSpawnOutcome>;
    try {
      result = await commands.spawnTirnMailProfileAdaptationShow();
    } catch (error) {
      cardError.value = friendlyToolError(errorMessage(error), '英文开发信版本读取失败。');
      problem.value = null;
      return;
    }
    if (!succeeded(result)) {
      cardError.value = failureText(result);
      return;
    }
    const report = readToolJson(result.data.stdout, adaptationReportSchema);
    if (!report) {
      cardError.value = '英文开发信版本格式与桌面端不一致。';
      return;
    }
    entries.value = report.entries;
    for (const e of report.entries) {
      if (!dirty.has(e.key)) edited[e.key] = e.candidate_text ?? e.confirmed_text ?? '';
    }
    clearError();
  }

  function edit(key: string, text: string) {
    edited[key] = text;
    dirty.add(key);
  }

  return {
    entries,
    cardError,
    problem,
    busy,
    edited,
    dirty,
    runState,
    fieldError,
    operationOf,
    entryOf,
    failureText,
    clearError,
    readReport,
    load,
    edit,
  };
}

export type CardState = ReturnType<typeof createCardState>;
