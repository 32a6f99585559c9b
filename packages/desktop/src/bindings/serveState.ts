// The local tool's published serve state: the addresses it serves on and the
// session token it accepts now. The tool writes a new token whenever it
// restarts its services, so the local road reads it again instead of keeping
// the one it started with.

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
