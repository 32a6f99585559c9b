import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref } from 'vue';
import BaseDialog from '@/shared/components/BaseDialog.vue';
import ConfirmPopover from '@/shared/components/ConfirmPopover.vue';
import DrilldownPanel from '@/shared/components/DrilldownPanel.vue';
import Tooltip from '@/shared/components/Tooltip.vue';
import { escapeStackDepth } from '@/shared/overlay/escapeStack';
import { useFocusTrap } from '@/shared/overlay/focusTrap';

const mounted: VueWrapper[] = [];
function attach<T extends VueWrapper>(w: T): T {
  mounted.push(w);
  return w;
}
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  document.body.innerHTML = '';
});

function press(key: string, init: KeyboardEventInit = {}) {
  const target = document.activeElement ?? document.body;
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

/** Two stacked dialogs whose owner removes each on close, like the real callers. */
const Stacked = defineComponent({
  setup() {
    const lower = ref(true);
    const upper = ref(true);
    return () => [
      lower.value &&
        h(BaseDialog, { title: '下层', onClose: () => (lower.value = false) }, () => h('button', { id: 'lower-btn' }, 'a')),
      upper.value &&
        h(BaseDialog, { title: '上层', onClose: () => (upper.value = false) }, () => [
          h('button', { id: 'first' }, '一'),
          h('input', { id: 'middle' }),
          h('button', { id: 'disabled', disabled: true }, 'x'),
          h('button', { id: 'last' }, '二'),
        ]),
    ];
  },
});

const dialogs = () => document.querySelectorAll('[role="dialog"]');

describe('Escape stack', () => {
  it('closes only the topmost dialog, then the one below', async () => {
    attach(mount(Stacked, { attachTo: document.body }));
    expect(escapeStackDepth()).toBe(2);
    press('Escape');
    await nextTick();
    expect(Array.from(dialogs()).map((d) => d.getAttribute('aria-label'))).toEqual(['下层']);
    press('Escape');
    await nextTick();
    expect(dialogs()).toHaveLength(0);
    expect(escapeStackDepth()).toBe(0);
  });

  it('removes a dialog unmounted from the middle and keeps the topmost in place', async () => {
    const Three = defineComponent({
      setup(_, { expose }) {
        const open = ref([true, true, true]);
        expose({ open });
        return () =>
          open.value.map(
            (o, i) => o && h(BaseDialog, { title: `d${i}`, onClose: () => (open.value = open.value.map((v, j) => (j === i ? false : v))) }),
          );
      },
    });
    const w = attach(mount(Three, { attachTo: document.body }));
    (w.vm as unknown as { open: boolean[] }).open = [true, false, true];
    await nextTick();
    expect(escapeStackDepth()).toBe(2);
    press('Escape');
    await nextTick();
    expect(Array.from(dialogs()).map((d) => d.getAttribute('aria-label'))).toEqual(['d0']);
  });

  it('paints an overlay opened from another above it, even when it comes first in the document', async () => {
    // The review queue sits before the wizard in its host: mounted second, it must still be on top.
    const Host = defineComponent({
      setup(_, { expose }) {
        const queue = ref(false);
        expose({ queue });
        return () => [queue.value && h(BaseDialog, { title: '队列', onClose: () => (queue.value = false) }), h(BaseDialog, { title: '向导' })];
      },
    });
    const w = attach(mount(Host, { attachTo: document.body }));
    (w.vm as unknown as { queue: boolean }).queue = true;
    await nextTick();
    const level = (label: string) =>
      (document.querySelector(`[aria-label="${label}"]`)!.parentElement as HTMLElement).style.zIndex;
    expect(level('向导')).toBe('calc(var(--z-dialog) + 0)');
    expect(level('队列')).toBe('calc(var(--z-dialog) + 1)');
    press('Escape');
    await nextTick();
    expect(Array.from(dialogs()).map((d) => d.getAttribute('aria-label'))).toEqual(['向导']);
  });

  it('lets an open tooltip inside a dialog take the first Escape', async () => {
    vi.useFakeTimers();
    try {
      const onClose = vi.fn();
      attach(
        mount(
          defineComponent({
            setup: () => () =>
              h(BaseDialog, { title: '提示', onClose }, () =>
                h(Tooltip, { content: '帮助' }, () => h('button', { id: 'help' }, '?')),
              ),
          }),
          { attachTo: document.body },
        ),
      );
      const wrap = document.querySelector('.tooltip-wrap')!;
      wrap.dispatchEvent(new MouseEvent('mouseenter'));
      await vi.advanceTimersByTimeAsync(300);
      expect(document.querySelector<HTMLElement>('[role="tooltip"]')!.style.display).not.toBe('none');
      press('Escape');
      await nextTick();
      expect(onClose).not.toHaveBeenCalled();
      expect(document.querySelector<HTMLElement>('[role="tooltip"]')!.style.display).toBe('none');
      press('Escape');
      expect(onClose).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('focus trap', () => {
  beforeEach(() => {
    attach(mount(Stacked, { attachTo: document.body }));
  });
  const upperPanel = () => dialogs()[1] as HTMLElement;

  it('moves focus to the panel on mount', () => {
    expect(document.activeElement).toBe(upperPanel());
  });

  // WebKitGTK sends Shift+Tab with the key "Unidentified" and the code "Tab".
  const WEBKIT_SHIFT_TAB = { key: 'Unidentified', code: 'Tab' };
  it.each([
    ['Shift+Tab on the panel goes to the last element', null, true, 'last', {}],
    ['Shift+Tab on the first element (the close button) wraps to the last', 'close', true, 'last', {}],
    ['Tab on the last element wraps to the first', 'last', false, 'close', {}],
    ['Shift+Tab as WebKitGTK reports it, on the panel', null, true, 'last', WEBKIT_SHIFT_TAB],
    ['Shift+Tab as WebKitGTK reports it, on the first element', 'close', true, 'last', WEBKIT_SHIFT_TAB],
  ])('%s', (_label, from, shift, to, reported: { key?: string; code?: string }) => {
    const closeButton = upperPanel().querySelector<HTMLElement>('button[aria-label="关闭上层"]')!;
    const byId = (id: string) => (id === 'close' ? closeButton : document.getElementById(id)!);
    if (from) byId(from).focus();
    const event = press(reported.key ?? 'Tab', { shiftKey: shift, code: reported.code ?? 'Tab' });
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId(to));
  });

  it('lets only the topmost trap act: an empty overlay below does not cancel Tab in the dialog above', () => {
    const EmptyOverlay = defineComponent({
      setup() {
        const el = ref<HTMLElement | null>(null);
        useFocusTrap(el);
        return () => h('div', { ref: el, tabindex: -1 });
      },
    });
    attach(
      mount(
        defineComponent({
          setup: () => () => [h(EmptyOverlay), h(BaseDialog, { title: '上' }, () => [h('input', { id: 'a' }), h('input', { id: 'b' })])],
        }),
        { attachTo: document.body },
      ),
    );
    document.getElementById('a')!.focus();
    expect(press('Tab').defaultPrevented).toBe(false);
  });

  it('lets Tab move normally between inner elements', () => {
    document.getElementById('first')!.focus();
    const event = press('Tab');
    expect(event.defaultPrevented).toBe(false);
  });
});

describe('BaseDialog', () => {
  it('keeps focus on a panel without focusable elements', () => {
    attach(mount(BaseDialog, { props: { title: '空' }, slots: { default: () => h('p', '无按钮') }, attachTo: document.body }));
    const panel = document.querySelector<HTMLElement>('[role="dialog"]')!;
    // the close button is focusable; make it unreachable to test an empty trap
    panel.querySelector('button')!.setAttribute('tabindex', '-1');
    for (const shiftKey of [false, true]) {
      const event = press('Tab', { shiftKey });
      expect(event.defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(panel);
    }
  });

  it('closes on a backdrop click and the close button, not on a click inside', async () => {
    const w = attach(mount(BaseDialog, { props: { title: '设置', ariaLabel: '设置对话框', width: '480px' }, attachTo: document.body }));
    const panel = w.get('[role="dialog"]');
    expect(panel.attributes('aria-label')).toBe('设置对话框');
    expect(panel.attributes('style')).toContain('--dialog-width: 480px');
    await panel.trigger('click');
    expect(w.emitted('close')).toBeUndefined();
    await w.get('.base-dialog-backdrop').trigger('click');
    await w.get('button[aria-label="关闭设置"]').trigger('click');
    expect(w.emitted('close')).toHaveLength(2);
  });
});

describe('DrilldownPanel', () => {
  it.each([
    ['over a dialog', true, 'calc(var(--z-dialog) + 1)', ['下层']],
    ['beside the view', false, '', []],
  ])('opened %s: raised above it and closed first by Escape only then', async (_n, withDialog, zIndex, left) => {
    const Host = defineComponent({
      setup(_, { expose }) {
        const drawer = ref(false);
        const dialog = ref(withDialog);
        expose({ drawer });
        return () => [
          dialog.value && h(BaseDialog, { title: '下层', onClose: () => (dialog.value = false) }),
          h(DrilldownPanel, { open: drawer.value, onClose: () => (drawer.value = false) }, () => h('p', '线索')),
        ];
      },
    });
    const w = attach(mount(Host, { attachTo: document.body }));
    (w.vm as unknown as { drawer: boolean }).drawer = true;
    await nextTick();
    const aside = () => document.querySelector('aside') as HTMLElement;
    expect(aside().style.zIndex).toBe(zIndex);
    press('Escape');
    await nextTick();
    expect(aside().dataset.open).toBe(withDialog ? 'false' : 'true');
    expect(Array.from(dialogs()).map((d) => d.getAttribute('aria-label'))).toEqual(left);
  });

  it('is inert and empty while closed, shows content while open, hides after the close transition', async () => {
    vi.useFakeTimers();
    try {
      const w = attach(mount(DrilldownPanel, { props: { open: false }, slots: { default: () => h('button', '详情') } }));
      const aside = () => w.get('aside');
      expect(aside().attributes('aria-label')).toBe('下钻面板');
      expect(aside().attributes('data-open')).toBe('false');
      expect(aside().attributes()).toHaveProperty('inert');
      expect(w.find('button').exists()).toBe(false);
      await w.setProps({ open: true });
      expect(aside().attributes()).not.toHaveProperty('inert');
      expect(w.find('button').exists()).toBe(true);
      await w.setProps({ open: false });
      expect(aside().classes()).not.toContain('is-hidden');
      await vi.advanceTimersByTimeAsync(320);
      expect(aside().classes()).toContain('is-hidden');
    } finally {
      vi.useRealTimers();
    }
  });

  it('leaves no hide timer behind when it goes while closing', async () => {
    vi.useFakeTimers();
    try {
      const w = mount(DrilldownPanel, { props: { open: true } });
      await w.setProps({ open: false });
      expect(vi.getTimerCount()).toBe(1);
      w.unmount();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Tooltip timing', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function tooltip(props: Record<string, unknown> = {}) {
    const w = attach(mount(Tooltip, { props: { content: '完整文本', ...props }, slots: { default: () => h('button', '触发') }, attachTo: document.body }));
    return { w, area: w.get('.tooltip-wrap').element, isOpen: () => w.get('[role="tooltip"]').isVisible() };
  }

  it.each([
    ['leaving 150 ms after entering opens nothing', 150, [[400, false]]],
    ['leaving 250 ms after entering opens at 300 and closes at 370', 250, [[299, false], [300, true], [369, true], [370, false]]],
  ] as const)('%s', async (_label, leaveAt, checks) => {
    const { area, isOpen } = tooltip();
    area.dispatchEvent(new MouseEvent('mouseenter'));
    await vi.advanceTimersByTimeAsync(leaveAt);
    let now: number = leaveAt;
    area.dispatchEvent(new MouseEvent('mouseleave'));
    for (const [t, open] of checks) {
      await vi.advanceTimersByTimeAsync(t - now);
      now = t;
      expect(isOpen()).toBe(open);
    }
  });

  it('stays open when the pointer moves onto the bubble within 120 ms', async () => {
    const { w, area, isOpen } = tooltip();
    area.dispatchEvent(new MouseEvent('mouseenter'));
    await vi.advanceTimersByTimeAsync(300);
    area.dispatchEvent(new MouseEvent('mouseleave'));
    await vi.advanceTimersByTimeAsync(100);
    w.get('[role="tooltip"]').element.dispatchEvent(new MouseEvent('mouseenter'));
    await vi.advanceTimersByTimeAsync(500);
    expect(isOpen()).toBe(true);
  });

  it('closes at once when disabled, and points the trigger at the bubble', async () => {
    const { w, area, isOpen } = tooltip();
    const bubbleId = w.get('[role="tooltip"]').attributes('id');
    expect(w.get('button').attributes('aria-describedby')).toBe(bubbleId);
    area.dispatchEvent(new MouseEvent('mouseenter'));
    await vi.advanceTimersByTimeAsync(300);
    await w.setProps({ disabled: true });
    expect(isOpen()).toBe(false);
    await w.setProps({ ariaDescribedby: false });
    expect(w.get('button').attributes('aria-describedby')).toBeUndefined();
  });

  it('gives every tooltip its own id', () => {
    const a = tooltip().w.get('[role="tooltip"]').attributes('id');
    const b = tooltip().w.get('[role="tooltip"]').attributes('id');
    expect(a).not.toBe(b);
  });
});

describe('ConfirmPopover', () => {
  const Owner = defineComponent({
    props: { initiallyOpen: Boolean },
    setup(props) {
      const open = ref(props.initiallyOpen);
      const confirmed = ref(0);
      return () =>
        h('div', [
          h('button', { id: 'trigger', onClick: () => (open.value = !open.value) }, '拒绝'),
          h(ConfirmPopover, {
            open: open.value,
            onCancel: () => (open.value = false),
            onConfirm: () => {
              confirmed.value++;
              open.value = false;
            },
          }),
          h('div', { id: 'outside' }, 'elsewhere'),
          h('span', { id: 'confirmed' }, String(confirmed.value)),
        ]);
    },
  });

  async function openIt() {
    attach(mount(Owner, { attachTo: document.body }));
    const trigger = document.getElementById('trigger')!;
    trigger.focus();
    trigger.click();
    await nextTick();
    await nextTick();
    return trigger;
  }
  const card = () => document.querySelector('.popover-card');

  it('focuses 取消 first and shows the default texts', async () => {
    await openIt();
    expect(document.activeElement?.textContent).toBe('取消');
    expect(card()?.querySelector('[aria-label="确认拒绝？"]')).not.toBeNull();
    expect(card()?.textContent).toContain('该线索将不再进入发信流程。');
  });

  it.each([
    ['Escape', () => press('Escape')],
    ['an outside press', () => document.getElementById('outside')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['a scroll anywhere', () => document.getElementById('outside')!.dispatchEvent(new Event('scroll'))],
  ])('closes on %s and gives focus back to the trigger', async (_label, act) => {
    const trigger = await openIt();
    act();
    await nextTick();
    expect(card()).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('leaves a press on the trigger to the trigger', async () => {
    const trigger = await openIt();
    trigger.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await nextTick();
    expect(card()).not.toBeNull();
  });

  it('wraps Tab inside the card and confirms', async () => {
    await openIt();
    const [cancel, confirm] = Array.from(card()!.querySelectorAll('button'));
    press('Tab', { shiftKey: true });
    expect(document.activeElement).toBe(confirm);
    press('Tab');
    expect(document.activeElement).toBe(cancel);
    // Shift+Tab as WebKitGTK reports it wraps the same way.
    press('Unidentified', { shiftKey: true, code: 'Tab' });
    expect(document.activeElement).toBe(confirm);
    confirm!.click();
    await nextTick();
    expect(document.getElementById('confirmed')!.textContent).toBe('1');
  });

  it('keeps an enclosing dialog open on Escape', async () => {
    const onClose = vi.fn();
    attach(
      mount(
        defineComponent({
          setup: () => () => h(BaseDialog, { title: 'd', onClose }, () => h(Owner)),
        }),
        { attachTo: document.body },
      ),
    );
    document.getElementById('trigger')!.focus();
    document.getElementById('trigger')!.click();
    await nextTick();
    await nextTick();
    press('Escape');
    await nextTick();
    expect(card()).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
  });
});
