// The English versions of the business profile's fields: generating (and
// cancelling), editing, confirming and discarding candidates. Every write
// names the candidate revision the user saw.

import { computed, reactive, ref } from 'vue';
import { commands as realCommands, type CommandResult } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import { s } from '@/data/schema';
import { readToolJson } from '@/settings/outputs';
import { friendlyToolError, parseToolErrorPayload, type ToolErrorPayload } from '@/shared/toolErrors';

const maybeText = s.nullable(s.string());
const revision = s.refine(s.number(), (n) => Number.isInteger(n) && n >= 0, 'integer ≥ 0');
const maybeInt = s.nullable(s.refine(s.number(), Number.isInteger, 'integer'));
const origin = s.nullable(s.oneOf('generated', 'manual'));

export const adaptationEntrySchema = s.object(
  {
    key: s.string(),
    status: s.oneOf('identity', 'missing', 'stale', 'draft', 'ready', 'ready_with_draft'),
    source: s.string(),
    source_sha256: s.string(),
    candidate_revision: revision,
    candidate_text: maybeText,
    confirmed_text: maybeText,
    previous_confirmed_text: maybeText,
    review_text: maybeText,
    direct_text: maybeText,
    candidate_origin: origin,
    candidate_prompt_version: maybeInt,
    confirmed_origin: origin,
    confirmed_prompt_version: maybeInt,
  },
  { strict: true },
);
export const adaptationReportSchema = s.object(
  { target_language: s.oneOf('en'), entries: s.array(adaptationEntrySchema) },
  { strict: true },
);
type Infer<T> = T extends { check: (v: unknown, p: string) => infer R } ? R : never;
export type AdaptationEntry = Infer<typeof adaptationEntrySchema>;
export type AdaptationStatus = AdaptationEntry['status'];
export type AdaptationRunState = 'idle' | 'generating' | 'draft' | 'failed' | 'canceled';

export const STATUS_LABELS: Record<AdaptationStatus, string> = {
  identity: '无需翻译',
  missing: '待生成',
  stale: '源画像已变化',
  draft: '待确认',
  ready: '已确认',
  ready_with_draft: '已确认，另有新草稿',
};
const RUN_LABELS: Partial<Record<AdaptationRunState, string>> = { generating: '生成中…', failed: '生成失败', canceled: '已取消' };

export function fieldBadge(status: AdaptationStatus, run: AdaptationRunState | undefined): string {
  return (run && RUN_LABELS[run]) || STATUS_LABELS[status];
}

export function fieldName(entry: Pick<AdaptationEntry, 'key' | 'source'>): string {
  if (entry.key === 'brand_short') return '品牌名称';
  if (entry.key === 'business_description') return '主营业务描述';
  const advantage = /^advantages:(\d+)$/.exec(entry.key);
  if (advantage) return `竞争优势 ${Number(advantage[1]) + 1}`;
  if (entry.key.startsWith('product_line:')) return entry.source.trim() ? `产品线「${entry.source.trim()}」` : '未命名产品线';
  return '其他英文内容';
}

export interface CandidateSnapshot {
  source_sha256: string;
  candidate_revision: number;
  candidate: { target_text: string; origin: 'generated' | 'manual'; prompt_version: number | null } | null;
}

export function snapshotOf(entry: AdaptationEntry): CandidateSnapshot {
  const candidate =
    entry.candidate_text === null || entry.candidate_origin === null
      ? null
      : { target_text: entry.candidate_text, origin: entry.candidate_origin, prompt_version: entry.candidate_prompt_version };
  return { source_sha256: entry.source_sha256, candidate_revision: entry.candidate_revision, candidate };
}

const sameCandidate = (a: CandidateSnapshot['candidate'], b: CandidateSnapshot['candidate']) =>
  a === null || b === null
    ? a === b
    : a.target_text === b.target_text && a.origin === b.origin && a.prompt_version === b.prompt_version;

/** The restore argument: these keys in this order, compact. */
export const snapshotJson = (snap: CandidateSnapshot) =>
  JSON.stringify({ source_sha256: snap.source_sha256, candidate: snap.candidate });

const FAILED = '英文开发信版本操作失败。';

/** A whole standard error that is one JSON object with the two code texts; anything else is plain text. */
function payloadOf(text: string): ToolErrorPayload | null {
  const payload = parseToolErrorPayload(text);
  return payload ? { ...payload, message: payload.message ?? FAILED } : null;
}

const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function createAdaptationCard(commands: typeof realCommands = realCommands) {
  const entries = ref<AdaptationEntry[]>([]);
  const cardError = ref('');
  const problem = ref<ToolErrorPayload | null>(null);
  const busy = ref(false);
  const edited = reactive<Record<string, string>>({});
  const dirty = new Set<string>();
  const runState = reactive<Record<string, AdaptationRunState>>({});
  const fieldError = reactive<Record<string, string>>({});
  const operationOf = new Map<string, string>();
  // Read afresh after every await: a cancel may have changed it meanwhile.
  const stateOf = (key: string): AdaptationRunState | undefined => runState[key];

  const shown = computed(() => entries.value.filter((e) => e.status !== 'identity'));
  const pendingCount = computed(() => shown.value.filter((e) => e.status !== 'ready').length);
  const confirmedCount = computed(() => entries.value.filter((e) => e.status === 'ready').length);

  function failureText(result: CommandResult<CliSpawnOutcome>): string {
    const text = result.status === 'error' ? String(result.error) : result.data.stderr;
    const payload = payloadOf(text);
    problem.value = payload;
    return friendlyToolError(payload ? payload.message : text, FAILED);
  }
  const ok = (r: CommandResult<CliSpawnOutcome>): r is { status: 'ok'; data: CliSpawnOutcome } =>
    r.status === 'ok' && r.data.exitCode === 0 && !r.data.timedOut;

  async function readReport(): Promise<AdaptationEntry[] | null> {
    const result = await commands.spawnTirnMailProfileAdaptationShow();
    return ok(result) ? (readToolJson(result.data.stdout, adaptationReportSchema)?.entries ?? null) : null;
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
    if (!ok(result)) {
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
    cardError.value = '';
    problem.value = null;
  }

  function edit(key: string, text: string) {
    edited[key] = text;
    dirty.add(key);
  }

  async function restore(snapshots: Map<string, CandidateSnapshot>) {
    let current: AdaptationEntry[] | null;
    try {
      current = await readReport();
    } catch {
      return;
    }
    if (!current) return;
    for (const [key, snap] of snapshots) {
      const entry = current.find((e) => e.key === key);
      if (!entry || sameCandidate(snapshotOf(entry).candidate, snap.candidate)) continue;
      const expected = snap.candidate_revision + 1;
      if (entry.candidate_revision !== expected || entry.candidate_origin !== 'generated') continue;
      try {
        await commands.spawnTirnMailProfileAdaptationRestore(key, snapshotJson(snap), expected);
      } catch {
        // The load that follows shows what is there.
      }
    }
  }

  async function generateOne(key: string) {
    if (runState[key] === 'generating') return;
    const entry = entries.value.find((e) => e.key === key);
    if (!entry) return;
    cardError.value = '';
    problem.value = null;
    const snapshots = new Map([[key, snapshotOf(entry)]]);
    const id = crypto.randomUUID();
    operationOf.set(key, id);
    runState[key] = 'generating';
    fieldError[key] = '';
    try {
      const result = await commands.spawnTirnMailProfileAdaptationGenerate(id, false, [key]);
      if (stateOf(key) !== 'canceled') {
        if (ok(result)) {
          runState[key] = 'draft';
          await load(key);
        } else {
          const text = failureText(result);
          cardError.value = text;
          fieldError[key] = text;
          runState[key] = 'failed';
        }
      }
    } catch (error) {
      if (stateOf(key) !== 'canceled') {
        const text = friendlyToolError(errorMessage(error), '英文开发信版本生成失败。');
        problem.value = null;
        cardError.value = text;
        fieldError[key] = text;
        runState[key] = 'failed';
      }
    } finally {
      operationOf.delete(key);
      if (stateOf(key) === 'canceled') {
        await restore(snapshots);
        await load(key);
      }
    }
  }

  async function generateAll() {
    const keys = entries.value.filter((e) => e.status !== 'identity' && runState[e.key] !== 'generating').map((e) => e.key);
    if (!keys.length) return;
    cardError.value = '';
    problem.value = null;
    const snapshots = new Map(keys.map((k) => [k, snapshotOf(entries.value.find((e) => e.key === k)!)]));
    const id = crypto.randomUUID();
    for (const k of keys) {
      operationOf.set(k, id);
      runState[k] = 'generating';
      fieldError[k] = '';
    }
    const live = () => keys.filter((k) => runState[k] !== 'canceled');
    try {
      const result = await commands.spawnTirnMailProfileAdaptationGenerate(id, true, []);
      const succeeded = ok(result);
      for (const k of live()) runState[k] = succeeded ? 'draft' : 'failed';
      if (live().length) {
        if (succeeded) {
          for (const k of live()) dirty.delete(k);
          await load();
        } else cardError.value = failureText(result);
      }
    } catch (error) {
      const text = friendlyToolError(errorMessage(error), '英文开发信版本生成失败。');
      for (const k of live()) {
        runState[k] = 'failed';
        fieldError[k] = text;
      }
      problem.value = null;
      cardError.value = text;
    } finally {
      for (const k of keys) operationOf.delete(k);
      const canceled = keys.filter((k) => runState[k] === 'canceled');
      if (canceled.length) {
        await restore(snapshots);
        for (const k of canceled) dirty.delete(k);
        await load();
      }
    }
  }

  async function cancel(key: string) {
    const id = operationOf.get(key);
    if (!id) return;
    // A failed cancel call counts as "too late": the run goes on as usual.
    const stopped = await commands.spawnTirnMailProfileAdaptationCancel(id).catch(() => false);
    if (!stopped) return;
    for (const [k, op] of operationOf) if (op === id) runState[k] = 'canceled';
  }

  async function write(key: string, call: () => Promise<CommandResult<CliSpawnOutcome> | string>) {
    if (busy.value) return;
    busy.value = true;
    try {
      const result = await call();
      if (typeof result === 'string') {
        cardError.value = result;
        return;
      }
      if (!ok(result)) {
        cardError.value = failureText(result);
        return;
      }
      runState[key] = 'idle';
      fieldError[key] = '';
      await load(key);
    } catch (error) {
      cardError.value = friendlyToolError(errorMessage(error), FAILED);
    } finally {
      busy.value = false;
    }
  }

  const entryOf = (key: string) => entries.value.find((e) => e.key === key);

  function saveCandidate(key: string) {
    const entry = entryOf(key);
    if (!entry) return Promise.resolve();
    return write(key, () => commands.spawnTirnMailProfileAdaptationSet(key, edited[key] ?? '', entry.candidate_revision));
  }

  function confirm(key: string) {
    const entry = entryOf(key);
    if (!entry) return Promise.resolve();
    return write(key, async () => {
      let expected = entry.candidate_revision;
      const text = edited[key] ?? '';
      if (text !== entry.candidate_text) {
        const set = await commands.spawnTirnMailProfileAdaptationSet(key, text, entry.candidate_revision);
        if (!ok(set)) return set;
        const updated = readToolJson(set.data.stdout, adaptationEntrySchema);
        if (!updated) return '英文候选版本格式与桌面端不一致。';
        expected = updated.candidate_revision;
      }
      return commands.spawnTirnMailProfileAdaptationConfirm(key, expected);
    });
  }

  function discard(key: string) {
    const entry = entryOf(key);
    if (!entry) return Promise.resolve();
    return write(key, () => commands.spawnTirnMailProfileAdaptationDiscard(key, entry.candidate_revision));
  }

  function editable(entry: AdaptationEntry): boolean {
    if (runState[entry.key] === 'generating' || entry.status === 'identity') return false;
    return entry.status !== 'ready' || runState[entry.key] === 'failed';
  }

  return {
    entries,
    shown,
    pendingCount,
    confirmedCount,
    cardError,
    problem,
    busy,
    edited,
    runState,
    fieldError,
    anyGenerating: computed(() => Object.values(runState).includes('generating')),
    load,
    edit,
    generateOne,
    generateAll,
    cancel,
    saveCandidate,
    confirm,
    discard,
    editable,
  };
}

export type AdaptationCard = ReturnType<typeof createAdaptationCard>;
