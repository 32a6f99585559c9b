// When a new conversation enters the stored session list, so that the list is
// read again: at its first reply, or when it is left or stopped after its first
// turn went out.

import { ref, type Ref } from 'vue';

export function useSessionListing(currentStoredId: Readonly<Ref<string | null>>) {
  /** Counts changes of the stored session list made here. */
  const sessionsChanged = ref(0);
  let awaitingFirstReply = false;
  /** The first turn of a new conversation reached the gateway: the stored list holds it now. */
  let firstTurnSent = false;

  function noteStored(): void {
    if (!awaitingFirstReply || !currentStoredId.value) return;
    awaitingFirstReply = false;
    firstTurnSent = false;
    sessionsChanged.value += 1;
  }

  return {
    sessionsChanged,
    /** A new session began: it is not listed until its first turn. */
    expectFirstReply(): void {
      awaitingFirstReply = true;
    },
    /** A resumed session is listed already. */
    listedAlready(): void {
      awaitingFirstReply = false;
    },
    /** The gateway took a prompt. */
    turnSent(): void {
      if (awaitingFirstReply) firstTurnSent = true;
    },
    replyDone: noteStored,
    /** A stopped first turn may have had no answer to its submit yet; a prompt shown is enough. */
    turnStopped(promptShown: boolean): void {
      if (firstTurnSent || promptShown) noteStored();
    },
    /** Leaving a conversation whose first turn went out, stopped or unanswered: it is listed all the same. */
    leaving(): void {
      if (firstTurnSent) noteStored();
      firstTurnSent = false;
    },
  };
}

export type SessionListing = ReturnType<typeof useSessionListing>;
