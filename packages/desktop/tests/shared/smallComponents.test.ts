import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ClampText from '@/shared/components/ClampText.vue';
import LoadingDots from '@/shared/components/LoadingDots.vue';
import PaginationBar from '@/shared/components/PaginationBar.vue';

describe('PaginationBar', () => {
  const bar = (total: number, pageSize: number, page: number) =>
    mount(PaginationBar, { props: { total, pageSize, page } });

  it.each([
    // total, pageSize, page, pages, disabled [first, prev, next, last]
    [0, 20, 1, 1, [true, true, true, true]],
    [45, 20, 1, 3, [true, true, false, false]],
    [45, 20, 2, 3, [false, false, false, false]],
    [45, 20, 3, 3, [false, false, true, true]],
    [5, 0, 1, 5, [true, true, false, false]],
  ])('total %i size %i page %i: %i pages', (total, size, page, pages, disabled) => {
    const w = bar(total, size, page);
    expect(w.text()).toContain(`共 ${total} 条`);
    expect(w.text()).toContain(`/ ${pages} 页`);
    expect(w.get('input').attributes('aria-label')).toBe(`跳转到页码（共 ${pages} 页）`);
    const buttons = ['第一页', '上一页', '下一页', '最后一页'].map((n) => w.get(`button[aria-label="${n}"]`));
    expect(buttons.map((b) => b.attributes('disabled') !== undefined)).toEqual(disabled);
  });

  it('emits the pages of its four buttons', async () => {
    const w = bar(100, 10, 4);
    for (const name of ['第一页', '上一页', '下一页', '最后一页']) await w.get(`button[aria-label="${name}"]`).trigger('click');
    expect(w.emitted('page-change')).toEqual([[1], [3], [5], [10]]);
  });

  it.each([
    ['letters only', 'abc', '4', undefined],
    ['zero', '0', '1', 1],
    ['beyond the last page', '99', '10', 10],
    ['the current page', ' 4 ', '4', undefined],
    ['digits then letters', '7页', '7', 7],
    ['a negative number', '-2', '1', 1],
  ])('typing %s', async (_label, typed, shown, emitted) => {
    const w = bar(100, 10, 4);
    const input = w.get('input');
    await input.setValue(typed);
    await input.trigger('blur');
    expect((input.element as HTMLInputElement).value).toBe(shown);
    expect(w.emitted('page-change')?.[0]?.[0]).toBe(emitted);
  });

  it('commits on Enter without the default action, and resets when the page changes', async () => {
    const w = bar(100, 10, 4);
    const input = w.get('input');
    await input.setValue('6');
    const enter = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true });
    input.element.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    expect(w.emitted('page-change')).toEqual([[6]]);
    await input.setValue('9');
    await w.setProps({ page: 2 });
    expect((input.element as HTMLInputElement).value).toBe('2');
  });
});

describe('ClampText', () => {
  let writeText: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    vi.useFakeTimers();
    writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  });
  afterEach(() => vi.useRealTimers());

  it('copies the full text without the click reaching the row, and keeps the check 1.5 s after the last click', async () => {
    const rowClick = vi.fn();
    const w = mount(
      { components: { ClampText }, template: '<div @click="rowClick"><ClampText text="ACME 有限公司" copyable /></div>', methods: { rowClick } },
      { attachTo: document.body },
    );
    const button = () => w.get('button');
    await button().trigger('click');
    await vi.advanceTimersByTimeAsync(0);
    expect(writeText).toHaveBeenCalledWith('ACME 有限公司');
    expect(rowClick).not.toHaveBeenCalled();
    expect(button().attributes('aria-label')).toBe('已复制');
    await vi.advanceTimersByTimeAsync(1000);
    await button().trigger('click');
    await vi.advanceTimersByTimeAsync(1400);
    expect(button().attributes('aria-label')).toBe('已复制');
    await vi.advanceTimersByTimeAsync(100);
    expect(button().attributes('aria-label')).toBe('复制');
    w.unmount();
  });

  it('logs a failed copy and stays uncopied', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    writeText.mockRejectedValue(new Error('denied'));
    const w = mount(ClampText, { props: { text: 'x', copyable: true } });
    await w.get('button').trigger('click');
    await vi.advanceTimersByTimeAsync(0);
    expect(error).toHaveBeenCalledWith('复制到剪贴板失败:', expect.any(Error));
    expect(w.get('button').attributes('aria-label')).toBe('复制');
  });

  it('has no copy button unless copyable, and clamps to two lines when asked', () => {
    const w = mount(ClampText, { props: { text: '长文本', lines: 2 }, attrs: { class: 'extra' } });
    expect(w.find('button').exists()).toBe(false);
    expect(w.classes()).toContain('extra');
    expect(w.get('.clamp-text__value').classes()).toContain('is-two');
  });
});

describe('LoadingDots', () => {
  it('is three dots hidden from assistive technology', () => {
    const w = mount(LoadingDots);
    expect(w.attributes('aria-hidden')).toBe('true');
    expect(w.findAll('.loading-dots__dot')).toHaveLength(3);
  });
});
