// Writing a field's candidate: saving the edited text, confirming it (the
// edit saved first) and discarding it. One write at a time, each naming the
// candidate revision the user saw.

import type { commands as realCommands, CommandResult } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import { readToolJson } from '@/settings/outputs';
import { friendlyToolError } from '@/shared/toolErrors';
import { succeeded, type CardState } from './cardState';
import { adaptationEntrySchema } from './report';
import { errorMessage, FAILED } from './texts';

export function createCandidateWrites(commands: typeof realCommands, card: CardState) {
  const { busy, cardError, edited, runState, fieldError } = card;

  /** `call` answers a run, or a text when it failed before one. */
  async function write(key: string, call: () => Promise<CommandResult<CliSpawnOutcome> | string>) {
    if (busy.value) return;
    busy.value = true;
    try {
      const result = await call();
      if (typeof result === 'string') {
        cardError.value = result;
        return;
      }
      if (!succeeded(result)) {
        cardError.value = card.failureText(result);
        return;
      }
      runState[key] = 'idle';
      fieldError[key] = '';
      await card.load(key);
    } catch (error) {
      cardError.value = friendlyToolError(errorMessage(error), FAILED);
    } finally {
      busy.value = false;
    }
  }

  function saveCandidate(key: string) {
    const entry = card.entryOf(key);
    if (!entry) return Promise.resolve();
    return write(key, () => commands.spawnTirnMailProfileAdaptationSet(key, edited[key] ?? '', entry.candidate_revision));
  }

  function confirm(key: string) {
    const entry = card.entryOf(key);
    if (!entry) return Promise.resolve();
    return write(key, async () => {
      let expected = entry.candidate_revision;
      const text = edited[key] ?? '';
      if (text !== entry.candidate_text) {
        const set = await commands.spawnTirnMailProfileAdaptationSet(key, text, entry.candidate_revision);
        if (!succeeded(set)) return set;
        const updated = readToolJson(set.data.stdout, adaptationEntrySchema);
        if (!updated) return '英文候选版本格式与桌面端不一致。';
        expected = updated.candidate_revision;
      }
      return commands.spawnTirnMailProfileAdaptationConfirm(key, expected);
    });
  }

  function discard(key: string) {
    const entry = card.entryOf(key);
    if (!entry) return Promise.resolve();
    return write(key, () => commands.spawnTirnMailProfileAdaptationDiscard(key, entry.candidate_revision));
  }

  return { saveCandidate, confirm, discard };
}
