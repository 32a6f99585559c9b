// How tasks are named everywhere: kinds, status labels and badges, and the
// product and market as entered against the search conditions actually used.

import { Ban, CircleCheck, CircleX, Clock, Hourglass, LoaderCircle, Microscope, Pickaxe, Radar } from 'lucide-vue-next';
import type { FunctionalComponent } from 'vue';
import type { SearchContext, TaskType } from '@/data/shapes';

export interface TaskKindInfo {
  kind: TaskType;
  label: string;
  fullName: string;
  icon: FunctionalComponent;
}

/** In the order of the task board's filter chips. */
export const taskKinds: readonly TaskKindInfo[] = [
  { kind: 'discover', label: '拓客', fullName: '拓客任务', icon: Radar },
  { kind: 'profiling', label: '背调', fullName: '背调任务', icon: Microscope },
  { kind: 'enrich', label: '挖掘', fullName: '挖掘联系人', icon: Pickaxe },
];

export function taskKindInfo(kind: string | null | undefined): TaskKindInfo {
  return taskKinds.find((k) => k.kind === kind) ?? taskKinds[0]!;
}

const CONSUMPTION_KIND_LABELS: Record<string, string> = {
  discover: '拓客',
  enrich: '挖掘',
  profiling: '背调',
  outreach: '开发信',
};

/** The account dialog's consumption history: "—" for none, an unknown kind as itself. */
export function consumptionKindLabel(kind: string | null | undefined): string {
  if (!kind) return '—';
  return CONSUMPTION_KIND_LABELS[kind] ?? kind;
}

const STATUS_LABELS: Record<string, string> = {
  completed: '已完成',
  running: '进行中',
  failed: '失败',
  accepted: '已受理',
  queued: '排队中',
  rejected: '已拒绝',
  cancelled: '已取消',
  done: '已完成',
  paused: '已暂停',
};

export function taskStatusLabel(status: string): string | null {
  return STATUS_LABELS[status] ?? null;
}

export type BadgeTone =
  | 'success-fill'
  | 'info-fill'
  | 'danger-fill'
  | 'muted-fill'
  | 'info-outline'
  | 'danger-outline'
  | 'muted-outline';

export interface TaskStatusBadge {
  tone: BadgeTone;
  icon: FunctionalComponent | null;
  /** Null: the view shows the raw status text. */
  label: string | null;
  spin?: boolean;
}

const BADGES: Record<string, TaskStatusBadge> = {
  completed: { tone: 'success-fill', icon: CircleCheck, label: '已完成' },
  running: { tone: 'info-fill', icon: LoaderCircle, label: '进行中', spin: true },
  failed: { tone: 'danger-fill', icon: CircleX, label: '失败' },
  accepted: { tone: 'muted-fill', icon: Clock, label: '已受理' },
  queued: { tone: 'info-outline', icon: Hourglass, label: '排队中' },
  rejected: { tone: 'danger-outline', icon: Ban, label: '已拒绝' },
  cancelled: { tone: 'muted-outline', icon: Ban, label: '已取消' },
};

export function taskStatusBadge(status: string): TaskStatusBadge {
  return BADGES[status] ?? { tone: 'muted-fill', icon: null, label: null };
}

export interface ContextDisplay {
  display: string;
  changed: boolean;
  hover: string;
}

interface TaskLike {
  product: string;
  market: string;
  task_type?: string | null;
  search_context?: SearchContext | null;
}

const isDiscover = (task: TaskLike) => !task.task_type || task.task_type === 'discover';
const UNRECORDED = '实际检索条件未记录';

function marketText(m: { name: string; iso2: string }): string {
  return m.iso2 ? `${m.name} (${m.iso2})` : m.name;
}

export function productDisplay(task: TaskLike): ContextDisplay {
  const ctx = task.search_context;
  if (!ctx) {
    return {
      display: task.product,
      changed: false,
      hover: isDiscover(task) ? `${task.product} · ${UNRECORDED}` : task.product,
    };
  }
  const changed = ctx.product !== task.product;
  return {
    display: ctx.product,
    changed,
    hover: changed ? `原文：${task.product} · 实际搜索：${ctx.product}` : `实际搜索：${ctx.product}`,
  };
}

export function marketDisplay(task: TaskLike): ContextDisplay {
  const markets = task.search_context?.markets ?? [];
  const first = markets[0];
  if (!first) {
    return {
      display: task.market,
      changed: false,
      hover: isDiscover(task) ? `${task.market} · ${UNRECORDED}` : task.market,
    };
  }
  const several = markets.length > 1;
  return {
    display: several ? `${marketText(first)} 等 ${markets.length} 国` : marketText(first),
    changed: several || first.name !== task.market,
    hover: `原文：${task.market} · 实际搜索：${markets.map(marketText).join('、')}`,
  };
}

export function customerTypesOf(task: TaskLike): string[] | null {
  return task.search_context?.customer_types ?? null;
}
