import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  WIZARD_DONE_KEY,
  WIZARD_SKIPPED_KEY,
  createSettingsWizard,
  getSettingsPanel,
  settingsPanelGroups,
  settingsPanels,
  usePendingNewKey,
  wizardSteps,
} from '@/settings/registry';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  const writes: [string, string][] = [];
  const storage = {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => {
      writes.push([k, v]);
      data.set(k, v);
    },
    removeItem: (k: string) => data.delete(k),
    clear: () => data.clear(),
    key: () => null,
    get length() {
      return data.size;
    },
  } as Storage;
  return { storage, data, writes };
}

afterEach(() => vi.restoreAllMocks());

describe('panel table', () => {
  it('groups the nine panels in table order', () => {
    expect(settingsPanelGroups.map((g) => [g.id, g.label, g.panels.map((p) => p.id)])).toEqual([
      ['connection', '连接与账号', ['llm', 'credentials', 'citation']],
      ['local', '本机配置', ['profile', 'business', 'templates', 'skills', 'cron']],
      ['service', '服务与向导', ['wizard']],
    ]);
    expect(settingsPanels).toHaveLength(9);
  });

  it('looks panels up and throws for an unknown id', () => {
    expect(getSettingsPanel('wizard').label).toBe('配置向导');
    expect(() => getSettingsPanel('mail')).toThrow(/^未知设置面板 id: mail$/);
  });

  it('each wizard step opens the panel of its own id', () => {
    expect(wizardSteps.map((s) => s.id)).toEqual(['profile', 'credentials', 'llm', 'business', 'templates', 'skills', 'cron']);
    for (const step of wizardSteps) expect(getSettingsPanel(step.panel).id).toBe(step.id);
  });
});

describe('wizard progress read from stored values', () => {
  it.each([
    ['nothing stored', {}, [], []],
    ['mixed junk keeps known ids in stored order', { [WIZARD_DONE_KEY]: '["llm", 3, "nope", "profile"]' }, ['llm', 'profile'], []],
    ['not an array', { [WIZARD_DONE_KEY]: '{"llm":true}', [WIZARD_SKIPPED_KEY]: '"cron"' }, [], []],
    ['null JSON', { [WIZARD_DONE_KEY]: 'null' }, [], []],
    ['skipped list', { [WIZARD_SKIPPED_KEY]: '["cron","skills"]' }, [], ['cron', 'skills']],
  ])('%s', (_name, stored, done, skipped) => {
    const wizard = createSettingsWizard(() => memoryStorage(stored as Record<string, string>).storage);
    expect(wizard.done.value).toEqual(done);
    expect(wizard.skipped.value).toEqual(skipped);
  });

  it('unparsable JSON logs and counts as no progress', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const wizard = createSettingsWizard(() => memoryStorage({ [WIZARD_DONE_KEY]: '[llm' }).storage);
    expect(wizard.done.value).toEqual([]);
    expect(warn.mock.calls[0]?.[0]).toBe('向导进度读取失败（按未开始处理）:');
  });

  it('current step follows table order, not stored order', () => {
    const wizard = createSettingsWizard(() => memoryStorage({ [WIZARD_DONE_KEY]: '["llm",5,"x","profile"]' }).storage);
    expect(wizard.currentStepId.value).toBe('credentials');
  });
});

describe('wizard changes', () => {
  it('marking a skipped step done moves it and writes both keys', () => {
    const { storage, writes, data } = memoryStorage({ [WIZARD_SKIPPED_KEY]: '["llm"]' });
    const wizard = createSettingsWizard(() => storage);
    wizard.markDone('llm');
    expect(wizard.isDone('llm')).toBe(true);
    expect(wizard.isSkipped('llm')).toBe(false);
    expect(writes.map(([k]) => k)).toEqual([WIZARD_DONE_KEY, WIZARD_SKIPPED_KEY]);
    expect(data.get(WIZARD_DONE_KEY)).toBe('["llm"]');
    expect(data.get(WIZARD_SKIPPED_KEY)).toBe('[]');
    wizard.markDone('llm');
    expect(writes).toHaveLength(2);
  });

  it('skip writes skipped first; unmark and reset clear both', () => {
    const { storage, writes } = memoryStorage({ [WIZARD_DONE_KEY]: '["cron"]' });
    const wizard = createSettingsWizard(() => storage);
    wizard.markSkipped('cron');
    expect(writes.map(([k]) => k)).toEqual([WIZARD_SKIPPED_KEY, WIZARD_DONE_KEY]);
    expect(wizard.done.value).toEqual([]);
    wizard.markDone('profile');
    wizard.unmark('cron');
    expect(wizard.skipped.value).toEqual([]);
    wizard.reset();
    expect(wizard.progress.value).toEqual({ done: 0, skipped: 0, total: 7 });
  });

  it('with every step done or skipped there is no current step', () => {
    const wizard = createSettingsWizard(() => memoryStorage().storage);
    wizardSteps.forEach((s, i) => (i % 2 ? wizard.markSkipped(s.id) : wizard.markDone(s.id)));
    expect(wizard.currentStepId.value).toBeNull();
    expect(wizard.progress.value).toEqual({ done: 4, skipped: 3, total: 7 });
  });

  it('a failing write keeps the progress in memory', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { storage } = memoryStorage();
    storage.setItem = () => {
      throw new Error('quota');
    };
    const wizard = createSettingsWizard(() => storage);
    wizard.markDone('profile');
    expect(wizard.done.value).toEqual(['profile']);
    expect(warn.mock.calls[0]?.[0]).toBe('向导进度持久化失败（本次会话内仍有效）:');
  });

  it.each([
    ['absent', () => undefined],
    ['throwing on access', () => {
      throw new Error('denied');
    }],
    ['throwing on every call', () => ({ getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } }) as unknown as Storage],
  ])('storage %s: works for the page life, starts empty again', (_name, getStorage) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const first = createSettingsWizard(getStorage);
    first.markDone('profile');
    expect(first.currentStepId.value).toBe('credentials');
    expect(createSettingsWizard(getStorage).done.value).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
  });
});

describe('pending new key', () => {
  it('holds one key until cleared', () => {
    const key = usePendingNewKey();
    key.setPending('tk_abc');
    expect(usePendingNewKey().pending.value).toBe('tk_abc');
    key.clear();
    expect(key.pending.value).toBeNull();
  });
});
