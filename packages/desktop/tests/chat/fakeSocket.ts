// A WebSocket stand-in driven by the test, and a small scripted gateway on
// top of it that answers requests from handlers.

import type { SocketLike } from '@/chat/rpcClient';

type Kind = 'open' | 'error' | 'close' | 'message';
type Listener = (event: { data?: unknown }) => void;

export interface Frame {
  jsonrpc?: string;
  id?: string | number | null;
  method?: string;
  params?: Record<string, unknown>;
  result?: unknown;
  error?: { code?: number; message?: string };
}

export class FakeSocket implements SocketLike {
  readyState = 0;
  readonly sent: Frame[] = [];
  closeCalls = 0;
  throwOnSend: unknown = null;
  private readonly listeners = new Map<Kind, Set<Listener>>();
  onSend: ((frame: Frame) => void) | null = null;

  constructor(readonly url: string) {}

  addEventListener(type: Kind, listener: Listener): void {
    const set = this.listeners.get(type) ?? new Set();
    set.add(listener);
    this.listeners.set(type, set);
  }

  removeEventListener(type: Kind, listener: Listener): void {
    this.listeners.get(type)?.delete(listener);
  }

  send(data: string): void {
    if (this.throwOnSend !== null) throw this.throwOnSend;
    const frame = JSON.parse(data) as Frame;
    this.sent.push(frame);
    this.onSend?.(frame);
  }

  close(): void {
    this.closeCalls += 1;
  }

  private fire(type: Kind, event: { data?: unknown } = {}): void {
    for (const l of [...(this.listeners.get(type) ?? [])]) l(event);
  }

  open(): void {
    this.readyState = 1;
    this.fire('open');
  }

  fail(): void {
    this.fire('error');
  }

  /** The peer (or the network) closed the socket. */
  drop(): void {
    this.readyState = 3;
    this.fire('close');
  }

  receive(frame: unknown): void {
    this.fire('message', { data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }

  requests(method?: string): Frame[] {
    return this.sent.filter((f) => f.method !== undefined && (method === undefined || f.method === method));
  }

  replies(): Frame[] {
    return this.sent.filter((f) => f.method === undefined);
  }
}

export class SocketFactory {
  readonly sockets: FakeSocket[] = [];
  /** Called for each new socket, e.g. to open it at once. */
  onCreate: ((socket: FakeSocket) => void) | null = null;

  readonly create = (url: string): FakeSocket => {
    const socket = new FakeSocket(url);
    this.sockets.push(socket);
    this.onCreate?.(socket);
    return socket;
  };

  get last(): FakeSocket {
    const s = this.sockets.at(-1);
    if (!s) throw new Error('no socket created');
    return s;
  }
}

export type MethodHandler = (params: Record<string, unknown>, socket: FakeSocket) => unknown;

/**
 * Answers every request whose method has a handler (a thrown error becomes
 * an error frame); others stay unanswered. Sockets open on the next tick.
 */
export class FakeGateway {
  readonly factory = new SocketFactory();
  readonly handlers = new Map<string, MethodHandler>();
  refuseConnect = false;
  /** When set, a channel opens only with this `token` parameter. */
  acceptToken: string | null = null;

  constructor() {
    this.factory.onCreate = (socket) => {
      socket.onSend = (frame) => this.answer(socket, frame);
      queueMicrotask(() => {
        const token = new URL(socket.url).searchParams.get('token');
        if (this.refuseConnect || (this.acceptToken !== null && token !== this.acceptToken)) {
          socket.fail();
          socket.drop();
        } else {
          socket.open();
        }
      });
    };
    this.handle('client.capabilities', () => ({ ok: true }));
  }

  handle(method: string, handler: MethodHandler): this {
    this.handlers.set(method, handler);
    return this;
  }

  get socket(): FakeSocket {
    return this.factory.last;
  }

  allRequests(method: string): Frame[] {
    return this.factory.sockets.flatMap((s) => s.requests(method));
  }

  event(type: string, payload: unknown): void {
    this.socket.receive({ jsonrpc: '2.0', method: 'event', params: { type, payload } });
  }

  serverRequest(id: string | number, method: string, params: unknown): void {
    this.socket.receive({ jsonrpc: '2.0', id, method, params });
  }

  private answer(socket: FakeSocket, frame: Frame): void {
    if (frame.method === undefined) return;
    const handler = this.handlers.get(frame.method);
    if (!handler) return;
    queueMicrotask(() => {
      if (socket.readyState !== 1) return;
      try {
        const result = handler(frame.params ?? {}, socket);
        socket.receive({ jsonrpc: '2.0', id: frame.id, result: result ?? {} });
      } catch (error) {
        socket.receive({ jsonrpc: '2.0', id: frame.id, error: { code: -32000, message: (error as Error).message } });
      }
    });
  }
}

/** Lets queued microtasks and promise chains run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
