// What was typed in the composer and not sent yet, one draft per
// conversation: kept while the chat view is away, never shown in another
// conversation's box, and forgotten with the login.

export interface ComposerDraft {
  text: string;
  /** The slug of the skill chosen for the text, if any. */
  skill: string | null;
}

const EMPTY: ComposerDraft = { text: '', skill: null };

export function useComposerDrafts() {
  const drafts = new Map<string, ComposerDraft>();
  // A conversation not stored yet has no id of its own; its draft stays under this one.
  const keyOf = (storedId: string | null): string => storedId ?? '';
  return {
    draftFor: (storedId: string | null): ComposerDraft => drafts.get(keyOf(storedId)) ?? EMPTY,
    keepDraft(storedId: string | null, draft: ComposerDraft): void {
      if (draft.text === '' && draft.skill === null) drafts.delete(keyOf(storedId));
      else drafts.set(keyOf(storedId), { ...draft });
    },
    /** The conversation shown goes on under another id: its draft goes with it, unless that one has its own. */
    move(from: string | null, to: string | null): void {
      const draft = drafts.get(keyOf(from));
      if (!draft || drafts.has(keyOf(to))) return;
      drafts.delete(keyOf(from));
      drafts.set(keyOf(to), draft);
    },
    clear: (): void => drafts.clear(),
  };
}
