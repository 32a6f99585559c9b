// JSON-RPC 2.0 over the gateway's WebSocket channel: one socket, requests
// matched by id with time-outs, events, and requests the gateway sends to us.
// Knows nothing of sessions or chat.

export type ConnectionState = 'idle' | 'connecting' | 'open' | 'closed' | 'error';

/** The part of the platform WebSocket that the client uses; tests pass a fake. */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  addEventListener(type: 'open' | 'error' | 'close' | 'message', listener: (event: { data?: unknown }) => void): void;
  removeEventListener(type: 'open' | 'error' | 'close' | 'message', listener: (event: { data?: unknown }) => void): void;
}

const SOCKET_OPEN = 1;

export interface RpcClientOptions {
  closedErrorMessage?: string;
  connectErrorMessage?: string;
  connectTimeoutMs?: number;
  createRequestId?: (counter: number) => string;
  notConnectedErrorMessage?: string;
  requestIdPrefix?: string;
  requestTimeoutMs?: number;
  /** Returning nothing falls back to the platform WebSocket. */
  socketFactory?: (url: string) => SocketLike | null | undefined;
}

export type JsonObject = Record<string, unknown>;

export interface ServerRequest {
  id: string;
  method: string;
  params: JsonObject;
}

export type EventParams = JsonObject & { type: string; payload?: unknown };

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout> | null;
}

export function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function abortError(): Error {
  const error = new Error('Aborted');
  error.name = 'AbortError';
  return error;
}

export function isAbortError(error: unknown): boolean {
  return error instanceof Error && error.name === 'AbortError';
}

export class GatewayRpcClient {
  private readonly opts: Required<Omit<RpcClientOptions, 'socketFactory' | 'createRequestId'>> & {
    socketFactory?: RpcClientOptions['socketFactory'];
    createRequestId: (counter: number) => string;
  };
  private nextId = 0;
  private readonly pending = new Map<string, Pending>();
  private readonly serverRequestHandlers = new Map<string, (request: ServerRequest) => void>();
  private readonly eventHandlers = new Map<string, Set<(params: EventParams) => void>>();
  private readonly stateHandlers = new Set<(state: ConnectionState) => void>();
  private socket: SocketLike | null = null;
  private connectInFlight: Promise<void> | null = null;
  // Settles a connect under way when `close` drops its socket, so no caller waits forever.
  private abandonConnect: (() => void) | null = null;
  private state: ConnectionState = 'idle';

  constructor(options: RpcClientOptions = {}) {
    const prefix = options.requestIdPrefix ?? 'r';
    this.opts = {
      closedErrorMessage: options.closedErrorMessage ?? 'WebSocket closed',
      connectErrorMessage: options.connectErrorMessage ?? 'WebSocket connection failed',
      connectTimeoutMs: options.connectTimeoutMs ?? 15_000,
      notConnectedErrorMessage: options.notConnectedErrorMessage ?? 'gateway not connected',
      requestIdPrefix: prefix,
      requestTimeoutMs: options.requestTimeoutMs ?? 120_000,
      socketFactory: options.socketFactory,
      createRequestId: options.createRequestId ?? ((n) => `${prefix}${n}`),
    };
  }

  get connectionState(): ConnectionState {
    return this.state;
  }

  connect(url: string): Promise<void> {
    if (this.socket && this.socket.readyState === SOCKET_OPEN && this.state === 'open') return Promise.resolve();
    if (this.connectInFlight) return this.connectInFlight;
    const attempt = this.openSocket(url);
    this.connectInFlight = attempt;
    const forget = () => {
      if (this.connectInFlight === attempt) this.connectInFlight = null;
    };
    attempt.then(forget, forget);
    return attempt;
  }

  private openSocket(url: string): Promise<void> {
    this.setState('connecting');
    let socket: SocketLike;
    try {
      socket = this.opts.socketFactory?.(url) ?? (new WebSocket(url) as unknown as SocketLike);
    } catch {
      this.setState('error');
      return Promise.reject(new Error(this.opts.connectErrorMessage));
    }
    this.socket = socket;
    const current = () => this.socket === socket;

    socket.addEventListener('message', (event) => {
      if (current()) this.handleMessage(event.data);
    });
    socket.addEventListener('close', () => {
      if (!current()) return;
      this.socket = null;
      this.setState('closed');
      this.failAll(this.opts.closedErrorMessage);
    });

    return new Promise<void>((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | null = null;
      const done = () => {
        socket.removeEventListener('open', onOpen);
        socket.removeEventListener('error', onError);
        if (timer !== null) clearTimeout(timer);
        timer = null;
        if (this.abandonConnect === abandon) this.abandonConnect = null;
      };
      const abandon = () => {
        done();
        reject(new Error(this.opts.connectErrorMessage));
      };
      this.abandonConnect = abandon;
      const onOpen = () => {
        done();
        if (!current()) return;
        this.setState('open');
        resolve();
        this.request('client.capabilities', { server_requests: true }).catch((error: unknown) =>
          console.warn('client.capabilities failed（HITL 可能不可用）:', error),
        );
      };
      const onError = () => {
        done();
        if (!current()) return;
        this.setState('error');
        reject(new Error(this.opts.connectErrorMessage));
      };
      socket.addEventListener('open', onOpen);
      socket.addEventListener('error', onError);
      if (this.opts.connectTimeoutMs > 0) {
        timer = setTimeout(() => {
          done();
          if (!current()) return;
          try {
            socket.close();
          } catch {
            // the socket is dropped either way
          }
          this.socket = null;
          this.setState('error');
          reject(new Error(this.opts.connectErrorMessage));
        }, this.opts.connectTimeoutMs);
      }
    });
  }

  close(): void {
    const socket = this.socket;
    if (!socket) return;
    const abandon = this.abandonConnect;
    this.abandonConnect = null;
    try {
      socket.close();
    } catch {
      // dropped below whatever happened
    }
    this.socket = null;
    this.connectInFlight = null;
    this.setState('closed');
    this.failAll(this.opts.closedErrorMessage);
    abandon?.();
  }

  on(type: string, handler: (params: EventParams) => void): () => void {
    const set = this.eventHandlers.get(type) ?? new Set();
    set.add(handler);
    this.eventHandlers.set(type, set);
    return () => {
      set.delete(handler);
    };
  }

  onAny(handler: (params: EventParams) => void): () => void {
    return this.on('*', handler);
  }

  onEvent(handler: (params: EventParams) => void): () => void {
    return this.onAny(handler);
  }

  onState(handler: (state: ConnectionState) => void): () => void {
    this.stateHandlers.add(handler);
    handler(this.state);
    return () => {
      this.stateHandlers.delete(handler);
    };
  }

  request<T = unknown>(method: string, params: JsonObject = {}, timeoutMs?: number, signal?: AbortSignal): Promise<T> {
    const socket = this.socket;
    if (!socket || socket.readyState !== SOCKET_OPEN) return Promise.reject(new Error(this.opts.notConnectedErrorMessage));
    if (signal?.aborted) return Promise.reject(abortError());
    this.nextId += 1;
    const id = this.opts.createRequestId(this.nextId);
    const timeout = timeoutMs ?? this.opts.requestTimeoutMs;

    return new Promise<T>((resolve, reject) => {
      const onAbort = () => {
        const entry = this.pending.get(id);
        if (!entry) return;
        this.pending.delete(id);
        if (entry.timer !== null) clearTimeout(entry.timer);
        entry.reject(abortError());
      };
      const cleanup = () => signal?.removeEventListener('abort', onAbort);
      const entry: Pending = {
        resolve: (value) => {
          cleanup();
          resolve(value as T);
        },
        reject: (error) => {
          cleanup();
          reject(error);
        },
        timer: null,
      };
      if (timeout > 0) {
        entry.timer = setTimeout(() => {
          if (this.pending.get(id) !== entry) return;
          this.pending.delete(id);
          entry.reject(new Error(`request timed out: ${method}`));
        }, timeout);
      }
      this.pending.set(id, entry);
      signal?.addEventListener('abort', onAbort);
      try {
        socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
      } catch (error) {
        this.pending.delete(id);
        if (entry.timer !== null) clearTimeout(entry.timer);
        entry.reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  onServerRequest(method: string, handler: (request: ServerRequest) => void): () => void {
    this.serverRequestHandlers.set(method, handler);
    return () => {
      if (this.serverRequestHandlers.get(method) === handler) this.serverRequestHandlers.delete(method);
    };
  }

  dispatchServerRequest(request: { id: string; method: string; params?: unknown }): void {
    const params = isObject(request.params) ? request.params : {};
    const handler = this.serverRequestHandlers.get(request.method);
    if (!handler) {
      this.respondError(request.id, -32601, `method not supported by tirn desktop: ${request.method}`);
      return;
    }
    handler({ id: request.id, method: request.method, params });
  }

  respond(id: string, result: unknown): void {
    this.sendBestEffort({ jsonrpc: '2.0', id, result });
  }

  respondError(id: string, code: number, message: string): void {
    this.sendBestEffort({ jsonrpc: '2.0', id, error: { code, message } });
  }

  private sendBestEffort(frame: JsonObject): void {
    if (!this.socket) return;
    try {
      this.socket.send(JSON.stringify(frame));
    } catch (error) {
      console.warn('server request response failed:', error);
    }
  }

  private handleMessage(data: unknown): void {
    let frame: unknown;
    try {
      frame = JSON.parse(typeof data === 'string' ? data : String(data));
    } catch {
      return;
    }
    if (!isObject(frame)) return;
    const { id, method } = frame;
    if (method !== undefined && method !== 'event') {
      if (id === undefined || id === null || typeof method !== 'string') return;
      this.dispatchServerRequest({ id: String(id), method, params: frame.params });
      return;
    }
    if (id !== undefined && id !== null) {
      const key = typeof id === 'string' ? id : String(id);
      const entry = this.pending.get(key);
      if (!entry) return;
      this.pending.delete(key);
      if (entry.timer !== null) clearTimeout(entry.timer);
      if (frame.error !== undefined && frame.error !== null) {
        const message = isObject(frame.error) && typeof frame.error.message === 'string' ? frame.error.message : '';
        entry.reject(new Error(message || 'Ostrel RPC failed'));
      } else {
        entry.resolve(frame.result);
      }
      return;
    }
    if (method === 'event' && isObject(frame.params)) {
      const params = frame.params;
      if (typeof params.type !== 'string' || params.type === '') return;
      const event = params as EventParams;
      for (const handler of [...(this.eventHandlers.get(event.type) ?? [])]) handler(event);
      for (const handler of [...(this.eventHandlers.get('*') ?? [])]) handler(event);
    }
  }

  private setState(next: ConnectionState): void {
    if (next === this.state) return;
    this.state = next;
    for (const handler of [...this.stateHandlers]) handler(next);
  }

  private failAll(message: string): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const entry of entries) {
      if (entry.timer !== null) clearTimeout(entry.timer);
      entry.reject(new Error(message));
    }
  }
}

export interface WsUrlParts {
  protocol?: string;
  host?: string;
  basePath?: string;
  path?: string;
  params?: Record<string, string>;
  authParam?: [string, string];
}

export function buildWsUrl(parts: WsUrlParts): string {
  const loc = typeof window !== 'undefined' ? window.location : undefined;
  const protocol = parts.protocol ?? loc?.protocol ?? 'http:';
  const host = parts.host ?? loc?.host ?? '';
  const scheme = protocol === 'https:' || protocol === 'wss:' ? 'wss:' : 'ws:';
  let base = '';
  if (parts.basePath) base = `/${parts.basePath.replace(/^\/+/, '')}`.replace(/\/+$/, '');
  const path = parts.path ? `/${parts.path.replace(/^\/+/, '')}` : '';
  const query = new URLSearchParams(parts.params ?? {});
  if (parts.authParam) query.set(parts.authParam[0], parts.authParam[1]);
  const qs = query.toString();
  return `${scheme}//${host}${base}${path}${qs ? `?${qs}` : ''}`;
}
