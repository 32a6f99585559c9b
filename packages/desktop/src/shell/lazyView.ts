// Views, dialogs and drawer panels are separate scripts, fetched the first
// time they are shown, so the start of the page parses only what it shows.

import { defineAsyncComponent, h, type Component } from 'vue';
import LazyState from './components/LazyState.vue';

/** A load that ends sooner shows no loading state at all, so nothing flashes. */
export const LAZY_LOADING_DELAY_MS = 200;

export type LazyPlacement = 'area' | 'overlay';
type Loader = () => Promise<Component | { default: Component }>;

/**
 * The component behind `load`: a loading state after the delay, and the
 * failure in place of the component when its script cannot be loaded (one
 * more attempt is made first).
 */
export function lazyComponent(load: Loader, placement: LazyPlacement = 'area'): Component {
  return defineAsyncComponent({
    loader: load,
    delay: LAZY_LOADING_DELAY_MS,
    loadingComponent: { name: 'LazyLoading', inheritAttrs: false, render: () => h(LazyState, { placement }) },
    errorComponent: {
      name: 'LazyError',
      inheritAttrs: false,
      props: { error: { type: null, default: undefined } },
      emits: ['close'],
      setup(props, { emit }) {
        return () => h(LazyState, { placement, error: props.error ?? new Error('unknown'), onClose: () => emit('close') });
      },
    },
    onError(error, retry, fail, attempts) {
      if (attempts <= 1) retry();
      else {
        console.error('component script failed to load:', error);
        fail();
      }
    },
  });
}
