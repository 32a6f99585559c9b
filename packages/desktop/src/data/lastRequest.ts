// What the last data request found, for the status dialog: the health probe
// needs no login, so only a real request can tell that the service refuses it.

import { readonly, ref } from 'vue';
import type { DataViewError } from './dataService';

export interface LastDataRequest {
  /** When its answer came, in milliseconds. */
  at: number;
  /** Null: the service answered it. */
  error: DataViewError | null;
}

const last = ref<LastDataRequest | null>(null);

export function noteDataRequest(error: DataViewError | null): void {
  last.value = { at: Date.now(), error };
}

export function useLastDataRequest() {
  return readonly(last);
}

/** Sign-out and tests: nothing was asked under the next login yet. */
export function forgetLastDataRequest(): void {
  last.value = null;
}
