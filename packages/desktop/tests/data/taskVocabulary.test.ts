import { describe, expect, it } from 'vitest';
import type { SearchContext } from '@/data/shapes';
import { consumptionKindLabel, marketDisplay, productDisplay, taskKindInfo, taskKinds, taskStatusBadge, taskStatusLabel } from '@/data/taskVocabulary';

const ctx = (markets: { name: string; iso2: string }[], product = 'pump'): SearchContext => ({ product, markets, customer_types: ['oem'] });

describe('task kinds', () => {
  it('lists the kinds in chip order and reads a missing kind as discover', () => {
    expect(taskKinds.map((k) => [k.kind, k.label, k.fullName])).toEqual([
      ['discover', '拓客', '拓客任务'],
      ['profiling', '背调', '背调任务'],
      ['enrich', '挖掘', '挖掘联系人'],
    ]);
    expect(taskKindInfo(undefined).kind).toBe('discover');
  });

  it.each([[null, '—'], ['', '—'], ['outreach', '开发信'], ['enrich', '挖掘'], ['webinar', 'webinar']])(
    'consumption kind %j shows %s',
    (kind, label) => expect(consumptionKindLabel(kind)).toBe(label),
  );
});

describe('task status', () => {
  it.each([
    ['completed', '已完成', 'success-fill', '已完成'],
    ['running', '进行中', 'info-fill', '进行中'],
    ['queued', '排队中', 'info-outline', '排队中'],
    ['cancelled', '已取消', 'muted-outline', '已取消'],
    ['done', '已完成', 'muted-fill', null],
    ['paused', '已暂停', 'muted-fill', null],
    ['exploded', null, 'muted-fill', null],
  ])('%s: label %s, badge %s %s', (status, label, tone, badgeLabel) => {
    expect(taskStatusLabel(status)).toBe(label);
    const badge = taskStatusBadge(status);
    expect([badge.tone, badge.label]).toEqual([tone, badgeLabel]);
    if (badgeLabel === null) expect(badge.icon).toBeNull();
  });
});

describe('search-context display', () => {
  const task = { product: 'pump', market: 'Germany' };
  it.each([
    ['no context, discover', { ...task }, 'pump', false, 'pump · 实际检索条件未记录', 'Germany', false, 'Germany · 实际检索条件未记录'],
    ['no context, profiling', { ...task, task_type: 'profiling' }, 'pump', false, 'pump', 'Germany', false, 'Germany'],
    ['same product, one market', { ...task, search_context: ctx([{ name: 'Germany', iso2: 'DE' }]) }, 'pump', false, '实际搜索：pump', 'Germany (DE)', false, '原文：Germany · 实际搜索：Germany (DE)'],
    ['other product, no iso2', { ...task, search_context: ctx([{ name: 'Deutschland', iso2: '' }], 'water pump') }, 'water pump', true, '原文：pump · 实际搜索：water pump', 'Deutschland', true, '原文：Germany · 实际搜索：Deutschland'],
    ['two markets', { ...task, search_context: ctx([{ name: 'Germany', iso2: 'DE' }, { name: 'Austria', iso2: 'AT' }]) }, 'pump', false, '实际搜索：pump', 'Germany (DE) 等 2 国', true, '原文：Germany · 实际搜索：Germany (DE)、Austria (AT)'],
    ['case differs', { ...task, market: 'germany', search_context: ctx([{ name: 'Germany', iso2: '' }]) }, 'pump', false, '实际搜索：pump', 'Germany', true, '原文：germany · 实际搜索：Germany'],
  ])('%s', (_l, t, pDisplay, pChanged, pHover, mDisplay, mChanged, mHover) => {
    expect(productDisplay(t)).toEqual({ display: pDisplay, changed: pChanged, hover: pHover });
    expect(marketDisplay(t)).toEqual({ display: mDisplay, changed: mChanged, hover: mHover });
  });
});
