import { beforeEach, describe, expect, it } from 'vitest';
import { commands } from '@/bindings/commands';
import { CommandFailure, installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
beforeEach(() => {
  fake = installFake();
});

describe('command bindings', () => {
  it('has one member per backend command, with distinct snake_case names', async () => {
    const names = new Set<string>();
    const members = Object.keys(commands);
    expect(members).toHaveLength(60);
    // Every member reaches the backend under its own command name.
    for (const member of members) {
      const fn = (commands as Record<string, (...a: unknown[]) => Promise<unknown>>)[member]!;
      await fn('a', 'b', 'c', 'd', 'e', 'f', 'g').catch(() => undefined);
      const last = fake.calls[fake.calls.length - 1]!;
      expect(last.name).toBe(member.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`));
      names.add(last.name);
    }
    expect(names.size).toBe(60);
  });

  it('leaves undefined arguments out and sends null as null', async () => {
    fake.onCommand('fetch_session_messages', () => '[]');
    await commands.fetchSessionMessages('http://g', 't', 'loopback', 's1', null);
    expect(fake.callsOf('fetch_session_messages')[0]).toEqual({
      gatewayUrl: 'http://g',
      sessionToken: 't',
      mode: 'loopback',
      sessionId: 's1',
      profile: null,
    });
  });

  it.each([
    ['a text error', 'load failed: EACCES'],
    ['a data-service error', { kind: 'not_found', detail: 'HTTP 404 Not Found' }],
  ])('turns %s into status error without rejecting', async (_label, value) => {
    fake.onCommand('get_data_service_raw', () => {
      throw new CommandFailure(value);
    });
    await expect(commands.getDataServiceRaw('http://d', '/api/v1/x')).resolves.toEqual({ status: 'error', error: value });
  });

  it('passes a fault of the bridge on as a rejection', async () => {
    fake.onCommand('load_config', () => {
      throw new Error('bridge gone');
    });
    await expect(commands.loadConfig()).rejects.toThrow('bridge gone');
  });

  it('gives null data for a command without a result', async () => {
    fake.onCommand('clear_onboard_pairing', () => undefined);
    await expect(commands.clearOnboardPairing()).resolves.toEqual({ status: 'ok', data: null });
  });

  it('resolves the two plain-value members with the reply itself', async () => {
    fake.onCommand('spawn_tirn_cli_form', () => ({ found: true, path: '/x/tirn', form: 'controller' }));
    fake.onCommand('spawn_tirn_mail_profile_adaptation_cancel', () => false);
    await expect(commands.spawnTirnCliForm()).resolves.toEqual({ found: true, path: '/x/tirn', form: 'controller' });
    await expect(commands.spawnTirnMailProfileAdaptationCancel('op')).resolves.toBe(false);
  });
});
