// Restarts the backend's revision bridge with the data-service token. Kept
// apart from the revision signal so that every data login can call it.

import { commands } from '@/bindings/commands';
import { readDataToken } from '@/bindings/vaultAuth';

/**
 * With no token given, the one in the vault is used (null when there is none).
 * Resolves with whether the backend took the restart; a refusal is logged,
 * and the bridge's own state events tell the page whether it is live.
 */
export async function restartRevisionBridge(token?: string | null): Promise<boolean> {
  const value = token === undefined ? await readDataToken('revision-signal') : token || null;
  try {
    const result = await commands.revisionStreamRestart(value);
    if (result.status === 'ok') return true;
    console.error('[useRevisionSignal] bridge restart failed:', result.error);
  } catch (error) {
    console.error('[useRevisionSignal] bridge restart invoke failed:', error);
  }
  return false;
}
