// Generating English versions, one field or all, and cancelling a run. A
// cancelled run puts back every candidate it replaced, when no one else
// wrote the field meanwhile.

import type { commands as realCommands } from '@/bindings/commands';
import { friendlyToolError } from '@/shared/toolErrors';
import { succeeded, type CardState } from './cardState';
import { sameCandidate, snapshotJson, snapshotOf, type AdaptationEntry, type CandidateSnapshot } from './report';
import { errorMessage, GENERATE_FAILED, type AdaptationRunState } from './texts';

export function createGeneration(commands: typeof realCommands, card: CardState) {
  const { entries, cardError, problem, runState, fieldError, operationOf, dirty } = card;
  // Read afresh after every await: a cancel may have changed it meanwhile.
  const stateOf = (key: string): AdaptationRunState | undefined => runState[key];

  /** Puts back the candidates a cancelled run replaced: only those it wrote itself, one revision on. */
  async function restore(snapshots: Map<string, CandidateSnapshot>) {
    let current: AdaptationEntry[] | null;
    try {
      current = await card.readReport();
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

  function begin(keys: string[]): string {
    card.clearError();
    const id = crypto.randomUUID();
    for (const k of keys) {
      operationOf.set(k, id);
      runState[k] = 'generating';
      fieldError[k] = '';
    }
    return id;
  }

  function failField(key: string, text: string) {
    cardError.value = text;
    fieldError[key] = text;
    runState[key] = 'failed';
  }

  async function generateOne(key: string) {
    if (runState[key] === 'generating') return;
    const entry = card.entryOf(key);
    if (!entry) return;
    const snapshots = new Map([[key, snapshotOf(entry)]]);
    const id = begin([key]);
    try {
      const result = await commands.spawnTirnMailProfileAdaptationGenerate(id, false, [key]);
      if (stateOf(key) !== 'canceled') {
        if (succeeded(result)) {
          runState[key] = 'draft';
          await card.load(key);
        } else {
          failField(key, card.failureText(result));
        }
      }
    } catch (error) {
      if (stateOf(key) !== 'canceled') {
        problem.value = null;
        failField(key, friendlyToolError(errorMessage(error), GENERATE_FAILED));
      }
    } finally {
      operationOf.delete(key);
      if (stateOf(key) === 'canceled') {
        await restore(snapshots);
        await card.load(key);
      }
    }
  }

  async function generateAll() {
    const keys = entries.value.filter((e) => e.status !== 'identity' && runState[e.key] !== 'generating').map((e) => e.key);
    if (!keys.length) return;
    const snapshots = new Map(keys.map((k) => [k, snapshotOf(card.entryOf(k)!)]));
    const id = begin(keys);
    const live = () => keys.filter((k) => runState[k] !== 'canceled');
    try {
      const result = await commands.spawnTirnMailProfileAdaptationGenerate(id, true, []);
      const ok = succeeded(result);
      for (const k of live()) runState[k] = ok ? 'draft' : 'failed';
      if (live().length) {
        if (ok) {
          for (const k of live()) dirty.delete(k);
          await card.load();
        } else cardError.value = card.failureText(result);
      }
    } catch (error) {
      const text = friendlyToolError(errorMessage(error), GENERATE_FAILED);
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
        await card.load();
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

  return { generateOne, generateAll, cancel };
}
