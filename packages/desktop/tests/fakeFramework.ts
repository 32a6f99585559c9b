// A scriptable stand-in for the desktop framework: commands and plugin
// operations answer from handlers, events are emitted by the test.

import { setTransport, type FrameworkEvent, type Transport } from '@/framework';

/** Throw `new CommandFailure(value)` from a handler to reject with a JSON error value. */
export class CommandFailure {
  constructor(readonly value: unknown) {}
}

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export class FakeFramework implements Transport {
  readonly calls: Call[] = [];
  readonly pluginCalls: Call[] = [];
  private readonly commands = new Map<string, Handler>();
  private readonly plugins = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(event: FrameworkEvent) => void>>();

  onCommand(name: string, handler: Handler): this {
    this.commands.set(name, handler);
    return this;
  }

  onPlugin(plugin: string, operation: string, handler: Handler): this {
    this.plugins.set(`${plugin}:${operation}`, handler);
    return this;
  }

  callsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    const handler = this.commands.get(name);
    if (!handler) throw new CommandFailure(`command ${name} is not available in this build yet`).value;
    return settle(() => handler(args));
  }

  async listen(event: string, handler: (event: FrameworkEvent) => void) {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  async plugin(plugin: string, operation: string, args: Record<string, unknown>): Promise<unknown> {
    const name = `${plugin}:${operation}`;
    this.pluginCalls.push({ name, args });
    const handler = this.plugins.get(name);
    if (!handler) throw new Error(`plugin operation ${name} not granted`);
    return settle(() => handler(args));
  }
}

async function settle(run: () => unknown): Promise<unknown> {
  try {
    return await run();
  } catch (error) {
    if (error instanceof CommandFailure) throw error.value;
    throw error;
  }
}

export function installFake(): FakeFramework {
  const fake = new FakeFramework();
  setTransport(fake);
  return fake;
}

/** An in-memory vault plugin that keeps records per client and a saved snapshot. */
export class FakeVault {
  records = new Map<string, number[]>();
  saved = new Map<string, number[]>();
  clients = new Set<string>();
  savedClients = new Set<string>();
  failNext: Partial<Record<string, unknown>> = {};
  password = 'vault-password';

  install(fake: FakeFramework): this {
    const op = (name: string, body: Handler) =>
      fake.onPlugin('vault', name, (args) => {
        if (name in this.failNext) {
          const err = this.failNext[name];
          delete this.failNext[name];
          throw err;
        }
        return body(args);
      });
    op('password', () => this.password);
    op('initialize', () => {
      this.records = new Map(this.saved);
      this.clients = new Set(this.savedClients);
      return null;
    });
    op('load_client', (a) => {
      if (!this.clients.has(String(a.client))) throw new Error('client not found');
      return null;
    });
    op('create_client', (a) => {
      this.clients.add(String(a.client));
      return null;
    });
    op('get_store_record', (a) => this.records.get(`${String(a.client)}/${String(a.key)}`) ?? null);
    op('save_store_record', (a) => {
      this.records.set(`${String(a.client)}/${String(a.key)}`, a.value as number[]);
      return null;
    });
    op('remove_store_record', (a) => {
      this.records.delete(`${String(a.client)}/${String(a.key)}`);
      return null;
    });
    op('save', () => {
      this.saved = new Map(this.records);
      this.savedClients = new Set(this.clients);
      return null;
    });
    fake.onPlugin('path', 'resolve_directory', () => '/data/app');
    fake.onPlugin('path', 'join', (a) => (a.paths as string[]).join('/'));
    return this;
  }

  putText(key: string, text: string, client = 'tirn-desktop'): void {
    const bytes = Array.from(new TextEncoder().encode(text));
    this.saved.set(`${client}/${key}`, bytes);
    this.savedClients.add(client);
    this.records.set(`${client}/${key}`, bytes);
    this.clients.add(client);
  }

  savedText(key: string, client = 'tirn-desktop'): string | undefined {
    const bytes = this.saved.get(`${client}/${key}`);
    return bytes ? new TextDecoder().decode(new Uint8Array(bytes)) : undefined;
  }
}
