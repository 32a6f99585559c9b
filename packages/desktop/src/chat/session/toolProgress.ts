// The running tool's progress: started, active, waiting for an approval or stalled.

import { ref } from 'vue';
import { extractEmbedPayload, type EmbedEnvelope } from '../history';
import { redactSecrets, type ApprovalRequest } from '../requests';
import { isObject, type EventParams } from '../rpcClient';
import { listeners } from './listeners';

export const STALL_AFTER_MS = 15_000;
const TICK_MS = 1000;

export type ToolPhase = 'running' | 'awaiting-approval' | 'stalled';

export interface ToolProgress {
  name: string;
  command?: string;
  phase: ToolPhase;
}

export type ApprovalChoice = 'once' | 'session' | 'deny';

/** `onEmbed` receives the card an embed command returned. */
export function useToolProgress(onEmbed: (embed: EmbedEnvelope) => void) {
  const stallElapsedSec = ref(0);
  const changed = listeners<ToolProgress | null>();
  let progress: ToolProgress | null = null;
  let toolStartedAt: number | null = null;
  let lastActivityAt: number | null = null;
  let ticker: ReturnType<typeof setInterval> | null = null;

  function setProgress(next: ToolProgress | null): void {
    progress = next;
    changed.emit(next);
  }

  function stopTicker(): void {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  }

  function ensureTicker(): void {
    if (ticker !== null) return;
    ticker = setInterval(tick, TICK_MS);
  }

  function tick(): void {
    if (!progress || toolStartedAt === null || lastActivityAt === null) {
      stopTicker();
      return;
    }
    const now = Date.now();
    stallElapsedSec.value = Math.floor((now - toolStartedAt) / 1000);
    if (progress.phase === 'running' && now - lastActivityAt > STALL_AFTER_MS) {
      setProgress({ ...progress, phase: 'stalled' });
    }
  }

  // Every reset withdraws a shown progress, also one raised by an approval alone.
  function reset(): void {
    stopTicker();
    const had = progress !== null;
    progress = null;
    toolStartedAt = null;
    lastActivityAt = null;
    stallElapsedSec.value = 0;
    if (had) changed.emit(null);
  }

  function onToolStart(params: EventParams): void {
    const payload = isObject(params.payload) ? params.payload : {};
    const name = typeof payload.name === 'string' ? payload.name : '';
    const args = isObject(payload.args) ? payload.args : {};
    toolStartedAt = Date.now();
    lastActivityAt = toolStartedAt;
    const next: ToolProgress = { name, phase: 'running' };
    if (typeof args.command === 'string') next.command = redactSecrets(args.command);
    ensureTicker();
    setProgress(next);
  }

  function onToolProgress(): void {
    lastActivityAt = Date.now();
    toolStartedAt ??= lastActivityAt;
    if (progress && progress.phase !== 'running') setProgress({ ...progress, phase: 'running' });
    if (progress) ensureTicker();
  }

  function onToolComplete(params: EventParams): void {
    const payload = isObject(params.payload) ? params.payload : {};
    const args = isObject(payload.args) ? payload.args : {};
    if (typeof args.command === 'string' && args.command.startsWith('tirn embed')) {
      const embed = extractEmbedPayload(payload.result);
      if (embed) onEmbed(embed);
    }
    reset();
  }

  function approvalRaised(approval: ApprovalRequest): void {
    lastActivityAt = Date.now();
    setProgress({
      name: progress?.name || 'terminal',
      command: progress?.command ?? approval.command,
      phase: 'awaiting-approval',
    });
  }

  function approvalAnswered(choice: ApprovalChoice): void {
    if (choice === 'deny') return;
    lastActivityAt = Date.now();
    if (progress && progress.phase !== 'running') setProgress({ ...progress, phase: 'running' });
    if (progress) {
      toolStartedAt ??= lastActivityAt;
      ensureTicker();
    }
  }

  return {
    stallElapsedSec,
    onChange: changed.add,
    current: (): ToolProgress | null => progress,
    reset,
    onToolStart,
    onToolProgress,
    onToolComplete,
    approvalRaised,
    approvalAnswered,
  };
}

export type ToolProgressTracker = ReturnType<typeof useToolProgress>;
