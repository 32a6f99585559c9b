// The enrolment flow's one reactive record, the requests it makes, and the
// reads of the shown preview that its pieces share.

import { reactive } from 'vue';
import type { DataProblem } from '@/data/dataService';
import type { SequencePlanSummary } from '@/data/sequencePlan';
import type {
  EnrollResult,
  PreviewEditsResult,
  PreviewMessage,
  PreviewOverride,
  PreviewRequest,
  PreviewStatus,
  ProductLinePlan,
  ProductLineRef,
  SequenceDetail,
  TaskProductLineReceipt,
} from '../requests';
import type { DraftFailure } from './failures';

export type EnrollPhase = 'config' | 'previewing' | 'failed' | 'ready' | 'enrolling' | 'done';

/**
 * After an enrolment failed without a clear refusal: "checking" while the
 * service is asked, "not-enrolled" when it said nothing was enrolled,
 * "unknown" when it could not tell (sending stays blocked until a new check).
 */
export type EnrollCheck = 'none' | 'checking' | 'not-enrolled' | 'unknown';

export interface EnrollRequests {
  startPreview: (request: PreviewRequest) => Promise<{ preview_token: string }>;
  pollPreview: (token: string) => Promise<PreviewStatus>;
  savePreviewEdits: (token: string, overrides: PreviewOverride[], revision: number) => Promise<PreviewEditsResult>;
  enroll: (token: string, revision: number) => Promise<EnrollResult>;
  saveTaskProductLines: (taskIds: string[], productLineId: string) => Promise<TaskProductLineReceipt>;
  /** Reads the members of a sequence: how an enrolment whose answer was lost is checked when the preview cannot tell. */
  getMailSequence?: (sequenceId: string) => Promise<SequenceDetail>;
}

export interface Draft {
  lead_id: string;
  step: number;
  subject: string;
  body: string;
  dirty: boolean;
  saved: boolean;
}

export type Outcome = { ok: true } | { ok: false; error: string };

export const messageKey = (leadId: string, step: number) => `${leadId}:${step}`;

export function createEnrollState(leadIds: readonly string[]) {
  return reactive({
    phase: 'config' as EnrollPhase,
    step: 1 as 1 | 2 | 3,
    leadIds: [...leadIds] as readonly string[],
    sequenceId: null as string | null,
    sequenceCopy: null as SequencePlanSummary | null,
    allowRecontact: false,
    allowRoleAddress: false,
    productLines: [] as ProductLineRef[],
    plan: null as ProductLinePlan | null,
    sessionOverrides: {} as Record<string, string>,
    productError: null as string | null,
    productLoading: true,
    previewToken: null as string | null,
    result: null as PreviewStatus | null,
    pollError: null as string | null,
    pollNotice: null as string | null,
    errorProblem: null as DataProblem | null,
    elapsedSeconds: 0,
    enrollResult: null as EnrollResult | null,
    enrollError: null as string | null,
    enrollCheck: 'none' as EnrollCheck,
    /** Members of the sequence among this preview's leads, when a check counted them. */
    enrolledMembers: null as number | null,
    drafts: {} as Record<string, Draft>,
    draftCount: 0,
    draftNotice: null as string | null,
    draftError: null as string | null,
    draftFailure: null as DraftFailure | null,
    reviewed: {} as Record<string, true>,
    reviewedCount: 0,
    unreviewedCount: 0,
  });
}

export type EnrollState = ReturnType<typeof createEnrollState>;

export const shownMessage = (state: EnrollState, leadId: string, step: number): PreviewMessage | undefined =>
  state.result?.messages.find((m) => m.lead_id === leadId && m.step === step);

export const shownKeys = (state: EnrollState) =>
  new Set((state.result?.messages ?? []).map((m) => messageKey(m.lead_id, m.step)));
