// Restarts the backend's revision bridge with the data-service token. Kept
// apart from the revision signal so that every data login can call it.

import { commands } from '@/bindings/commands';
import { readDataToken } from '@/bindings/vaultAuth';

/** With no token given, the one in the vault is used (null when there is none). */
export async function restartRevisionBridge(token?: string | null): Promise<void> {
  const value = token === undefined ? await readDataToken('revision-signal') : token || null;
  try {
    await commands.revisionStreamRestart(value);
  } catch (error) {
    console.error('[useRevisionSignal] bridge restart invoke failed:', error);
  }
}
