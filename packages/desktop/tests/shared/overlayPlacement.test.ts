import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref } from 'vue';
import Popover from '@/shared/components/Popover.vue';
import Tooltip from '@/shared/components/Tooltip.vue';
import type { Rect } from '@/shared/overlay/placement';

// jsdom has no layout: elements get their rectangles from a table keyed by class or id.
const rects = new Map<string, Rect>();
let overlaySize = { width: 120, height: 30 };

function rectOf(el: Element): Rect {
  for (const key of [el.id, ...Array.from(el.classList)]) {
    const r = rects.get(key);
    if (r) return r;
  }
  return { left: 0, top: 0, width: 0, height: 0 };
}

beforeEach(() => {
  vi.useFakeTimers();
  rects.clear();
  overlaySize = { width: 120, height: 30 };
  vi.stubGlobal('innerWidth', 1000);
  vi.stubGlobal('innerHeight', 800);
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    const r = rectOf(this);
    return { ...r, x: r.left, y: r.top, right: r.left + r.width, bottom: r.top + r.height, toJSON: () => r } as DOMRect;
  });
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockImplementation(function (this: HTMLElement) {
    return this.matches('.tooltip-bubble, .popover-card') ? overlaySize.width : 0;
  });
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.matches('.tooltip-bubble, .popover-card') ? overlaySize.height : 0;
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

async function openTooltip(content = '说明') {
  const w = mount(
    defineComponent({
      setup: () => () =>
        h('div', { class: 'scroller', style: 'overflow: auto' }, [
          h(Tooltip, { content }, () => h('button', { id: 'trigger' }, '?')),
        ]),
    }),
    { attachTo: document.body },
  );
  document.querySelector('.tooltip-wrap')!.dispatchEvent(new MouseEvent('mouseenter'));
  await vi.advanceTimersByTimeAsync(300);
  await nextTick();
  const bubble = document.querySelector<HTMLElement>('[role="tooltip"]')!;
  return { w, bubble, pos: () => ({ left: parseFloat(bubble.style.left), top: parseFloat(bubble.style.top) }) };
}

describe('Tooltip placement', () => {
  it('shows below an anchor at the top edge of a scrolling list, relative to its wrapper', async () => {
    rects.set('scroller', { left: 100, top: 100, width: 400, height: 300 });
    rects.set('tooltip-wrap', { left: 300, top: 105, width: 40, height: 20 });
    rects.set('trigger', { left: 300, top: 105, width: 40, height: 20 });
    const { bubble, pos } = await openTooltip();
    expect(bubble.classList).toContain('is-visible');
    // bottom: top = 105 + 20 + 6 = 131 → 26 inside the wrapper; centred: 320 - 60 = 260 → -40
    expect(pos()).toEqual({ left: -40, top: 26 });
  });

  it('is clamped 8 px inside the boundary near its left edge', async () => {
    rects.set('scroller', { left: 100, top: 100, width: 400, height: 300 });
    rects.set('tooltip-wrap', { left: 102, top: 200, width: 20, height: 20 });
    rects.set('trigger', { left: 102, top: 200, width: 20, height: 20 });
    const { pos } = await openTooltip();
    expect(pos()).toEqual({ left: 108 - 102, top: 200 - 6 - 30 - 200 });
  });

  it('is centred in a boundary narrower than itself plus margins', async () => {
    overlaySize = { width: 390, height: 30 };
    rects.set('scroller', { left: 100, top: 100, width: 400, height: 300 });
    rects.set('tooltip-wrap', { left: 400, top: 200, width: 20, height: 20 });
    rects.set('trigger', { left: 400, top: 200, width: 20, height: 20 });
    const { pos } = await openTooltip();
    expect(pos().left).toBe(105 - 400);
  });
});

describe('Popover placement at the window edges', () => {
  async function openAt(anchor: Rect) {
    rects.set('anchor', anchor);
    rects.set('popover-host', { left: anchor.left + anchor.width, top: anchor.top, width: 0, height: anchor.height });
    const open = ref(false);
    mount(
      defineComponent({
        setup: () => () => h('div', [h('button', { id: 'anchor' }, 'x'), h(Popover, { open: open.value }, () => h('button', 'in'))]),
      }),
      { attachTo: document.body },
    );
    document.getElementById('anchor')!.focus();
    open.value = true;
    await vi.advanceTimersByTimeAsync(0);
    const card = document.querySelector<HTMLElement>('.popover-card')!;
    return { left: parseFloat(card.style.left), top: parseFloat(card.style.top) };
  }

  it('opens below its trigger where there is room', async () => {
    expect(await openAt({ left: 400, top: 100, width: 60, height: 24 })).toEqual({ left: -60 + 30 - 60, top: 24 + 6 });
  });

  it('flips above a trigger at the bottom of the window', async () => {
    expect(await openAt({ left: 400, top: 770, width: 60, height: 24 })).toEqual({ left: -60 + 30 - 60, top: -6 - 30 });
  });
});
