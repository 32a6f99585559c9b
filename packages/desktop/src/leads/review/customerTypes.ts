// The business types a lead can be changed to, as the local tool lists them.

import { commands } from '@/bindings/commands';
import { s, validate, type Infer } from '@/data/schema';
import { runFailureText } from '@/settings/cliOutcome';

export const CustomerTypeOptionShape = s.object({
  value: s.string(),
  label: s.string(),
  group: s.oneOf('buyer', 'seller', 'other'),
});
export type CustomerTypeOption = Infer<typeof CustomerTypeOptionShape>;

export const CANDIDATES_MALFORMED = '候选清单格式不符合预期（版本可能不匹配）。';
export const CANDIDATES_UNREADABLE = '未能读取目标客户类型候选。';

export type CandidateResult = { ok: true; options: CustomerTypeOption[] } | { ok: false; error: string };

export async function loadCustomerTypeCandidates(): Promise<CandidateResult> {
  let reply;
  try {
    reply = await commands.spawnTirnConfigCustomerTypes();
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
  if (reply.status === 'error') return { ok: false, error: reply.error || CANDIDATES_UNREADABLE };
  const outcome = reply.data;
  if (outcome.exitCode !== 0 || outcome.timedOut) return { ok: false, error: runFailureText(outcome, CANDIDATES_UNREADABLE) };
  let parsed: unknown;
  try {
    parsed = JSON.parse(outcome.stdout);
  } catch {
    return { ok: false, error: CANDIDATES_MALFORMED };
  }
  const checked = validate(s.array(CustomerTypeOptionShape), parsed);
  if (!checked.ok || checked.value.length === 0) return { ok: false, error: CANDIDATES_MALFORMED };
  return { ok: true, options: checked.value };
}
