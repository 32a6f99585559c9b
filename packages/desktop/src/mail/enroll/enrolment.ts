// Enrolling the reviewed preview. Enrolling sends real mail: a second
// confirm is refused while one runs, and when an answer was lost nothing is
// sent again before the service was asked whether it enrolled.

import type { Drafts } from './drafts';
import { alreadyEnrolled, enrolMayHaveApplied, messageOf, outdatedPreview, problemOf } from './failures';
import type { ReviewMarks } from './reviewMarks';
import type { EnrollPhase, EnrollRequests, EnrollState, Outcome } from './state';

type CheckRequests = Pick<EnrollRequests, 'pollPreview' | 'getMailSequence'>;

/**
 * Whether the preview was enrolled after its answer was lost: the preview
 * itself first (an enrolled one answers so), else the sequence's members.
 * `enrolled` is null when neither could tell.
 */
async function askWhetherEnrolled(
  requests: CheckRequests,
  token: string,
  sequenceId: string | null,
  leads: readonly string[],
  known: boolean,
): Promise<{ enrolled: boolean | null; members: number | null }> {
  let enrolled: boolean | null = known ? true : null;
  if (!known) {
    try {
      await requests.pollPreview(token);
      enrolled = false;
    } catch (error) {
      if (alreadyEnrolled(error)) enrolled = true;
    }
  }
  let members: number | null = null;
  if (sequenceId && requests.getMailSequence && enrolled !== false) {
    try {
      const wanted = new Set(leads);
      members = (await requests.getMailSequence(sequenceId)).members.filter((m) => wanted.has(m.lead_id)).length;
      enrolled ??= members > 0;
    } catch {
      // the members stay unknown; the preview's answer, if any, decides
    }
  }
  return { enrolled, members };
}

export function createEnrolment(
  state: EnrollState,
  requests: Pick<EnrollRequests, 'enroll'> & CheckRequests,
  drafts: Pick<Drafts, 'save'>,
  marks: Pick<ReviewMarks, 'recount'>,
) {
  let checkedToken: string | null = null;

  const previewLeads = () => [...new Set((state.result?.messages ?? []).map((m) => m.lead_id))];
  const previewSequence = () => state.result?.sequence_id ?? state.sequenceId;

  function finish() {
    state.phase = 'done';
    state.step = 3;
  }

  async function verify(token: string, known = false): Promise<void> {
    state.enrollCheck = 'checking';
    const { enrolled, members } = await askWhetherEnrolled(requests, token, previewSequence(), previewLeads(), known);
    if (state.previewToken !== token) return;
    state.enrolledMembers = members;
    if (enrolled === true) {
      state.enrollCheck = 'none';
      state.enrollError = null;
      finish();
    } else {
      state.enrollCheck = enrolled === false ? 'not-enrolled' : 'unknown';
    }
  }

  async function recheck(): Promise<void> {
    if (!checkedToken || state.enrollCheck === 'checking' || state.phase === 'done') return;
    await verify(checkedToken);
  }

  /** Why a confirm may not go ahead now; null when it may. */
  function refusal(): Outcome | null {
    if (state.phase === 'enrolling') return { ok: false, error: '正在提交入列，请稍候。' };
    if (state.phase === 'done') return { ok: true };
    if (state.enrollCheck === 'checking' || state.enrollCheck === 'unknown') {
      return { ok: false, error: '入列状态尚未核实，为避免重复发送，暂不能再次确认。' };
    }
    if (!state.previewToken || !state.result) return { ok: false, error: '预览未就绪——请回到生成页确认' };
    marks.recount();
    if (state.unreviewedCount > 0) {
      return { ok: false, error: `还有 ${state.unreviewedCount} 封邮件未标记审核，请逐封核对后再确认。` };
    }
    return null;
  }

  async function confirm(): Promise<Outcome> {
    const refused = refusal();
    if (refused) return refused;
    state.phase = 'enrolling';
    state.enrollError = null;
    state.enrollCheck = 'none';
    state.enrolledMembers = null;
    const saved = await drafts.save();
    if (!saved.ok) {
      state.phase = 'ready';
      state.step = 2;
      return saved;
    }
    const token = state.previewToken!;
    try {
      state.enrollResult = await requests.enroll(token, state.result?.payload_revision ?? 0);
      finish();
      return { ok: true };
    } catch (error) {
      state.enrollError = messageOf(error);
      state.errorProblem = problemOf(error);
      // A preview refused as expired or outdated is mended by generating it again (the edits stay).
      state.draftFailure = outdatedPreview(error);
      state.phase = 'ready';
      if (alreadyEnrolled(error) || enrolMayHaveApplied(error)) {
        // First mails may have gone out: nothing is sent again before the service was asked.
        checkedToken = token;
        await verify(token, alreadyEnrolled(error));
      }
      // The check may have found the enrolment applied after all.
      if ((state.phase as EnrollPhase) === 'done') return { ok: true };
      return { ok: false, error: state.enrollError ?? '' };
    }
  }

  return { confirm, recheck };
}
