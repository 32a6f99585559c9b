// A chat store wired to a scripted gateway, manual animation frames and a
// fake desktop framework.

import { vi } from 'vitest';
import { createLoginExpiry } from '@/bindings/loginExpiry';
import { createChatSession, type FrameScheduler } from '@/chat/chatSession';
import { GatewayRpcClient } from '@/chat/rpcClient';
import { installFake, type FakeFramework } from '../fakeFramework';
import { FakeGateway, settle } from './fakeSocket';

export class ManualFrames implements FrameScheduler {
  private next = 1;
  readonly queued = new Map<number, () => void>();
  ran = 0;

  request(callback: () => void): number {
    const id = this.next++;
    this.queued.set(id, callback);
    return id;
  }

  cancel(handle: number): void {
    this.queued.delete(handle);
  }

  /** Runs the callbacks of one frame. */
  run(): void {
    const batch = [...this.queued.values()];
    this.queued.clear();
    if (batch.length) this.ran += 1;
    for (const cb of batch) cb();
  }
}

export const GATEWAY = 'http://127.0.0.1:9720';

export function chatHarness() {
  const fake: FakeFramework = installFake();
  const gw = new FakeGateway();
  let sessions = 0;
  gw.handle('session.create', () => {
    sessions += 1;
    return { session_id: `live-${sessions}`, stored_session_id: `stored-${sessions}` };
  });
  gw.handle('commands.catalog', () => ({ pairs: [], skills: {} }));
  gw.handle('prompt.submit', () => ({ ok: true }));
  gw.handle('session.close', () => ({ ok: true }));
  gw.handle('approval.pending', () => ({ approvals: [] }));
  const frames = new ManualFrames();
  const focus = { focused: true };
  const notify = vi.fn(async (_title: string, _body: string) => undefined);
  let ids = 0;
  const loginExpiry = createLoginExpiry();
  const client = new GatewayRpcClient({ socketFactory: gw.factory.create });
  const store = createChatSession({
    loginExpiry,
    client,
    frames,
    focus,
    notify,
    randomId: () => `id-${++ids}`,
  });
  async function connect(token = 'tok', options: { mode?: 'loopback' | 'gated'; profile?: string | null } = {}) {
    await store.connect(GATEWAY, token, options);
    await settle();
  }
  return { fake, gw, client, store, frames, focus, notify, connect, loginExpiry };
}

export type ChatHarness = ReturnType<typeof chatHarness>;

export function storedPage(from: number, to: number, role = (i: number) => (i % 2 ? 'assistant' : 'user')) {
  const messages = [];
  for (let i = from; i <= to; i += 1) messages.push({ id: i, role: role(i), content: `m${i}`, timestamp: 1_700_000_000 + i });
  return messages;
}
