import { vi } from 'vitest';
import { resetInFlightForTests } from '@/data/inFlight';
import { resetVaultForTests } from '@/bindings/vaultAuth';
import type { LeadRow } from '@/leads/leadsData';
import { FakeVault, installFake, type FakeFramework } from '../fakeFramework';

export function installLeadsFake(): FakeFramework {
  resetVaultForTests();
  resetInFlightForTests();
  const fake = installFake();
  new FakeVault().install(fake);
  fake.onCommand('load_config', () => ({ dataServiceUrl: 'http://ds' }));
  return fake;
}

export const envelope = (data: unknown) => ({ type: 'leads_list', generated_at: 'g', data, stale: false, stale_since: null });

export function leadRow(id: string, over: Partial<LeadRow> = {}): LeadRow {
  return {
    task_id: 't-1',
    company_id: id,
    company_name: `Company ${id}`,
    tier: 'A',
    composite_score: 80,
    country_city: '越南 · Hanoi',
    product: '数控车床',
    market: '越南',
    created_at: '2026-03-01 10:00',
    status: 'untouched',
    needs_review: false,
    mail_status: 'none',
    has_email: true,
    step_progress: null,
    paused: false,
    recontactable: false,
    ignore_reason: null,
    risk_tier: null,
    profiled_at: null,
    contact_mined: false,
    contact_mined_at: null,
    decision_maker_count: 0,
    score_breakdown: null,
    review_reasons: [],
    ...over,
  };
}

/** Resolves pending microtasks and timers of the fake framework's replies. */
export async function settle(rounds = 8): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await Promise.resolve();
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
    else await new Promise((r) => setTimeout(r, 0));
  }
}
