// The transport to the desktop backend inside the application's own web
// view. Messages go out as JSON text on the "tirn" message channel; replies
// and events come back through one receiver that the backend calls with a
// single JSON literal. Every message carries the key that the backend put
// into this document, so the backend can tell this page from an older one
// (after a reload) and from any other frame or origin.

import type { FrameworkEvent, Transport, UnlistenFn } from './transport';

interface MessageChannel {
  postMessage(message: string): void;
}

interface Inbound {
  k: string;
  id?: number;
  ok?: boolean;
  e?: string;
  v?: unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageChannel | undefined> };
  }
}

const RECEIVER = '__tirn_ipc';
const KEY_META = 'tirn-ipc-key';

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

/**
 * The last resort for a call the backend never answers, whatever the cause:
 * far beyond the longest time-out of any call (a tool upgrade or an
 * application update's download may run 30 minutes, as may the three steps
 * of applying a deployment role), so it never cuts a call still under way.
 */
export const CALL_BOUND_MS = 60 * 60 * 1000;
/** Plugins whose calls wait for the user (a file chooser left open), not for the backend. */
const UNBOUNDED_PLUGINS = new Set(['dialog']);
/**
 * The backend refuses a message over this many bytes unread; a longer text
 * cannot be fewer bytes, so it is refused here before the window has to
 * copy it across.
 */
export const MAX_MESSAGE_CHARS = 48 * 1024 * 1024;

/** Reads and removes the document's bridge key; null when there is none. */
export function takeBridgeKey(doc: Document): string | null {
  const meta = doc.querySelector<HTMLMetaElement>(`meta[name="${KEY_META}"]`);
  if (!meta) return null;
  const key = meta.content;
  meta.remove();
  return key || null;
}

export class NativeTransport implements Transport {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Map<number, (event: FrameworkEvent) => void>>();

  constructor(
    private readonly channel: MessageChannel,
    private readonly key: string,
  ) {}

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    return this.send({ c: name, a: args }, name, true);
  }

  plugin(plugin: string, operation: string, args: Record<string, unknown>): Promise<unknown> {
    return this.send({ p: plugin, o: operation, a: args }, `${plugin}.${operation}`, !UNBOUNDED_PLUGINS.has(plugin));
  }

  async listen(event: string, handler: (event: FrameworkEvent) => void): Promise<UnlistenFn> {
    const id = this.nextId++;
    let forEvent = this.handlers.get(event);
    if (!forEvent) {
      forEvent = new Map();
      this.handlers.set(event, forEvent);
    }
    // Registered before the backend knows, so nothing emitted after its
    // acknowledgement can be missed.
    forEvent.set(id, handler);
    try {
      await this.plugin('event', 'listen', { event, handler: id });
    } catch (error) {
      forEvent.delete(id);
      throw error;
    }
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      this.handlers.get(event)?.delete(id);
      this.plugin('event', 'unlisten', { event, eventId: id }).catch((error: unknown) => {
        console.warn('[framework] 取消事件监听失败:', event, error);
      });
    };
  }

  /** Called by the backend with one JSON literal per reply or event. */
  receive(message: Inbound): void {
    if (!message || message.k !== this.key) return;
    if (typeof message.e === 'string') {
      const forEvent = this.handlers.get(message.e);
      if (!forEvent) return;
      for (const [id, handler] of [...forEvent]) {
        try {
          handler({ event: message.e, id, payload: message.v });
        } catch (error) {
          console.error('[framework] 事件处理出错:', message.e, error);
        }
      }
      return;
    }
    if (typeof message.id !== 'number') return;
    const call = this.pending.get(message.id);
    if (!call) return;
    this.pending.delete(message.id);
    if (message.ok) call.resolve(message.v);
    else call.reject(message.v);
  }

  private send(body: Record<string, unknown>, what: string, bounded: boolean): Promise<unknown> {
    const id = this.nextId++;
    const text = JSON.stringify({ k: this.key, id, ...body });
    if (text.length > MAX_MESSAGE_CHARS) {
      const mib = MAX_MESSAGE_CHARS / 1024 / 1024;
      return Promise.reject(`消息过大，未发送（${what}：${text.length} 字符，上限 ${mib} MiB）`);
    }
    return new Promise((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const settle = (done: () => void) => {
        if (timer !== undefined) clearTimeout(timer);
        this.pending.delete(id);
        done();
      };
      this.pending.set(id, {
        resolve: (value) => settle(() => resolve(value)),
        reject: (error) => settle(() => reject(error)),
      });
      if (bounded) {
        timer = setTimeout(() => {
          // A reply after this finds no call and is dropped.
          settle(() => reject(`后端没有回应，已停止等待（${what}，超过 ${CALL_BOUND_MS / 60000} 分钟）`));
        }, CALL_BOUND_MS);
      }
      try {
        this.channel.postMessage(text);
      } catch (error) {
        settle(() => reject(error instanceof Error ? error : new Error(String(error))));
      }
    });
  }
}

let installed: NativeTransport | null = null;

/** The transport of this page; throws when the page runs outside the application. */
export function createNativeTransport(): Transport {
  if (installed) return installed;
  const channel = window.webkit?.messageHandlers?.tirn;
  const key = takeBridgeKey(document);
  if (!channel || !key) throw new Error('desktop bridge unavailable');
  const transport = new NativeTransport(channel, key);
  // The backend calls this receiver; it is not writable so no later script
  // can take the replies over.
  Object.defineProperty(window, RECEIVER, {
    value: (message: Inbound) => transport.receive(message),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  // Only a browser under automation (end-to-end tests) gets a handle on the
  // transport; navigator.webdriver cannot be set by the page.
  if (navigator.webdriver) {
    Object.defineProperty(window, '__tirn_automation', { value: transport, enumerable: false });
  }
  installed = transport;
  return transport;
}
