// What the workspace can show: the workbench views, the dialogs and the
// drawer panels join here as they are built, so the sidebar and the menu
// offer only what exists.

import { ListChecks, Mail, Radar } from 'lucide-vue-next';
import { readonly, shallowRef, type Component } from 'vue';
import { leadsViewPanels } from '@/leads/leadsView';
import { settingsHost } from '@/settings/registry';
import { lazyComponent } from './lazyView';
import { gateTexts, useVersionGate } from './versionGate';

// Each is its own script, loaded when first shown.
const loadLeadsView = () => import('@/leads/components/LeadsView.vue');
const LeadsView = lazyComponent(loadLeadsView, 'area', { keptAlive: true });
const ReviewQueueView = lazyComponent(() => import('@/leads/review/components/ReviewQueueView.vue'), 'overlay');
const TasksView = lazyComponent(() => import('@/tasks/components/TasksView.vue'), 'area', { keptAlive: true });
const TaskDrilldownDrawer = lazyComponent(() => import('@/tasks/components/TaskDrilldownDrawer.vue'));
const TaskEnrichDrawer = lazyComponent(() => import('@/tasks/components/TaskEnrichDrawer.vue'));
const TaskProfilingDrawer = lazyComponent(() => import('@/tasks/components/TaskProfilingDrawer.vue'));
const LeadDrilldownDrawer = lazyComponent(() => import('@/leads/components/drilldown/LeadDrilldownDrawer.vue'));
const EnrollWizard = lazyComponent(() => import('@/mail/components/EnrollWizard.vue'), 'overlay');
const MailView = lazyComponent(() => import('@/mail/components/MailView.vue'));
const RoleSwitchDialog = lazyComponent(() => import('@/settings/components/RoleSwitchDialog.vue'), 'overlay');
const SettingsDialog = lazyComponent(() => import('@/settings/components/SettingsDialog.vue'), 'overlay');
const AboutDialog = lazyComponent(() => import('./components/AboutDialog.vue'), 'overlay');
const AccountDialog = lazyComponent(() => import('./components/AccountDialog.vue'), 'overlay');
const StatusDialog = lazyComponent(() => import('./components/StatusDialog.vue'), 'overlay');
const CronRunsDrawer = lazyComponent(() => import('./components/cron/CronRunsDrawer.vue'));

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

/** Fetches the start view's script ahead of the workspace; a failure shows when the view is. */
export function preloadStartView(): void {
  if (startView() === 'leads') loadLeadsView().catch(() => undefined);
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

// The settings dialog holds configuration changes back while the versions disagree.
settingsHost.configBlock = () => {
  const gate = useVersionGate();
  return gate.blocked.value ? gateTexts(gate.failures.value) : null;
};
settingsHost.checkConfigBlock = () => useVersionGate().ensure();
