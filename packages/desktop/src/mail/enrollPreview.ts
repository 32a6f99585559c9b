// The state machine of the enrolment flow: choices, the preview that the
// data service renders (polled, possibly for minutes), the user's edits
// kept across regenerations, review marks, saving the edits and enrolling.
// Enrolling sends real mail, so nothing here is sent again on its own and
// a second confirm is refused while one runs. The pieces live in `enroll/`;
// this store only joins them.

import { getCurrentScope, onScopeDispose, reactive, readonly, toRefs } from 'vue';
import { createEnrollChoices } from './enroll/choices';
import { createDrafts } from './enroll/drafts';
import { createEnrolment } from './enroll/enrolment';
import { createPreviewRun } from './enroll/previewRun';
import { createReviewMarks } from './enroll/reviewMarks';
import { createEnrollState, type EnrollRequests } from './enroll/state';

export type { StartRefusal } from './enroll/choices';
export { draftFailureOf, enrolMayHaveApplied, type DraftFailure } from './enroll/failures';
export { POLL_INTERVAL_MS, SLOW_AFTER_MS, SLOW_POLL_INTERVAL_MS } from './enroll/previewPolling';
export { messageKey, type Draft, type EnrollCheck, type EnrollPhase, type EnrollRequests, type Outcome } from './enroll/state';

export function useEnrollPreview(leadIds: readonly string[], requests: EnrollRequests) {
  const state = createEnrollState(leadIds);
  const marks = createReviewMarks(state);
  const drafts = createDrafts(state, requests, marks);
  const run = createPreviewRun(state, requests, drafts, marks);
  const enrolment = createEnrolment(state, requests, drafts, marks);
  if (getCurrentScope()) onScopeDispose(run.dispose);

  const operations = {
    ...createEnrollChoices(state, requests),
    start: run.start,
    editMessage: drafts.edit,
    restoreMessage: drafts.restore,
    copyMessage: drafts.copy,
    markReviewed: marks.mark,
    markGroupReviewed: (leadId: string) => marks.markWhere((m) => m.lead_id === leadId),
    markAllReviewed: () => marks.markWhere(() => true),
    saveDrafts: drafts.save,
    confirm: enrolment.confirm,
    recheckEnrolment: enrolment.recheck,
    backToConfig: run.backToConfig,
    toConfirm: run.toConfirm,
    backToCheck: run.backToCheck,
    dispose: run.dispose,
  };

  return reactive({ ...toRefs(readonly(state)), ...operations });
}

export type EnrollPreview = ReturnType<typeof useEnrollPreview>;
