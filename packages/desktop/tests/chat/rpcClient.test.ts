import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildWsUrl, GatewayRpcClient, type ConnectionState } from '@/chat/rpcClient';
import { SocketFactory, settle, type FakeSocket } from './fakeSocket';

let factory: SocketFactory;
let client: GatewayRpcClient;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  factory = new SocketFactory();
  client = new GatewayRpcClient({ socketFactory: factory.create });
});
afterEach(() => {
  vi.useRealTimers();
});

async function openClient(): Promise<FakeSocket> {
  const p = client.connect('ws://gw/api/ws?token=t');
  factory.last.open();
  await p;
  return factory.last;
}

describe('connect', () => {
  it('shares one socket between concurrent connects and announces capabilities', async () => {
    const a = client.connect('ws://gw/api/ws');
    const b = client.connect('ws://gw/api/ws');
    expect(a).toBe(b);
    expect(factory.sockets).toHaveLength(1);
    factory.last.open();
    await Promise.all([a, b]);
    expect(client.connectionState).toBe('open');
    const [caps] = factory.last.requests('client.capabilities');
    expect(caps).toMatchObject({ jsonrpc: '2.0', id: 'r1', params: { server_requests: true } });
    await expect(client.connect('ws://gw/api/ws')).resolves.toBeUndefined();
    expect(factory.sockets).toHaveLength(1);
  });

  it.each([
    ['error event', (s: FakeSocket) => s.fail()],
    ['time-out', () => vi.advanceTimersByTime(15_000)],
  ])('rejects on %s with the connect error and lands in state error', async (_name, provoke) => {
    const states: ConnectionState[] = [];
    client.onState((s) => states.push(s));
    const p = client.connect('ws://gw/api/ws');
    provoke(factory.last);
    await expect(p).rejects.toThrow('WebSocket connection failed');
    expect(states).toEqual(['idle', 'connecting', 'error']);
  });

  it('settles a connect under way when close is called', async () => {
    const p = client.connect('ws://gw/api/ws');
    client.close();
    await expect(p).rejects.toThrow('WebSocket connection failed');
    expect(client.connectionState).toBe('closed');
    // a later open of the dropped socket changes nothing
    factory.sockets[0]?.open();
    expect(client.connectionState).toBe('closed');
  });

  it('ignores the late close of a replaced socket', async () => {
    const first = await openClient();
    client.close();
    const second = await openClient();
    first.drop();
    expect(client.connectionState).toBe('open');
    expect(second.closeCalls).toBe(0);
  });
});

describe('requests', () => {
  it('matches responses by id in any order and keeps counting across reconnects', async () => {
    const socket = await openClient();
    const a = client.request('a', { x: 1 });
    const b = client.request('b');
    const [ra, rb] = [socket.requests('a')[0], socket.requests('b')[0]];
    expect(rb?.params).toEqual({});
    socket.receive({ id: rb?.id, result: 'B' });
    socket.receive({ id: ra?.id, result: { v: 'A' } });
    await expect(a).resolves.toEqual({ v: 'A' });
    await expect(b).resolves.toBe('B');
    client.close();
    const again = await openClient();
    void client.request('c').catch(() => undefined);
    expect(again.requests('c')[0]?.id).toBe('r5');
  });

  it.each([
    [{ message: 'boom' }, 'boom'],
    [{ message: '' }, 'Ostrel RPC failed'],
    [{ code: 1 }, 'Ostrel RPC failed'],
  ])('rejects an error frame %j with %s', async (error, text) => {
    const socket = await openClient();
    const p = client.request('m');
    socket.receive({ id: socket.requests('m')[0]?.id, error });
    await expect(p).rejects.toThrow(text);
  });

  it('times out, drops the late response and names the method', async () => {
    const socket = await openClient();
    const p = client.request('slow.method', {}, 500);
    const id = socket.requests('slow.method')[0]?.id;
    vi.advanceTimersByTime(500);
    await expect(p).rejects.toThrow('request timed out: slow.method');
    socket.receive({ id, result: 'late' });
    // no throw, nothing pending
    const p2 = client.request('next', {}, 0);
    vi.advanceTimersByTime(1_000_000);
    socket.receive({ id: socket.requests('next')[0]?.id, result: 1 });
    await expect(p2).resolves.toBe(1);
  });

  it('uses the default time-out of 120 s', async () => {
    await openClient();
    const p = client.request('x');
    vi.advanceTimersByTime(119_999);
    await settle();
    let settled = false;
    p.catch(() => (settled = true));
    await settle();
    expect(settled).toBe(false);
    vi.advanceTimersByTime(1);
    await expect(p).rejects.toThrow('request timed out: x');
  });

  it('fails every pending request when the socket closes', async () => {
    const socket = await openClient();
    const ps = [client.request('a'), client.request('b')];
    socket.drop();
    for (const p of ps) await expect(p).rejects.toThrow('WebSocket closed');
    expect(client.connectionState).toBe('closed');
  });

  it('refuses while not open, when aborted and when sending throws', async () => {
    await expect(client.request('x')).rejects.toThrow('gateway not connected');
    const socket = await openClient();
    const ctrl = new AbortController();
    ctrl.abort();
    await expect(client.request('x', {}, undefined, ctrl.signal)).rejects.toMatchObject({ name: 'AbortError', message: 'Aborted' });
    const later = new AbortController();
    const p = client.request('y', {}, undefined, later.signal);
    later.abort();
    await expect(p).rejects.toMatchObject({ name: 'AbortError' });
    socket.receive({ id: socket.requests('y')[0]?.id, result: 1 });
    socket.throwOnSend = 'wire cut';
    await expect(client.request('z')).rejects.toThrow('wire cut');
  });
});

describe('incoming frames', () => {
  it('routes events by type and then to every-event handlers, dropping what does not fit', async () => {
    const socket = await openClient();
    const seen: string[] = [];
    const off = client.on('message.delta', (p) => seen.push(`delta:${String((p.payload as { text: string }).text)}`));
    client.onAny((p) => seen.push(`any:${p.type}`));
    socket.receive({ method: 'event', params: { type: 'message.delta', payload: { text: 'hi' } } });
    socket.receive({ method: 'event', params: { payload: {} } });
    socket.receive({ method: 'event', id: 'unknown', params: { type: 'x' } });
    socket.receive('{not json');
    off();
    socket.receive({ method: 'event', params: { type: 'message.delta', payload: { text: 'again' } } });
    expect(seen).toEqual(['delta:hi', 'any:message.delta', 'any:message.delta']);
  });

  it('answers server requests by text id, refuses unknown methods and ignores id-less ones', async () => {
    const socket = await openClient();
    const got: unknown[] = [];
    const removeFirst = client.onServerRequest('sudo', (r) => got.push(['first', r]));
    client.onServerRequest('sudo', (r) => {
      got.push(['second', r.id, r.params]);
      client.respond(r.id, { value: 'pw' });
    });
    removeFirst();
    socket.receive({ id: 7, method: 'sudo' });
    socket.receive({ id: 8, method: 'teleport', params: {} });
    socket.receive({ method: 'sudo', params: {} });
    expect(got).toEqual([['second', '7', {}]]);
    expect(socket.replies()).toEqual([
      { jsonrpc: '2.0', id: '7', result: { value: 'pw' } },
      { jsonrpc: '2.0', id: '8', error: { code: -32601, message: 'method not supported by tirn desktop: teleport' } },
    ]);
  });

  it('sends replies best effort', async () => {
    client.respond('1', {});
    const socket = await openClient();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    socket.throwOnSend = new Error('gone');
    expect(() => client.respondError('1', -1, 'x')).not.toThrow();
    expect(warn).toHaveBeenCalledWith('server request response failed:', expect.any(Error));
  });

  it('reports the current state to a new state listener', () => {
    const seen: ConnectionState[] = [];
    client.onState((s) => seen.push(s));
    expect(seen).toEqual(['idle']);
  });
});

describe('buildWsUrl', () => {
  it.each([
    [{ protocol: 'https:', host: 'gw:8443', path: 'api/ws' }, 'wss://gw:8443/api/ws'],
    [{ protocol: 'http:', host: 'gw', path: '/api/ws', authParam: ['token', 'a b&c'] as [string, string] }, 'ws://gw/api/ws?token=a+b%26c'],
    [{ protocol: 'wss:', host: 'h', basePath: 'base//', path: '/p', params: { token: 'old', x: '1' }, authParam: ['token', 'new'] as [string, string] }, 'wss://h/base/p?token=new&x=1'],
    [{ protocol: 'http:', host: 'h' }, 'ws://h'],
  ])('%j gives %s', (parts, url) => {
    expect(buildWsUrl(parts)).toBe(url);
  });
});
