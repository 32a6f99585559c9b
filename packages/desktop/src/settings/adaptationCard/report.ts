// The tool's report of the profile's English versions, read strictly, and
// the snapshot of a candidate that a cancelled run is put back to.

import { s } from '@/data/schema';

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

export const sameCandidate = (a: CandidateSnapshot['candidate'], b: CandidateSnapshot['candidate']) =>
  a === null || b === null
    ? a === b
    : a.target_text === b.target_text && a.origin === b.origin && a.prompt_version === b.prompt_version;

/** The restore argument: these keys in this order, compact. */
export const snapshotJson = (snap: CandidateSnapshot) =>
  JSON.stringify({ source_sha256: snap.source_sha256, candidate: snap.candidate });
