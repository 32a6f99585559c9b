// Names and rhythm texts of mail sequences, shared by the result cards, the
// mail view, the enrolment wizard and the templates panel.

export const BUILTIN_SEQUENCE_IDS = ['standard-4step', 'aggressive-7step'] as const;

const PLANS: Record<string, { title: string; description: string }> = {
  'standard-4step': {
    title: '标准节奏',
    description: '适合多数拓客场景：首封介绍 + 三次温和跟进，节奏平稳不打扰。',
  },
  'aggressive-7step': {
    title: '深度跟进',
    description: '适合高意向线索：首周跟得更勤（第 1/3/5/7 天），再延续到第 15/30 天，把「还没回」的线索多次唤醒。',
  },
};
const CUSTOM_DESCRIPTION = '自定义跟进节奏（按已配置的封数与间隔推进）。';

export function sequenceTitle(idOrName: string): string {
  return PLANS[idOrName]?.title ?? idOrName;
}

export function sequenceRhythmText(intervals: readonly number[], templates?: readonly string[]): string {
  const n = templates ? templates.length : intervals.length;
  if (intervals.length === 0) return n > 0 ? `共 ${n} 封` : '';
  const days = intervals.slice(1).filter((d) => typeof d === 'number' && d > 0);
  const k = intervals.length;
  if (days.length === 0) return `共 ${k} 封`;
  return `共 ${k} 封 · 今天、第 ${days.join('/')} 天各发一封`;
}

export interface SequencePlanInput {
  sequence_id: string;
  name?: string;
  step_intervals?: readonly number[];
  step_templates?: readonly string[];
}

export interface SequencePlanSummary {
  title: string;
  description: string;
  totalSteps: number;
  rhythm: string;
}

export function sequencePlanSummary(seq: SequencePlanInput): SequencePlanSummary {
  const intervals = seq.step_intervals ?? [];
  const templates = seq.step_templates;
  const plan = PLANS[seq.sequence_id];
  return {
    title: plan?.title ?? (seq.name || seq.sequence_id),
    description: plan?.description ?? CUSTOM_DESCRIPTION,
    totalSteps: templates && templates.length > 0 ? templates.length : intervals.length,
    rhythm: sequenceRhythmText(intervals, templates && templates.length > 0 ? templates : undefined),
  };
}

export interface SequenceProgressInput {
  sequence_id?: string;
  name?: string;
  status_counts?: { active?: number; paused?: number; completed?: number };
}

export function sequenceProgressText(seq: SequenceProgressInput): string {
  // A built-in plan has its own title; any other is known by the name the service gives it.
  const id = seq.sequence_id ?? '';
  const title = PLANS[id]?.title ?? (seq.name ? sequenceTitle(seq.name) : id);
  const counts = seq.status_counts ?? {};
  const following = (counts.active ?? 0) + (counts.paused ?? 0);
  if (following > 0) return `${title} · ${following} 人跟进中`;
  if ((counts.completed ?? 0) > 0) return `${title} · 已完成 ${counts.completed} 人`;
  return title;
}

export function percentText(fraction: number | null | undefined): string {
  return typeof fraction === 'number' && Number.isFinite(fraction) ? `${(fraction * 100).toFixed(1)}%` : '—';
}

export function scoreText(score: number | null | undefined): string {
  return typeof score === 'number' && Number.isFinite(score) ? String(score) : '—';
}
