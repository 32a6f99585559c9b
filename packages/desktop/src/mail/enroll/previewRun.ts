// One preview at a time: a start replaces the preview asked for before, an
// unchanged choice lets the service reuse the last rendering, a failed
// regeneration keeps the preview and drafts already shown, and leaving the
// page or going back to the choices stops the polling.

import type { DataProblem } from '@/data/dataService';
import type { PreviewStatus } from '../requests';
import { previewRequestOf, type StartRefusal } from './choices';
import type { Drafts } from './drafts';
import { kindOf, messageOf, problemOf, statusProblem } from './failures';
import { createPreviewPoller, type PreviewWatch } from './previewPolling';
import type { ReviewMarks } from './reviewMarks';
import type { EnrollRequests, EnrollState } from './state';

const SLOW_NOTICE = '后台仍在生成。你可以继续等待，或稍后返回；预览不会自动入列。';

export function createPreviewRun(
  state: EnrollState,
  requests: Pick<EnrollRequests, 'startPreview' | 'pollPreview'>,
  drafts: Pick<Drafts, 'takeIn' | 'keepForNewPreview'>,
  marks: Pick<ReviewMarks, 'recount' | 'clear'>,
) {
  const poller = createPreviewPoller((token) => requests.pollPreview(token));
  let reusable: { token: string; fingerprint: string } | null = null;
  let generation = 0;

  const fingerprint = () => JSON.stringify([state.sequenceId, state.allowRecontact, state.allowRoleAddress]);

  function fail(text: string, problem: DataProblem | null) {
    state.pollError = text;
    state.errorProblem = problem;
    state.phase = 'failed';
  }

  function show(status: PreviewStatus) {
    state.result = status;
    drafts.takeIn(status);
    marks.recount();
    state.phase = 'ready';
    state.step = 2;
  }

  function watchOf(token: string, gen: number, print: string): PreviewWatch {
    return {
      isCurrent: () => gen === generation && state.previewToken === token,
      onSecond: () => {
        state.elapsedSeconds += 1;
      },
      onSlow: () => {
        state.pollNotice = SLOW_NOTICE;
      },
      onError: (error) => fail(kindOf(error) === 'not-found' ? '预览会话已中断，请重新生成。' : messageOf(error), problemOf(error)),
      onFinished: (status) => {
        if (status.status === 'failed') {
          state.result = null;
          fail(status.error ?? '渲染失败（无详情）', statusProblem(status));
          return;
        }
        state.pollNotice = null;
        reusable = { token, fingerprint: print };
        show(status);
      },
    };
  }

  function clearMessages() {
    state.draftError = null;
    state.draftFailure = null;
    state.pollError = null;
    state.pollNotice = null;
    state.errorProblem = null;
    state.enrollError = null;
  }

  /** A start that failed: with a preview already shown, it and the drafts stay. */
  function afterFailedStart(error: unknown, reused: boolean) {
    if (!state.result) {
      fail(messageOf(error), problemOf(error));
      return;
    }
    if (reused) reusable = null;
    state.draftError =
      `重新生成失败，仍保留上一次预览与草稿：${messageOf(error)}` +
      (reused ? ' 已停止复用旧预览；再次生成会重新渲染完整预览。' : '');
    state.phase = 'ready';
  }

  async function start(): Promise<{ ok: true } | { ok: false; reason: StartRefusal }> {
    const choice = previewRequestOf(state);
    if (!choice.ok) return choice;
    const { request } = choice;
    const gen = ++generation;
    const print = fingerprint();
    // An outdated or expired preview is what the user asks to replace: it is not reused.
    if (state.draftFailure === 'stale' || state.draftFailure === 'expired') reusable = null;
    const reuse = reusable && reusable.fingerprint === print ? reusable.token : null;
    poller.stop();
    clearMessages();
    state.phase = 'previewing';
    state.step = 2;
    if (reuse) request.reuse_from_token = reuse;
    let token: string;
    try {
      token = (await requests.startPreview(request)).preview_token;
    } catch (error) {
      if (gen !== generation) return { ok: false, reason: 'cancelled' };
      afterFailedStart(error, Boolean(reuse));
      return { ok: false, reason: 'start-failed' };
    }
    if (gen !== generation) return { ok: false, reason: 'cancelled' };
    drafts.keepForNewPreview();
    state.result = null;
    state.previewToken = token;
    marks.clear();
    state.elapsedSeconds = 0;
    poller.begin(token, watchOf(token, gen, print));
    return { ok: true };
  }

  function backToConfig() {
    generation += 1;
    poller.stop();
    state.phase = 'config';
    state.step = 1;
    state.result = null;
    state.pollError = null;
    state.pollNotice = null;
    state.errorProblem = null;
  }

  function toConfirm() {
    if (!state.result || state.phase !== 'ready') return;
    state.draftError = null;
    state.step = 3;
  }

  function backToCheck() {
    state.step = 2;
    state.phase = 'ready';
  }

  function dispose() {
    generation += 1;
    poller.stop();
  }

  return { start, backToConfig, toConfirm, backToCheck, dispose };
}
