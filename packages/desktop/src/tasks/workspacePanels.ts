// How the workspace opens the task area's drawer panels: which panel a
// task row or a lead's follow-up link opens, and with what record.

import type { SearchContext, TaskRow } from '@/data/shapes';
import type { DrilldownTask } from './components/TaskDrilldown.vue';

/** What the task board hands the drill-down for a prospecting task. */
export function drilldownTaskOf(row: {
  task_id: string;
  product: string;
  market: string;
  status: string;
  task_type?: string | null;
  created_at?: string | null;
  lead_count?: number | null;
  search_context?: SearchContext | null;
}): DrilldownTask {
  return {
    task_id: row.task_id,
    product: row.product,
    market: row.market,
    status: row.status,
    task_type: row.task_type ?? null,
    created_at: row.created_at ?? '',
    lead_count: row.lead_count ?? 0,
    search_context: row.search_context ?? null,
  };
}

export interface TaskBoardEntry {
  task_id?: string;
  task_type?: string;
  company_id?: string | null;
  company_name?: string | null;
  market?: string | null;
}

/** The running task the host builds when the user follows a check or mining task from a lead. */
export function runningTaskOf(entry: TaskBoardEntry, type: 'enrich' | 'profiling'): TaskRow {
  return {
    task_id: entry.task_id ?? '',
    product: entry.company_name ?? '',
    product_line_id: '',
    market: entry.market ?? '',
    status: 'running',
    lead_count: null,
    created_at: '',
    completed_at: null,
    task_type: type,
    company_id: entry.company_id ?? null,
    rerun_of: null,
    credits: null,
    sync_error: null,
    search_context: null,
  };
}

export function asTaskRow(task: DrilldownTask): TaskRow {
  return {
    ...task,
    product_line_id: '',
    task_type: (task.task_type as TaskRow['task_type']) || 'discover',
    created_at: task.created_at || null,
    completed_at: null,
    company_id: null,
    rerun_of: null,
    credits: null,
    sync_error: null,
  };
}

export type TaskPanelId = 'task-profiling' | 'task-enrich' | 'task-drilldown';

/** The panel a task board row opens: by kind, and none for a mining task without a company. */
export function panelForTaskRow(row: TaskRow): { panel: TaskPanelId; payload: unknown } | null {
  if (row.task_type === 'profiling') return { panel: 'task-profiling', payload: row };
  if (row.task_type === 'enrich') return row.company_id ? { panel: 'task-enrich', payload: row } : null;
  return { panel: 'task-drilldown', payload: drilldownTaskOf(row) };
}

/** Following a task from a lead: the mining panel for a company, else the profiling panel for a task id. */
export function panelForBoardEntry(entry: TaskBoardEntry | undefined): { panel: TaskPanelId; payload: unknown } | null {
  if (!entry) return null;
  if (entry.task_type === 'enrich') return entry.company_id ? { panel: 'task-enrich', payload: runningTaskOf(entry, 'enrich') } : null;
  return entry.task_id ? { panel: 'task-profiling', payload: runningTaskOf(entry, 'profiling') } : null;
}
