// The page's interface to the desktop framework: backend commands, events
// and the plugin operations granted to the main window. Everything goes
// through one transport so tests can replace it with a fake.

import { createNativeTransport } from './native';
import type { FrameworkEvent, Transport, UnlistenFn } from './transport';

export type { FrameworkEvent, Transport, UnlistenFn } from './transport';

/** Emitted when the main window gains or loses the keyboard focus. */
export const WINDOW_FOCUS_EVENT = 'window-focus';
export const WINDOW_BLUR_EVENT = 'window-blur';

let current: Transport | null = null;
let nativeFactory: (() => Transport) | null = null;

/** Replaces the built-in native transport (for another host). */
export function registerNativeTransport(factory: () => Transport): void {
  nativeFactory = factory;
}

/** Tests install a fake; passing null returns to the native transport. */
export function setTransport(transport: Transport | null): void {
  current = transport;
}

function transport(): Transport {
  if (current) return current;
  current = nativeFactory ? nativeFactory() : createNativeTransport();
  return current;
}

function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(name, withoutUndefined(args)) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (event: FrameworkEvent<T>) => void): Promise<UnlistenFn> {
  return transport().listen(event, handler as (event: FrameworkEvent) => void);
}

export function pluginCall<T = unknown>(plugin: string, operation: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().plugin(plugin, operation, withoutUndefined(args)) as Promise<T>;
}

export const app = {
  version: () => pluginCall<string>('app', 'version'),
};

export const mainWindow = {
  show: () => pluginCall<void>('window', 'show', { label: 'main' }),
};

export const paths = {
  appDataDir: () => pluginCall<string>('path', 'resolve_directory', { directory: 'appData' }),
  join: (...parts: string[]) => pluginCall<string>('path', 'join', { paths: parts }),
};

export const opener = {
  openUrl: (url: string) => pluginCall<void>('opener', 'open_url', { url }),
};

export const notifications = {
  isPermissionGranted: () => pluginCall<boolean>('notification', 'is_permission_granted'),
  requestPermission: () => pluginCall<string>('notification', 'request_permission'),
  notify: (title: string, body: string) => pluginCall<void>('notification', 'notify', { title, body }),
};

export const processControl = {
  relaunch: () => pluginCall<void>('process', 'restart'),
};
