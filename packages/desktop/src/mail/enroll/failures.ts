// How the enrolment flow reads a failed request: the service's problem
// record, whether an enrolment may still have gone through, and why a save
// of the drafts failed.

import { DataViewError, neverSent, type DataProblem } from '@/data/dataService';
import type { PreviewStatus } from '../requests';

export const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export const problemOf = (error: unknown): DataProblem | null => {
  const problem = (error as { problem?: unknown } | null)?.problem;
  return typeof problem === 'object' && problem !== null ? (problem as DataProblem) : null;
};

export const kindOf = (error: unknown) => (error as { kind?: unknown } | null)?.kind;

/** The problem record of a preview that failed to render, when it names one. */
export function statusProblem(status: PreviewStatus): DataProblem | null {
  if (!status.error_code || !status.error_source) return null;
  const problem: DataProblem = { error_code: status.error_code, error_source: status.error_source };
  if (status.field_key) problem.field_key = status.field_key;
  if (status.lead_id) problem.lead_id = status.lead_id;
  if (status.step !== undefined) problem.step = status.step;
  return problem;
}

const ENROLLED_CODES = new Set(['preview_already_enrolled', 'already_enrolled']);

export const alreadyEnrolled = (error: unknown) => ENROLLED_CODES.has(problemOf(error)?.error_code ?? '');

/**
 * Whether a failed enrolment may still have been carried out: no answer came
 * (a time-out, a cut connection), or one came that could not be read. A
 * refusal that names its cause, a refused login, a missing preview and a
 * connection that never opened sent nothing.
 */
export function enrolMayHaveApplied(error: unknown): boolean {
  if (!(error instanceof DataViewError)) return true;
  if (error.problem) return false;
  if (error.kind === 'auth' || error.kind === 'not-found') return false;
  return !neverSent(error);
}

/** Why the last save of the drafts failed, so the hint can name what fixes it. */
export type DraftFailure = 'stale' | 'expired' | 'language' | 'other';

export function draftFailureOf(error: unknown): DraftFailure {
  const message = messageOf(error);
  const code = problemOf(error)?.error_code ?? '';
  if (kindOf(error) === 'not-found' || message.includes('[not-found]') || /(^|\D)404(\D|$)/.test(message)) return 'expired';
  if (/expired|not_found/i.test(code) || /\bexpired\b/i.test(message)) return 'expired';
  if (/language/i.test(code)) return 'language';
  // An outdated English version ("英文版本已过期") is mended the same way: a new rendering.
  if (/stale|outdated/i.test(code) || /\bstale\b|已过期|已变化/i.test(message)) return 'stale';
  return 'other';
}

/** Whether a failure says the preview itself is out of date, so generating it again mends it. */
export function outdatedPreview(error: unknown): 'stale' | 'expired' | null {
  const failure = draftFailureOf(error);
  return failure === 'stale' || failure === 'expired' ? failure : null;
}

/**
 * Whether the service's problem names this message: its lead (or company)
 * and, when it gives one, its step.
 */
export function problemFlags(problem: DataProblem | null, m: { lead_id: string; company_id: string; step: number }): boolean {
  if (!problem) return false;
  const lead = problem.lead_id === m.lead_id || (m.company_id !== '' && problem.lead_id === m.company_id);
  return lead && (problem.step === undefined || problem.step === m.step);
}
