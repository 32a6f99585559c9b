// What the workspace can show: the workbench views, the dialogs and the
// drawer panels join here as they are built, so the sidebar and the menu
// offer only what exists.

import { ListChecks, Mail, Radar } from 'lucide-vue-next';
import { readonly, shallowRef, type Component } from 'vue';
import LeadsView from '@/leads/components/LeadsView.vue';
import ReviewQueueView from '@/leads/review/components/ReviewQueueView.vue';
import TasksView from '@/tasks/components/TasksView.vue';
import TaskDrilldownDrawer from '@/tasks/components/TaskDrilldownDrawer.vue';
import TaskEnrichDrawer from '@/tasks/components/TaskEnrichDrawer.vue';
import TaskProfilingDrawer from '@/tasks/components/TaskProfilingDrawer.vue';
import LeadDrilldownDrawer from '@/leads/components/drilldown/LeadDrilldownDrawer.vue';
import { leadsViewPanels } from '@/leads/leadsView';
import EnrollWizard from '@/mail/components/EnrollWizard.vue';
import MailView from '@/mail/components/MailView.vue';
import RoleSwitchDialog from '@/settings/components/RoleSwitchDialog.vue';
import SettingsDialog from '@/settings/components/SettingsDialog.vue';
import AboutDialog from './components/AboutDialog.vue';
import AccountDialog from './components/AccountDialog.vue';
import StatusDialog from './components/StatusDialog.vue';
import CronRunsDrawer from './components/cron/CronRunsDrawer.vue';

export type WorkbenchViewId = 'leads' | 'tasks' | 'mail';
export type ViewId = WorkbenchViewId | 'chat';

export interface WorkbenchView {
  id: WorkbenchViewId;
  label: string;
  icon: Component;
  component: Component;
  /** Lists, filters and scroll survive a switch. */
  keepAlive: boolean;
}

export type DialogId = 'status' | 'about' | 'account' | 'settings' | 'role-switch';
export type DrawerPanelId = 'cron-runs' | 'task-profiling' | 'task-enrich' | 'task-drilldown' | 'lead-drilldown';

export const workbenchViews: readonly WorkbenchView[] = [
  { id: 'leads', label: '线索', icon: Radar, component: LeadsView, keepAlive: true },
  { id: 'tasks', label: '任务', icon: ListChecks, component: TasksView, keepAlive: true },
  { id: 'mail', label: '邮件', icon: Mail, component: MailView, keepAlive: false },
];
export const workspaceDialogs: Partial<Record<DialogId, Component>> = {
  status: StatusDialog,
  about: AboutDialog,
  account: AccountDialog,
  settings: SettingsDialog,
  'role-switch': RoleSwitchDialog,
};
export const drawerPanels: Partial<Record<DrawerPanelId, Component>> = {
  'cron-runs': CronRunsDrawer,
  'task-profiling': TaskProfilingDrawer,
  'task-enrich': TaskEnrichDrawer,
  'task-drilldown': TaskDrilldownDrawer,
  'lead-drilldown': LeadDrilldownDrawer,
};

export function startView(): ViewId {
  return workbenchViews.find((v) => v.id === 'leads')?.id ?? workbenchViews[0]?.id ?? 'chat';
}

export interface DrawerSelection {
  panel: DrawerPanelId;
  payload: unknown;
}

/** At most one drawer panel is selected: selecting one closes the others. */
export function createDrawer() {
  const selected = shallowRef<DrawerSelection | null>(null);
  return {
    selected: readonly(selected),
    select(panel: DrawerPanelId, payload: unknown): void {
      selected.value = { panel, payload };
    },
    close(panel?: DrawerPanelId): void {
      if (!panel || selected.value?.panel === panel) selected.value = null;
    },
  };
}

// The leads view hosts the enrolment wizard over its basket, and the review queue.
leadsViewPanels.enrollWizard = EnrollWizard;
leadsViewPanels.reviewQueue = ReviewQueueView;
