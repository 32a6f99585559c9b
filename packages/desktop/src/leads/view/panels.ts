// The panels that join the leads view from other areas: the review queue
// and the enrolment wizard, each there once its area has registered it.

import { computed, ref, shallowRef, type Component } from 'vue';
import { leadsViewPanels } from '../leadsView';

export interface WizardEntry {
  id: string;
  company_name: string;
}

export function useLeadsPanels() {
  const reviewQueue = computed<Component | null>(() => leadsViewPanels.reviewQueue ?? null);
  const enrollWizard = computed<Component | null>(() => leadsViewPanels.enrollWizard ?? null);
  const reviewOpen = ref(false);
  const wizard = shallowRef<{ entries: WizardEntry[] } | null>(null);
  const wizardResume = ref(0);

  function closeReview() {
    reviewOpen.value = false;
    // The wizard prepares its preview again: the queue may have changed its entries.
    if (wizard.value) wizardResume.value += 1;
  }

  function closeWizard() {
    wizard.value = null;
  }

  return { reviewQueue, enrollWizard, reviewOpen, wizard, wizardResume, closeReview, closeWizard };
}
