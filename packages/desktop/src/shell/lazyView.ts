// Views, dialogs and drawer panels are separate scripts, fetched the first
// time they are shown, so the start of the page parses only what it shows.

import { defineComponent, h, KeepAlive, onActivated, onBeforeUnmount, onDeactivated, onMounted, ref, shallowRef, type Component, type ShallowRef } from 'vue';
import LazyState from './components/LazyState.vue';

/** A load that ends sooner shows no loading state at all, so nothing flashes. */
export const LAZY_LOADING_DELAY_MS = 200;

export type LazyPlacement = 'area' | 'overlay';
type Loader = () => Promise<Component | { default: Component }>;

const componentOf = (m: Component | { default: Component }): Component =>
  typeof m === 'object' && m !== null && 'default' in m ? m.default : (m as Component);

/**
 * The component behind `load`: a loading state after the delay, and the
 * failure in place of the component when its script cannot be loaded (one
 * more attempt is made first; a later showing tries again). A view kept
 * alive that the user left before its script arrived is created only when
 * shown again, so it never runs as the active view while hidden; it is
 * told of its activation on creation as a view kept alive directly is.
 */
export function lazyComponent(
  load: Loader,
  placement: LazyPlacement = 'area',
  options: { keptAlive?: boolean } = {},
): Component {
  let resolved: Component | null = null;
  let pending: Promise<Component> | null = null;
  const fetchOnce = (): Promise<Component> =>
    (pending ??= load()
      .catch(() => load())
      .then((m) => (resolved = componentOf(m)))
      .catch((error: unknown) => {
        pending = null;
        throw error;
      }));

  return defineComponent({
    name: 'LazyComponent',
    inheritAttrs: false,
    setup(_props, { attrs }) {
      const component: ShallowRef<Component | null> = shallowRef(resolved);
      const error = shallowRef<unknown>(undefined);
      const slow = ref(false);
      const active = ref(true);
      let created = false;
      // Created in the first render, the view hears of its activation with
      // this wrapper's; created later, from a keep-alive of its own.
      let mounted = false;
      let nested = false;
      onMounted(() => (mounted = true));
      onActivated(() => (active.value = true));
      onDeactivated(() => (active.value = false));
      if (!component.value) {
        const timer = setTimeout(() => (slow.value = true), LAZY_LOADING_DELAY_MS);
        onBeforeUnmount(() => clearTimeout(timer));
        fetchOnce().then(
          (c) => (component.value = c),
          (e: unknown) => {
            console.error('component script failed to load:', e);
            error.value = e ?? new Error('unknown');
          },
        ).finally(() => clearTimeout(timer));
      }
      return () => {
        if (component.value && (active.value || created)) {
          if (!created) nested = !!options.keptAlive && mounted;
          created = true;
          const inner = h(component.value, attrs);
          return nested ? h(KeepAlive, null, [inner]) : inner;
        }
        if (error.value !== undefined) return h(LazyState, { placement, error: error.value, onClose: attrs.onClose as (() => void) | undefined });
        return slow.value && active.value ? h(LazyState, { placement }) : null;
      };
    },
  });
}
