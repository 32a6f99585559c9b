// The active-filter chips above the leads list: one per set field, each
// clearing only its own field.

import { defaultLeadsFilters, isQuadrantKey, leadStatusInfo, quadrantLabel, type LeadsFilters } from './leadsData';
import type { TaskOption } from './filterOptions';

export interface FilterChip {
  field: keyof LeadsFilters;
  text: string;
  title: string;
}

const Q_CHIP_CHARS = 24;

export function activeFilterChips(filters: LeadsFilters, tasks: readonly TaskOption[]): FilterChip[] {
  const chips: FilterChip[] = [];
  if (filters.tier) chips.push({ field: 'tier', text: filters.tier, title: `点击清除「等级 ${filters.tier}」` });
  if (filters.status) {
    const label = leadStatusInfo(filters.status).label;
    chips.push({ field: 'status', text: label, title: `点击清除「状态 ${label}」` });
  }
  if (filters.task_id) {
    const title = tasks.find((t) => t.id === filters.task_id)?.title ?? filters.task_id;
    chips.push({ field: 'task_id', text: title, title: '点击清除来源任务筛选' });
  }
  if (filters.product) chips.push({ field: 'product', text: `产品: ${filters.product}`, title: `点击清除「产品 ${filters.product}」筛选` });
  if (filters.country) chips.push({ field: 'country', text: `国家: ${filters.country}`, title: `点击清除「国家 ${filters.country}」筛选` });
  if (filters.q) {
    const chars = [...filters.q];
    const text = chars.length > Q_CHIP_CHARS ? `${chars.slice(0, Q_CHIP_CHARS).join('')}…` : filters.q;
    chips.push({ field: 'q', text, title: filters.q });
  }
  if (filters.has_email) chips.push({ field: 'has_email', text: '有邮箱', title: '点击清除「有邮箱」筛选' });
  if (filters.contact_mined) chips.push({ field: 'contact_mined', text: '已挖掘', title: '点击清除「已挖掘」筛选' });
  if (filters.recontactable) chips.push({ field: 'recontactable', text: '可再触达', title: '点击清除「可再触达」筛选' });
  if (filters.quadrant && isQuadrantKey(filters.quadrant)) {
    const label = quadrantLabel(filters.quadrant)!;
    chips.push({ field: 'quadrant', text: label, title: `点击清除「${label}」筛选` });
  }
  return chips;
}

export function clearFilterField(filters: LeadsFilters, field: keyof LeadsFilters): LeadsFilters {
  return { ...filters, [field]: defaultLeadsFilters()[field] };
}

/** How many of the less used filters are set (the badge of "更多筛选"). */
export function moreFiltersCount(filters: LeadsFilters): number {
  return [filters.task_id, filters.product, filters.country].filter((v) => v !== '').length +
    [filters.has_email, filters.contact_mined, filters.recontactable].filter(Boolean).length;
}
