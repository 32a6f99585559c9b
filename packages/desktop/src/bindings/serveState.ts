// The local tool's published serve state: the addresses it serves on and the
// session token it accepts now. The tool writes a new token whenever it
// restarts its services, so the local road reads it again instead of keeping
// the one it started with.

import { readonly, ref } from 'vue';
import { commands } from './commands';
import type { ServeState } from './records';

export function gatewayUrlFromServe(serve: ServeState): string {
  const host = serve.bindHost === '0.0.0.0' ? '127.0.0.1' : serve.bindHost;
  // An IPv6 literal needs brackets in an address.
  const shown = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  return `http://${shown}:${serve.ostrelPort}`;
}

export function dataUrlFromServe(serve: ServeState): string {
  return `http://127.0.0.1:${serve.dataPort}`;
}

/**
 * The session token that the serve state holds for this gateway address, or
 * null when there is none, it cannot be read, or it names another gateway
 * (its token is never sent anywhere else).
 */
export async function currentServeToken(gatewayUrl: string): Promise<string | null> {
  try {
    const read = await commands.loadServeState();
    if (read.status === 'error' || !read.data || !read.data.token) return null;
    return sameAddress(gatewayUrlFromServe(read.data), gatewayUrl) ? read.data.token : null;
  } catch (error) {
    console.warn('serve state re-read failed:', error);
    return null;
  }
}

export function sameAddress(a: string, b: string): boolean {
  try {
    const x = new URL(a);
    const y = new URL(b);
    return x.protocol === y.protocol && x.host === y.host;
  } catch {
    return false;
  }
}

// The active profile as this machine's serve state names it: one source for every place that
// shows it (the settings, the status dialog), read again after anything that may switch it.
// null: not read yet; '' : read, but the state names none or could not be read.
const activeProfile = ref<string | null>(null);
let profileRead = 0;

export function useActiveProfile() {
  return {
    name: readonly(activeProfile),
    /** Reads the serve state again; an answer overtaken by a later read or a `set` writes nothing. */
    async refresh(): Promise<string> {
      const mine = ++profileRead;
      let name = '';
      try {
        const read = await commands.loadServeState();
        name = (read.status === 'ok' && read.data?.profile) || '';
      } catch (error) {
        console.warn('当前 profile 读取失败:', error);
      }
      if (mine === profileRead) activeProfile.value = name;
      return activeProfile.value ?? name;
    },
    /** A switch the tool confirmed. */
    set(name: string) {
      profileRead += 1;
      activeProfile.value = name;
    },
  };
}
