// Typed operations of the encrypted vault plugin. Records are byte lists;
// nothing reaches the snapshot file until `save`.

import { pluginCall } from '@/framework';

const PLUGIN = 'vault';

export const vault = {
  /** The snapshot password, kept by the backend as a setting rather than in the page. */
  async password(): Promise<string> {
    const value = await pluginCall<unknown>(PLUGIN, 'password');
    if (typeof value !== 'string' || value === '') throw new Error('vault password unavailable');
    return value;
  },
  initialize: (path: string, password: string) => pluginCall<void>(PLUGIN, 'initialize', { path, password }),
  createClient: (path: string, client: string) => pluginCall<void>(PLUGIN, 'create_client', { path, client }),
  loadClient: (path: string, client: string) => pluginCall<void>(PLUGIN, 'load_client', { path, client }),
  async getStoreRecord(path: string, client: string, key: string): Promise<number[] | null> {
    const value = await pluginCall<unknown>(PLUGIN, 'get_store_record', { path, client, key });
    if (value === null || value === undefined) return null;
    if (!Array.isArray(value) || !value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
      throw new Error(`vault record ${key} is not a byte list`);
    }
    return value as number[];
  },
  saveStoreRecord: (path: string, client: string, key: string, value: number[]) =>
    pluginCall<void>(PLUGIN, 'save_store_record', { path, client, key, value }),
  removeStoreRecord: (path: string, client: string, key: string) =>
    pluginCall<void>(PLUGIN, 'remove_store_record', { path, client, key }),
  save: (path: string) => pluginCall<void>(PLUGIN, 'save', { path }),
};

export function encodeRecord(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}

export function decodeRecord(bytes: number[]): string {
  return new TextDecoder().decode(new Uint8Array(bytes));
}
