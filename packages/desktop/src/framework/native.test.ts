import { afterEach, describe, expect, it, vi } from 'vitest';
import { CALL_BOUND_MS, MAX_MESSAGE_CHARS, NativeTransport, takeBridgeKey } from './native';

function setup() {
  const sent: Array<Record<string, unknown>> = [];
  const transport = new NativeTransport({ postMessage: (m: string) => sent.push(JSON.parse(m)) }, 'K');
  return { sent, transport };
}

describe('NativeTransport', () => {
  it('settles each call with the reply carrying its id and the page key', async () => {
    const { sent, transport } = setup();
    const a = transport.invoke('load_config', {});
    const b = transport.plugin('window', 'show', { label: 'main' });
    expect(sent).toEqual([
      { k: 'K', id: 1, c: 'load_config', a: {} },
      { k: 'K', id: 2, p: 'window', o: 'show', a: { label: 'main' } },
    ]);
    transport.receive({ k: 'old', id: 2, ok: true, v: 'stale' }); // an older page's reply
    transport.receive({ k: 'K', id: 2, ok: false, v: 'window.hide not allowed' });
    transport.receive({ k: 'K', id: 1, ok: true, v: { theme: null } });
    await expect(a).resolves.toEqual({ theme: null });
    await expect(b).rejects.toBe('window.hide not allowed');
  });

  it('delivers an event to every listener until each is stopped', async () => {
    const { sent, transport } = setup();
    const got: string[] = [];
    const first = transport.listen('revision-signal', (e) => got.push(`a:${String(e.payload)}`));
    transport.receive({ k: 'K', id: 2, ok: true, v: 1 }); // listener 1, call 2
    const stopA = await first;
    const second = transport.listen('revision-signal', (e) => got.push(`b:${String(e.payload)}`));
    transport.receive({ k: 'K', id: 4, ok: true, v: 3 });
    const stopB = await second;
    transport.receive({ k: 'K', e: 'revision-signal', v: 1 });
    transport.receive({ k: 'other', e: 'revision-signal', v: 'forged' });
    stopA();
    stopA(); // a second stop does nothing more
    transport.receive({ k: 'K', e: 'revision-signal', v: 2 });
    stopB();
    transport.receive({ k: 'K', e: 'revision-signal', v: 3 });
    expect(got).toEqual(['a:1', 'b:1', 'b:2']);
    const unlistens = sent.filter((m) => m.o === 'unlisten');
    expect(unlistens).toEqual([
      { k: 'K', id: 5, p: 'event', o: 'unlisten', a: { event: 'revision-signal', eventId: 1 } },
      { k: 'K', id: 6, p: 'event', o: 'unlisten', a: { event: 'revision-signal', eventId: 3 } },
    ]);
  });

  it('forgets a listener whose registration was refused', async () => {
    const { transport } = setup();
    const got: unknown[] = [];
    const listening = transport.listen('revision-signal', (e) => got.push(e.payload));
    transport.receive({ k: 'K', id: 2, ok: false, v: 'event.listen not allowed' });
    await expect(listening).rejects.toBe('event.listen not allowed');
    transport.receive({ k: 'K', e: 'revision-signal', v: 1 });
    expect(got).toEqual([]);
  });

  it('rejects with an error when the message cannot be posted', async () => {
    const transport = new NativeTransport(
      {
        postMessage: () => {
          throw new Error('channel closed');
        },
      },
      'K',
    );
    await expect(transport.invoke('load_config', {})).rejects.toThrow('channel closed');
  });
});

describe('NativeTransport bounds', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('gives up on a call the backend never answers, but not on one that waits for the user', async () => {
    vi.useFakeTimers();
    const { transport } = setup();
    const command = transport.invoke('load_config', {});
    const plugin = transport.plugin('window', 'show', { label: 'main' });
    const chooser = transport.plugin('dialog', 'open', {});
    const outcomes: string[] = [];
    command.catch((e: unknown) => outcomes.push(`command:${String(e)}`));
    plugin.catch((e: unknown) => outcomes.push(`plugin:${String(e)}`));
    chooser.then((v) => outcomes.push(`chooser:${String(v)}`));
    await vi.advanceTimersByTimeAsync(CALL_BOUND_MS - 1);
    expect(outcomes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcomes).toHaveLength(2);
    expect(outcomes[0]).toMatch(/^command:后端没有回应.*load_config/);
    expect(outcomes[1]).toMatch(/^plugin:后端没有回应.*window\.show/);
    // A late reply finds no call; the chooser still gets its answer whenever it comes.
    transport.receive({ k: 'K', id: 1, ok: true, v: 'late' });
    await vi.advanceTimersByTimeAsync(CALL_BOUND_MS);
    transport.receive({ k: 'K', id: 3, ok: true, v: '/tmp/a' });
    await Promise.resolve();
    expect(outcomes).toHaveLength(3);
    expect(outcomes[2]).toBe('chooser:/tmp/a');
  });

  it('answers before the bound leaves no timer behind', async () => {
    vi.useFakeTimers();
    const { transport } = setup();
    const call = transport.invoke('load_config', {});
    transport.receive({ k: 'K', id: 1, ok: true, v: 1 });
    await expect(call).resolves.toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('refuses a message the backend would refuse unread, without posting it', async () => {
    const sent: number[] = [];
    const transport = new NativeTransport({ postMessage: (m: string) => sent.push(m.length) }, 'K');
    const envelope = JSON.stringify({ k: 'K', id: 1, c: 'post_data_service', a: { payload: '' } }).length;
    const fits = 'x'.repeat(MAX_MESSAGE_CHARS - envelope);
    void transport.invoke('post_data_service', { payload: fits });
    expect(sent).toEqual([MAX_MESSAGE_CHARS]);
    sent.length = 0;
    await expect(transport.invoke('post_data_service', { payload: `${fits}y` })).rejects.toMatch(
      /^消息过大，未发送（post_data_service/,
    );
    expect(sent).toEqual([]);
  });
});

describe('takeBridgeKey', () => {
  it('reads the key once and removes it from the document', () => {
    document.head.innerHTML = '<meta name="tirn-ipc-key" content="abc+/=">';
    expect(takeBridgeKey(document)).toBe('abc+/=');
    expect(document.querySelector('meta[name="tirn-ipc-key"]')).toBeNull();
    expect(takeBridgeKey(document)).toBeNull();
  });
});
