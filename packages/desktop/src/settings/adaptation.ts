// The English versions of the business profile's fields: generating (and
// cancelling), editing, confirming and discarding candidates. Every write
// names the candidate revision the user saw. The pieces live in
// `adaptationCard/`; this card only joins them.

import { computed } from 'vue';
import { commands as realCommands } from '@/bindings/commands';
import { createCardState } from './adaptationCard/cardState';
import { createGeneration } from './adaptationCard/generation';
import type { AdaptationEntry } from './adaptationCard/report';
import { createCandidateWrites } from './adaptationCard/writes';

export {
  adaptationEntrySchema,
  adaptationReportSchema,
  snapshotJson,
  snapshotOf,
  type AdaptationEntry,
  type AdaptationStatus,
  type CandidateSnapshot,
} from './adaptationCard/report';
export { fieldBadge, fieldName, STATUS_LABELS, type AdaptationRunState } from './adaptationCard/texts';

export function createAdaptationCard(commands: typeof realCommands = realCommands) {
  const card = createCardState(commands);
  const { entries, runState } = card;

  const shown = computed(() => entries.value.filter((e) => e.status !== 'identity'));

  function editable(entry: AdaptationEntry): boolean {
    if (runState[entry.key] === 'generating' || entry.status === 'identity') return false;
    return entry.status !== 'ready' || runState[entry.key] === 'failed';
  }

  return {
    entries,
    shown,
    pendingCount: computed(() => shown.value.filter((e) => e.status !== 'ready').length),
    confirmedCount: computed(() => entries.value.filter((e) => e.status === 'ready').length),
    cardError: card.cardError,
    problem: card.problem,
    busy: card.busy,
    edited: card.edited,
    runState,
    fieldError: card.fieldError,
    anyGenerating: computed(() => Object.values(runState).includes('generating')),
    load: card.load,
    edit: card.edit,
    ...createGeneration(commands, card),
    ...createCandidateWrites(commands, card),
    editable,
  };
}

export type AdaptationCard = ReturnType<typeof createAdaptationCard>;
