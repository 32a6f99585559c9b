import { createApp, type App } from 'vue';
import { useDataService } from '@/data/dataService';
import { LeadDetailShape, parseShape } from '@/data/shapes';
import LeadDecisionBar from '@/leads/components/LeadDecisionBar.vue';

// The decision bar of one lead, mounted over the page with the lead's
// detail (its drill-down, where it lives, joins later).
let decisionBar: { app: App; host: HTMLElement } | null = null;
export async function showDecisionBar(companyId: string): Promise<void> {
  hideDecisionBar();
  const envelope = await useDataService().fetchView('lead_detail', { taskId: companyId });
  const detail = parseShape('lead_detail', LeadDetailShape, envelope.data);
  const host = document.createElement('div');
  host.className = 'probe-decision-bar';
  host.style.cssText = 'position:fixed;top:72px;right:24px;width:420px;z-index:30;';
  document.body.append(host);
  const app = createApp(LeadDecisionBar, {
    companyId,
    status: detail.needs_review ? 'needs_review' : 'untouched',
    reviewState: detail.review_state,
    needsReview: detail.needs_review,
    ignoreReason: detail.ignore_reason ?? null,
  });
  app.mount(host);
  decisionBar = { app, host };
}
export function hideDecisionBar(): void {
  decisionBar?.app.unmount();
  decisionBar?.host.remove();
  decisionBar = null;
}
