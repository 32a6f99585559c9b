import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref } from 'vue';
import { useEntryFocus } from '@/tasks/entryFocus';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** A section whose start button is the entry of the idle phase; a report has none. */
function section(initial: string) {
  const kind = ref(initial);
  const root = ref<HTMLElement | null>(null);
  const start = ref<HTMLButtonElement | null>(null);
  let focus!: ReturnType<typeof useEntryFocus<'start'>>;
  const w = mount(
    defineComponent({
      setup() {
        focus = useEntryFocus({ kind: () => kind.value, root, entry: (k) => (k === 'idle' ? { name: 'start', button: start.value } : null) });
        return () => h('section', { ref: root }, [h('button', { ref: start }, 'start')]);
      },
    }),
    { attachTo: document.body },
  );
  const scroll = vi.fn();
  root.value!.scrollIntoView = scroll;
  return { kind, focus, scroll, button: start, w };
}

describe('entry focus of a lead section', () => {
  it('waits for a section still being read, then focuses and highlights its entry for 2.4 s', async () => {
    const s = section('loading');
    s.focus.focusEntry();
    expect(s.scroll).toHaveBeenLastCalledWith({ block: 'nearest' });
    expect(document.activeElement).not.toBe(s.button.value);
    s.kind.value = 'idle';
    await nextTick();
    await nextTick();
    expect(document.activeElement).toBe(s.button.value);
    expect(s.scroll).toHaveBeenLastCalledWith({ block: 'center', behavior: 'smooth' });
    expect(s.focus.highlighted.value).toBe('start');
    vi.advanceTimersByTime(2399);
    expect(s.focus.highlighted.value).toBe('start');
    vi.advanceTimersByTime(1);
    expect(s.focus.highlighted.value).toBeNull();
    s.w.unmount();
  });

  it('only brings a phase without an entry into view, and does not focus later', async () => {
    const s = section('report');
    s.focus.focusEntry();
    expect(s.scroll).toHaveBeenCalledTimes(1);
    expect(s.scroll).toHaveBeenLastCalledWith({ block: 'nearest' });
    s.kind.value = 'idle';
    await nextTick();
    await nextTick();
    expect(document.activeElement).not.toBe(s.button.value);
    expect(s.focus.highlighted.value).toBeNull();
    s.w.unmount();
  });
});
