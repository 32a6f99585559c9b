import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandFailure, installFake, type FakeFramework } from '../../../tests/fakeFramework';
import { useTheme } from '@/bindings/theme';
import { DEFAULT_CONFIG } from '../testSupport';
import ThemeToggle from './ThemeToggle.vue';

let fake: FakeFramework;
let saves: unknown[];

beforeEach(() => {
  fake = installFake();
  saves = [];
  fake.onCommand('load_config', () => ({ ...DEFAULT_CONFIG }));
  fake.onCommand('save_config', (args) => {
    saves.push((args.config as { theme: unknown }).theme);
    return null;
  });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  useTheme().setTheme('auto');
});

const alert = (w: ReturnType<typeof mount>) => w.find('[role="alert"]');

describe('ThemeToggle', () => {
  it('applies and stores a choice, saying nothing when the save works', async () => {
    const w = mount(ThemeToggle);
    await w.get('button[aria-label="深色"]').trigger('click');
    await flushPromises();
    expect(useTheme().mode.value).toBe('dark');
    expect(saves).toEqual(['dark']);
    expect(alert(w).exists()).toBe(false);
  });

  it.each([
    ['the settings cannot be written', () => fake.onCommand('save_config', () => { throw new CommandFailure('read-only file system'); })],
    ['the settings cannot be read', () => fake.onCommand('load_config', () => { throw new CommandFailure('EOF'); })],
  ])('keeps the theme for this run and says so when %s', async (_name, breakIt) => {
    breakIt();
    const w = mount(ThemeToggle);
    await w.get('button[aria-label="浅色"]').trigger('click');
    await flushPromises();
    expect(useTheme().mode.value).toBe('light');
    expect(console.error).toHaveBeenCalledWith('theme persistence failed:', expect.anything());
    expect(alert(w).text()).toBe('外观偏好未能保存，仅本次运行有效');
    await vi.advanceTimersByTimeAsync(5999);
    expect(alert(w).exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(alert(w).exists()).toBe(false);
    w.unmount();
  });

  it('clears the notice once a later choice is stored', async () => {
    fake.onCommand('save_config', () => {
      throw new CommandFailure('busy');
    });
    const w = mount(ThemeToggle);
    await w.get('button[aria-label="深色"]').trigger('click');
    await flushPromises();
    expect(alert(w).exists()).toBe(true);
    fake.onCommand('save_config', () => null);
    await w.get('button[aria-label="跟随系统"]').trigger('click');
    await flushPromises();
    expect(alert(w).exists()).toBe(false);
  });
});
