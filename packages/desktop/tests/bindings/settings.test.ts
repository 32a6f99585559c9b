import { beforeEach, describe, expect, it } from 'vitest';
import type { TirnConfig } from '@/bindings/records';
import { updateConfig } from '@/bindings/settings';
import { DEFAULT_CONFIG as base } from '@/shell/testSupport';
import { CommandFailure, installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
let stored: TirnConfig;

/** A backend whose reads and writes finish after a few ticks, so interleaving shows. */
function slowBackend() {
  fake.onCommand('load_config', async () => {
    await tick(3);
    return structuredClone(stored);
  });
  fake.onCommand('save_config', async (args) => {
    await tick(2);
    stored = structuredClone(args.config as TirnConfig);
    return null;
  });
}

async function tick(n: number) {
  for (let i = 0; i < n; i++) await Promise.resolve();
}

beforeEach(() => {
  fake = installFake();
  stored = { ...base };
  slowBackend();
});

describe('updateConfig', () => {
  it('keeps every concurrent patch and applies them in call order', async () => {
    const results = await Promise.all([
      updateConfig({ gatewayUrl: 'http://a' }),
      updateConfig((cur) => ({ displayName: `${cur.gatewayUrl}|one` })),
      updateConfig({ theme: 'dark' }),
      updateConfig((cur) => ({ displayName: `${cur.displayName}|two`, theme: 'light' })),
    ]);
    expect(results.every((r) => r.status === 'ok')).toBe(true);
    expect(stored.gatewayUrl).toBe('http://a');
    expect(stored.displayName).toBe('http://a|one|two');
    expect(stored.theme).toBe('light');
    expect(fake.calls.map((c) => c.name)).toEqual([
      'load_config', 'save_config', 'load_config', 'save_config',
      'load_config', 'save_config', 'load_config', 'save_config',
    ]);
  });

  it('reports a failed read, writes nothing, and runs the next update', async () => {
    let first = true;
    fake.onCommand('load_config', () => {
      if (first) {
        first = false;
        throw new CommandFailure('expected value at line 1 column 1');
      }
      return structuredClone(stored);
    });
    const [failed, next] = await Promise.all([
      updateConfig({ gatewayUrl: 'http://lost' }),
      updateConfig({ gatewayUrl: 'http://kept' }),
    ]);
    expect(failed).toEqual({
      status: 'error',
      error: 'updateConfig 读配置失败，未写入：expected value at line 1 column 1',
    });
    expect(next.status).toBe('ok');
    expect(fake.callsOf('save_config')).toHaveLength(1);
    expect(stored.gatewayUrl).toBe('http://kept');
  });

  it('passes a save failure on and does not block the queue', async () => {
    let failSave = true;
    fake.onCommand('save_config', (args) => {
      if (failSave) {
        failSave = false;
        throw new CommandFailure('No space left on device');
      }
      stored = structuredClone(args.config as TirnConfig);
      return null;
    });
    const [a, b] = await Promise.all([updateConfig({ theme: 'dark' }), updateConfig({ theme: 'light' })]);
    expect(a).toEqual({ status: 'error', error: 'No space left on device' });
    expect(b.status).toBe('ok');
    expect(stored.theme).toBe('light');
  });

  it('removes a key whose patch member is undefined', async () => {
    stored = { ...base, profile: 'tirn-agent' };
    await updateConfig({ profile: undefined, hasAuthToken: true });
    expect('profile' in stored).toBe(false);
    expect(stored.hasAuthToken).toBe(true);
  });

  it('survives a patch function that throws', async () => {
    const [bad, good] = await Promise.all([
      updateConfig(() => {
        throw new Error('boom');
      }),
      updateConfig({ deviceName: 'mac' }),
    ]);
    expect(bad).toEqual({ status: 'error', error: 'boom' });
    expect(good.status).toBe('ok');
    expect(stored.deviceName).toBe('mac');
  });
});
