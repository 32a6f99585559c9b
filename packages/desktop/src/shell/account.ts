// The cloud account as the account dialog shows it: balance and latest
// consumption from the data service, and how their numbers, states and
// times read.

import { s, validate, type Infer } from '@/data/schema';
import { toDataViewError, useDataService, type DataErrorCode } from '@/data/dataService';

const text = s.string();
const nullableText = s.nullable(text);

export const AccountBalanceShape = s.object(
  {
    tenant_id: text,
    email: text,
    name: text,
    status: text,
    balance: s.number(),
    currency: text,
    membership_expires_at: nullableText,
    usable: s.boolean(),
  },
  { strict: true },
);
export type AccountBalance = Infer<typeof AccountBalanceShape>;

export const ConsumptionItemShape = s.object(
  {
    at: nullableText,
    feature: nullableText,
    variant: text,
    object: nullableText,
    price_version: s.nullable(s.number()),
    credits: s.number(),
  },
  { strict: true },
);
export type ConsumptionItem = Infer<typeof ConsumptionItemShape>;

export const ConsumptionPageShape = s.object(
  { tenant_id: text, limit: s.number(), items: s.array(ConsumptionItemShape) },
  { strict: true },
);
export type ConsumptionPage = Infer<typeof ConsumptionPageShape>;

export type AccountLoadResult<T> = { ok: true; data: T } | { ok: false; error: DataErrorCode; detail: string };
export type AccountLoader<T> = () => Promise<AccountLoadResult<T>>;

export const CONSUMPTION_LIMIT = 50;
export const CONSUMPTION_SHOWN = 10;

async function loadAccount<T>(
  path: string,
  shape: { check: (value: unknown, path: string) => T },
  failureLog: string,
): Promise<AccountLoadResult<T>> {
  let body: unknown;
  try {
    body = await useDataService().getData(path);
  } catch (error) {
    const failure = toDataViewError(error);
    console.error(failureLog, failure.kind, failure.detail);
    const detail = failure.kind === 'auth' || failure.kind === 'upstream' ? failure.detail : '';
    return { ok: false, error: failure.kind, detail };
  }
  const checked = validate(shape, body);
  if (!checked.ok) {
    console.error(`${path} schema mismatch:`, checked.message);
    return { ok: false, error: 'output-unparseable', detail: '' };
  }
  return { ok: true, data: checked.value };
}

export function useAccountBalance(): AccountLoader<AccountBalance> {
  return () => loadAccount('/api/v1/account/balance', AccountBalanceShape, '账户余额查询失败:');
}

export function useAccountConsumption(): AccountLoader<ConsumptionPage> {
  return () =>
    loadAccount(`/api/v1/account/consumption?limit=${CONSUMPTION_LIMIT}`, ConsumptionPageShape, '消耗明细查询失败:');
}

const GROUPING = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 2 });

/** Grouped, at most two decimals, cut towards zero (a balance is never shown as more than it is). */
export function formatCredits(value: number): string {
  if (!Number.isFinite(value)) return '—';
  // Eight places first absorb binary noise (0.29 is 0.28999…), then the cut.
  const [whole, fraction = ''] = Math.abs(value).toFixed(8).split('.');
  const cut = Number(`${whole}.${fraction.slice(0, 2)}`);
  const sign = value < 0 && cut !== 0 ? '-' : '';
  return sign + GROUPING.format(cut);
}

export function accountStatusLabel(status: string): string {
  if (status === 'active') return '正常';
  if (status === 'suspended') return '已停用';
  return status;
}
