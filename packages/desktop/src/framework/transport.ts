// What a transport between the page and the desktop framework looks like;
// its own module so the native transport and the entry point share it
// without importing each other.

export type UnlistenFn = () => void;

export interface FrameworkEvent<T = unknown> {
  event: string;
  /** The listener's id; stays the same for every event it receives. */
  id?: number;
  payload: T;
}

export interface Transport {
  /** Resolves with the command's JSON reply; rejects with its JSON error value. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: FrameworkEvent) => void): Promise<UnlistenFn>;
  /** A plugin operation, subject to the capability check of the main window. */
  plugin(plugin: string, operation: string, args: Record<string, unknown>): Promise<unknown>;
}
