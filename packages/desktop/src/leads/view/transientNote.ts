// The short-lived note beside the basket bar: what a select-all or a batch
// action took in, or why it fell short.

import { onScopeDispose, ref } from 'vue';

const NOTE_MS = 4000;

export type NoteKind = 'info' | 'warn';

export function useTransientNote() {
  const note = ref<{ text: string; kind: NoteKind } | null>(null);
  let timer: ReturnType<typeof setTimeout> | null = null;

  function notify(text: string, kind: NoteKind = 'info') {
    note.value = { text, kind };
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      note.value = null;
    }, NOTE_MS);
  }

  onScopeDispose(() => {
    if (timer) clearTimeout(timer);
  });

  return { note, notify };
}
