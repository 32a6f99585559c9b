import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, KeepAlive, nextTick, onActivated, onMounted, ref, type Component } from 'vue';
import { LAZY_LOADING_DELAY_MS, lazyComponent } from './lazyView';

const Real = defineComponent({
  props: { label: { type: String, default: '' } },
  setup: (props) => () => h('p', { class: 'real' }, props.label),
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

// The async wrapper is mounted inside a host, as the workspace mounts it.
const host = (lazy: Component, props: Record<string, unknown>) => mount(defineComponent({ render: () => h(lazy, props) }));

const settle = async () => {
  await vi.advanceTimersByTimeAsync(1);
  await nextTick();
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.useRealTimers());

describe('lazyComponent', () => {
  it('shows nothing for a quick load and a loading state only after the delay', async () => {
    const load = deferred<typeof Real>();
    const Lazy = lazyComponent(() => load.promise);
    const w = host(Lazy, { label: '线索' });
    await vi.advanceTimersByTimeAsync(LAZY_LOADING_DELAY_MS - 1);
    expect(w.find('[data-lazy-state]').exists()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.get('[data-lazy-state]').attributes('data-lazy-state')).toBe('loading');
    load.resolve(Real);
    await settle();
    expect(w.get('.real').text()).toBe('线索');
    expect(w.find('[data-lazy-state]').exists()).toBe(false);
  });

  it('tries a failed load once more before giving up', async () => {
    const loader = vi.fn().mockRejectedValueOnce(new Error('net')).mockResolvedValueOnce(Real);
    const w = host(lazyComponent(loader), { label: 'x' });
    await settle();
    expect(loader).toHaveBeenCalledTimes(2);
    expect(w.get('.real').text()).toBe('x');
  });

  it.each([
    ['area', false],
    ['overlay', true],
  ] as const)('shows a failure in the %s placement with its detail, not an empty space', async (placement, closable) => {
    const Lazy = lazyComponent(() => Promise.reject(new TypeError('Importing a module script failed.')), placement);
    const onClose = vi.fn();
    const w = host(Lazy, { label: 'x', onClose });
    await settle();
    const state = w.get('[data-lazy-state="error"]');
    expect(state.classes()).toContain(`lazy-state--${placement}`);
    expect(state.get('[role=alert]').text()).toContain('界面加载失败');
    expect(state.text()).toContain('详情：Importing a module script failed.');
    // The bindings meant for the real component do not land on the element.
    expect(state.attributes('label')).toBeUndefined();
    expect(w.find('button').exists()).toBe(closable);
    if (closable) {
      await w.get('button').trigger('click');
      expect(onClose).toHaveBeenCalledTimes(1);
    }
    expect(console.error).toHaveBeenCalledWith('component script failed to load:', expect.any(TypeError));
  });
});

describe('lazyComponent kept alive', () => {
  it('creates a view whose script arrived while it was hidden only when it is shown again', async () => {
    const load = deferred<Component>();
    const mounted = vi.fn();
    const activated = vi.fn();
    const Slow = defineComponent({
      setup() {
        onMounted(mounted);
        onActivated(activated);
        return () => h('p', { class: 'slow' }, 'slow');
      },
    });
    const Other = defineComponent({ render: () => h('p', { class: 'other' }, 'other') });
    const views: Record<string, Component> = { slow: lazyComponent(() => load.promise, 'area', { keptAlive: true }), other: Other };
    const current = ref('slow');
    const w = mount(defineComponent({ render: () => h(KeepAlive, null, [h(views[current.value]!, { key: current.value })]) }));
    current.value = 'other';
    await settle();
    load.resolve(Slow);
    await settle();
    expect(mounted).not.toHaveBeenCalled();
    current.value = 'slow';
    await settle();
    expect(w.get('.slow').text()).toBe('slow');
    expect(mounted).toHaveBeenCalledTimes(1);
    expect(activated).toHaveBeenCalledTimes(1);
    // Kept from here on: leaving and coming back does not create it again.
    current.value = 'other';
    await settle();
    current.value = 'slow';
    await settle();
    expect(mounted).toHaveBeenCalledTimes(1);
    expect(activated).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['arrives late', false],
    ['was loaded before', true],
  ])('tells a kept-alive view of each activation once when its script %s', async (_name, preloaded) => {
    const activated = vi.fn();
    const Counted = defineComponent({
      setup() {
        onActivated(activated);
        return () => h('p', { class: 'counted' }, 'c');
      },
    });
    const Lazy = lazyComponent(async () => Counted, 'area', { keptAlive: true });
    if (preloaded) host(Lazy, {}).unmount();
    await settle();
    const current = ref('lazy');
    const views: Record<string, Component> = { lazy: Lazy, other: defineComponent({ render: () => h('i') }) };
    const w = mount(defineComponent({ render: () => h(KeepAlive, null, [h(views[current.value]!, { key: current.value })]) }));
    await settle();
    expect(w.find('.counted').exists()).toBe(true);
    expect(activated).toHaveBeenCalledTimes(1);
    activated.mockClear();
    current.value = 'other';
    await settle();
    current.value = 'lazy';
    await settle();
    expect(activated).toHaveBeenCalledTimes(1);
  });

  it('tries a failed script again when the component is shown the next time', async () => {
    const loader = vi.fn().mockRejectedValue(new Error('gone'));
    const Lazy = lazyComponent(loader);
    host(Lazy, {}).unmount();
    await settle();
    expect(loader).toHaveBeenCalledTimes(2);
    loader.mockResolvedValueOnce(Real);
    const w = host(Lazy, { label: '又来' });
    await settle();
    expect(w.get('.real').text()).toBe('又来');
  });
});
