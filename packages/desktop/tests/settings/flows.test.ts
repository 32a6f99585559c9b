import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CliSpawnOutcome } from '@/bindings/records';
import { createCitationConsent } from '@/settings/citationConsent';
import { createInstallRole } from '@/settings/installRole';
import { usePendingNewKey } from '@/settings/registry';
import LlmPanel from '@/settings/components/LlmPanel.vue';
import SettingsDialog from '@/settings/components/SettingsDialog.vue';
import CredentialsPanel from '@/settings/components/CredentialsPanel.vue';
import { DataViewError } from '@/data/dataService';
import { commands } from '@/bindings/commands';
import { installFake, type FakeFramework } from '../fakeFramework';

const out = (stdout: string, exitCode = 0, stderr = ''): CliSpawnOutcome => ({ exitCode, stdout, stderr, timedOut: false });
let fake: FakeFramework;
const mounted: VueWrapper[] = [];
const attach = <T extends VueWrapper>(w: T) => (mounted.push(w), w);

beforeEach(() => {
  fake = installFake();
  fake.onCommand('spawn_tirn_cli_form', () => ({ found: true, path: '/home/u/.tirn/bin/tirn', form: 'controller' }));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  usePendingNewKey().clear();
  vi.restoreAllMocks();
});

describe('the guard of a new account key', () => {
  const key = (w: VueWrapper) => w.find('[role=alertdialog]');
  async function openWithPendingKey() {
    const w = attach(mount(SettingsDialog, { props: { open: true, initialPanel: 'wizard' }, attachTo: document.body }));
    await flushPromises();
    usePendingNewKey().setPending('tk_live_new');
    return w;
  }

  it.each([
    ['Escape', async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), '关闭'],
    ['the close button', async (w: VueWrapper) => w.find('.base-dialog__close').trigger('click'), '关闭'],
    ['the backdrop', async (w: VueWrapper) => w.find('.base-dialog-backdrop').trigger('click'), '关闭'],
    ['another tab', async (w: VueWrapper) => w.find('[data-tab=llm]').trigger('click'), '切换设置项'],
    ['an arrow key on the tabs', async (w: VueWrapper) => w.find('[data-tab=wizard]').trigger('keydown', { key: 'Home' }), '切换设置项'],
    ['a wizard step', async (w: VueWrapper) => w.find('[data-step=business] .sp-btn').trigger('click'), '切换设置项'],
  ])('%s asks first; 返回复制 keeps everything', async (_name, act, verb) => {
    const w = await openWithPendingKey();
    await act(w);
    await flushPromises();
    expect(key(w).text()).toContain(`现在 ${verb} 会永久丢失它。`);
    expect(w.emitted('close')).toBeUndefined();
    expect(w.find('[data-panel=wizard]').exists()).toBe(true);
    await w.findAll('[role=alertdialog] button')[0]!.trigger('click');
    expect(key(w).exists()).toBe(false);
    expect(usePendingNewKey().pending.value).toBe('tk_live_new');
  });

  it('我已保存，继续 drops the key, then closes', async () => {
    const w = await openWithPendingKey();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flushPromises();
    await w.findAll('[role=alertdialog] button')[1]!.trigger('click');
    expect(usePendingNewKey().pending.value).toBeNull();
    expect(w.emitted('close')).toHaveLength(1);
  });

  it('tab keys walk the table and wrap', async () => {
    const w = attach(mount(SettingsDialog, { props: { open: true }, attachTo: document.body }));
    await flushPromises();
    await w.find('[data-tab=llm]').trigger('keydown', { key: 'ArrowUp' });
    expect(w.find('[data-tab=wizard]').attributes('aria-selected')).toBe('true');
    await w.find('[data-tab=wizard]').trigger('keydown', { key: 'ArrowRight' });
    expect(w.find('[data-tab=llm]').attributes('aria-selected')).toBe('true');
    await w.find('[data-tab=llm]').trigger('keydown', { key: 'End' });
    expect(w.find('[data-tab=wizard]').attributes('tabindex')).toBe('0');
  });

  it('a desktop-only machine shows no tab', async () => {
    fake.onCommand('spawn_tirn_cli_form', () => ({ found: false, path: null, form: 'desktop' }));
    const w = attach(mount(SettingsDialog, { props: { open: true, initialPanel: 'business' }, attachTo: document.body }));
    await flushPromises();
    expect(w.find('[role=tab]').exists()).toBe(false);
    expect(w.find('[data-settings-desktop-only]').text()).toContain('报告增强核验：未同意');
  });

  it('a rotated key is kept trimmed, copied once, then released', async () => {
    fake.onCommand('spawn_tirn_mail_settings', () => out('{"sender_address":"","domains":[],"sender_ready":false,"domain_ready":false}'));
    fake.onCommand('spawn_tirn_account_key_rotate', () => out('tk_live_abc\n'));
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const w = attach(mount(CredentialsPanel));
    await flushPromises();
    await w.findAll('button').find((b) => b.text() === '轮换 API key')!.trigger('click');
    await w.findAll('button').find((b) => b.text() === '确认换发')!.trigger('click');
    await flushPromises();
    expect(usePendingNewKey().pending.value).toBe('tk_live_abc');
    const copy = () => w.findAll('button').find((b) => b.text() === '复制新 key')!.trigger('click');
    await copy();
    await flushPromises();
    expect(writeText).toHaveBeenCalledWith('tk_live_abc');
    expect(usePendingNewKey().pending.value).toBeNull();
    await copy();
    await flushPromises();
    expect(writeText).toHaveBeenCalledTimes(1);
    expect(w.find('[data-copy-hint]').text()).toContain('这份明文已从待复制区释放');
  });

  it('a key not yet taken stays shown when the user asks to rotate again, cancels, or the next rotation fails', async () => {
    fake.onCommand('spawn_tirn_mail_settings', () => out('{"sender_address":"","domains":[],"sender_ready":false,"domain_ready":false}'));
    fake.onCommand('spawn_tirn_account_key_rotate', () => out('tk_live_first\n'));
    const w = attach(mount(CredentialsPanel));
    await flushPromises();
    const press = async (label: string) => {
      await w.findAll('button').find((b) => b.text() === label)!.trigger('click');
      await flushPromises();
    };
    const keyShown = () => w.find('[data-take-key]').exists() && w.text().includes('tk_live_first');
    await press('轮换 API key');
    await press('确认换发');
    expect(keyShown()).toBe(true);

    await press('轮换 API key');
    expect(keyShown()).toBe(true);
    expect(w.find('[data-rotate-warning]').text()).toContain('上一把新 key 还没取走');
    await press('取消');
    expect(keyShown()).toBe(true);

    fake.onCommand('spawn_tirn_account_key_rotate', () => out('', 1, '换发失败：服务不可达'));
    await press('轮换 API key');
    await press('确认换发');
    expect(keyShown()).toBe(true);
    expect(w.text()).toContain('换发失败：服务不可达');
    expect(usePendingNewKey().pending.value).toBe('tk_live_first');

    // Once taken, asking again starts clean.
    await press('我已自行保存');
    await press('轮换 API key');
    expect(w.find('[data-take-key]').exists()).toBe(false);
    expect(w.text()).not.toContain('tk_live_first');
  });
});

describe('LLM panel reads that a later one supersedes', () => {
  it('drops a status answer older than the latest request, and a stale model list', async () => {
    const status = (provider: string) =>
      out(
        JSON.stringify({
          local: { configured: true, api_key_masked: null, base_url: null, model: 'm', provider, plan: 'payg' },
          platform: { state: 'missing', detail: null, provider: null, plan: null, model: null, api_key_masked: null },
          in_sync: false,
          ok: true,
        }),
      );
    const pending: ((v: CliSpawnOutcome) => void)[] = [];
    fake.onCommand('spawn_tirn_llm_status', () => new Promise((resolve) => pending.push(resolve)));
    const modelAnswers: Record<string, (v: CliSpawnOutcome) => void> = {};
    fake.onCommand('spawn_tirn_config_llm_options', (args) => {
      if (!args.provider) return out('{"providers":["deepseek","kimi"],"plans":["payg"]}');
      return new Promise((resolve) => (modelAnswers[String(args.provider)] = resolve));
    });
    fake.onCommand('spawn_tirn_config_set_llm', () => out('{"status":"done","provider":"kimi","plan":"payg","model":"m","uploaded":true}'));
    const w = attach(mount(LlmPanel));
    await flushPromises();
    // A change whose receipt could be read starts a second status read while the first is still out.
    for (const [name, value] of [['provider', 'kimi'], ['plan', 'payg'], ['model', 'm'], ['key', 'k']]) await w.find(`[name=${name}]`).setValue(value);
    await flushPromises();
    modelAnswers.kimi?.(out('{"providers":[],"plans":[],"models":[]}'));
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(pending).toHaveLength(2);
    pending[1]!(status('kimi'));
    await flushPromises();
    pending[0]!(status('deepseek'));
    await flushPromises();
    expect(w.find('[data-llm-local]').text()).toBe('Kimi / 按量付费 / m');

    await w.find('select[name=provider]').setValue('deepseek');
    await w.find('select[name=plan]').setValue('payg');
    await flushPromises();
    await w.find('select[name=provider]').setValue('kimi');
    await flushPromises();
    modelAnswers.kimi!(out('{"providers":[],"plans":[],"models":["kimi-k2"]}'));
    await flushPromises();
    modelAnswers.deepseek!(out('{"providers":[],"plans":[],"models":["deepseek-chat"]}'));
    await flushPromises();
    expect(w.findAll('select[name=model] option').map((o) => o.text())).toEqual(['请选择', 'kimi-k2']);
  });

  it('a change never leaves the key in the field or the console', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.onCommand('spawn_tirn_llm_status', () => out('{}'));
    fake.onCommand('spawn_tirn_config_llm_options', () => out('garbage'));
    fake.onCommand('spawn_tirn_config_set_llm', () => out('{"status":"done","provider":"kimi","plan":"payg","model":"k","uploaded":true}'));
    const w = attach(mount(LlmPanel));
    await flushPromises();
    for (const [name, value] of [['provider', 'kimi'], ['plan', 'payg'], ['model', 'k'], ['key', ' sk-secret-1 ']])
      await w.find(`input[name=${name}]`).setValue(value);
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_config_set_llm')[0]).toMatchObject({ key: 'sk-secret-1', entryUrl: null });
    expect((w.find('input[name=key]').element as HTMLInputElement).value).toBe('');
    const logged = JSON.stringify([log.mock.calls, error.mock.calls, (console.warn as unknown as { mock: { calls: unknown[] } }).mock.calls]);
    expect(logged).not.toContain('sk-secret');
    expect(w.text()).toContain('模型已更新：Kimi / 按量付费 / k');
  });
});

describe('LLM form', () => {
  const saved = out(
    JSON.stringify({
      local: { configured: true, api_key_masked: 'sk-***', base_url: null, model: 'deepseek-chat', provider: 'deepseek', plan: 'payg' },
      platform: { state: 'configured', detail: null, provider: 'deepseek', plan: 'payg', model: 'deepseek-chat', api_key_masked: null },
      in_sync: true,
      ok: true,
    }),
  );
  const models: Record<string, string[]> = { deepseek: ['deepseek-chat', 'deepseek-reasoner'], kimi: ['kimi-k2'] };
  beforeEach(() => {
    fake.onCommand('spawn_tirn_llm_status', () => saved);
    fake.onCommand('spawn_tirn_config_llm_options', (args) =>
      out(JSON.stringify(args.provider ? { providers: [], plans: [], models: models[String(args.provider)] ?? [] } : { providers: ['deepseek', 'kimi'], plans: ['payg'] })),
    );
    fake.onCommand('spawn_tirn_config_set_llm', (args) => out(JSON.stringify({ status: 'done', provider: args.provider, plan: args.plan, model: args.model, uploaded: true })));
  });
  const value = (w: VueWrapper, name: string) => (w.find(`[name=${name}]`).element as HTMLInputElement).value;

  it('starts from the saved configuration, so a new key alone is saved; no hint right after the save', async () => {
    const w = attach(mount(LlmPanel));
    await flushPromises();
    expect([value(w, 'provider'), value(w, 'plan'), value(w, 'model')]).toEqual(['deepseek', 'payg', 'deepseek-chat']);
    await w.find('[name=key]').setValue('sk-new');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_config_set_llm')[0]).toMatchObject({ provider: 'deepseek', plan: 'payg', model: 'deepseek-chat', key: 'sk-new' });
    expect(w.find('[data-llm-missing]').exists()).toBe(false);
    await w.find('[name=key]').setValue('x');
    await w.find('[name=key]').setValue('');
    expect(w.find('[data-llm-missing]').text()).toBe('还需填写：密钥');
  });

  it('keeps the stored entry address on a key-only save, and refuses an address of the wrong form before any call', async () => {
    fake.onCommand('spawn_tirn_llm_status', () =>
      out(JSON.stringify({ ...JSON.parse(saved.stdout), local: { ...JSON.parse(saved.stdout).local, base_url: 'https://llm.example.cn/v1' } })),
    );
    const w = attach(mount(LlmPanel));
    await flushPromises();
    expect(value(w, 'entryUrl')).toBe('https://llm.example.cn/v1');
    await w.find('[name=key]').setValue('sk-new');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_config_set_llm')[0]).toMatchObject({ key: 'sk-new', entryUrl: 'https://llm.example.cn/v1' });

    for (const bad of ['not a url', 'ftp://llm.example.cn', 'javascript:alert(1)']) {
      await w.find('[name=entryUrl]').setValue(bad);
      await w.find('[name=key]').setValue('sk-2');
      expect(w.find('[data-llm-url-problem]').text()).toContain('入口地址格式不正确');
      expect(w.find('[data-llm-save]').attributes('disabled')).toBeDefined();
      await w.find('form').trigger('submit');
      await flushPromises();
    }
    expect(fake.callsOf('spawn_tirn_config_set_llm')).toHaveLength(1);
  });

  it('lets typing win over a status read that comes back late', async () => {
    let answer!: (v: CliSpawnOutcome) => void;
    fake.onCommand('spawn_tirn_llm_status', () => new Promise((resolve) => (answer = resolve)));
    const w = attach(mount(LlmPanel));
    await flushPromises();
    await w.find('[name=entryUrl]').setValue('https://mine.example.cn');
    answer(saved);
    await flushPromises();
    expect(value(w, 'entryUrl')).toBe('https://mine.example.cn');
    expect(value(w, 'provider')).toBe('deepseek');
  });

  it('shows 同步到平台 whenever a partial save points to it', async () => {
    fake.onCommand('spawn_tirn_llm_status', () => out(JSON.stringify({ ...JSON.parse(saved.stdout), platform: { ...JSON.parse(saved.stdout).platform, state: 'unreachable' }, in_sync: null })));
    fake.onCommand('spawn_tirn_config_set_llm', () => out('{"status":"partial","provider":"deepseek","plan":"payg","model":"deepseek-chat","uploaded":false}'));
    const w = attach(mount(LlmPanel));
    await flushPromises();
    expect(w.text()).not.toContain('同步到平台');
    await w.find('[name=key]').setValue('sk-new');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(w.text()).toContain('请在上方『当前状态』点『同步到平台』重试');
    expect(w.find('[data-llm-sync] button').text()).toBe('同步到平台');
  });

  it('drops a model the new provider does not offer', async () => {
    const w = attach(mount(LlmPanel));
    await flushPromises();
    await w.find('select[name=provider]').setValue('kimi');
    await flushPromises();
    expect(value(w, 'model')).toBe('');
    expect(w.find('[data-llm-missing]').text()).toContain('模型');
  });
});

describe('profile switch', () => {
  it.each([
    ['an 80-character name of capitals', 'A'.repeat(80), 'profile 名只能用小写字母、数字、- 与 _。'],
    ['a name with a space', 'my profile', 'profile 名只能用小写字母、数字、- 与 _。'],
    ['a reserved name', 'default', '「default」是保留名，请换一个。'],
  ])('refuses %s before any tool call', async (_n, name, text) => {
    fake.onCommand('load_serve_state', () => ({ profile: 'tirn-agent' }));
    const { default: ProfilePanel } = await import('@/settings/components/ProfilePanel.vue');
    const w = attach(mount(ProfilePanel));
    await flushPromises();
    await w.find('[name=profileName]').setValue(name);
    await w.find('form').trigger('submit');
    expect(w.find('[data-profile-name-problem]').text()).toBe(text);
    expect(w.find('[data-profile-confirm]').exists()).toBe(false);
    expect(fake.callsOf('spawn_tirn_profile_use')).toHaveLength(0);
  });

  it('says that a new profile is created and used, and switches only once that is confirmed', async () => {
    fake.onCommand('load_serve_state', () => ({ profile: 'tirn-agent' }));
    fake.onCommand('spawn_tirn_profile_use', () => out(''));
    const { default: ProfilePanel } = await import('@/settings/components/ProfilePanel.vue');
    const w = attach(mount(ProfilePanel));
    await flushPromises();
    await w.find('[name=profileName]').setValue('acme');
    await w.find('form').trigger('submit');
    expect(w.find('[data-profile-confirm]').text()).toContain('将切换到 profile「acme」并立即使用它；若本机还没有这个 profile，会新建一个空的 profile。');
    expect(fake.callsOf('spawn_tirn_profile_use')).toHaveLength(0);
    await w.find('[data-profile-confirm-go]').trigger('click');
    await flushPromises();
    expect(fake.callsOf('spawn_tirn_profile_use')).toEqual([{ name: 'acme', force: false }]);
    expect(w.find('[data-current-profile]').text()).toBe('acme');
  });
});

describe('citation consent', () => {
  const state = (over = {}) => ({ consented: false, consent_doc_version: null, consented_at: null, consented_by: null, channel: null, ...over });
  function store(data: { getData?: () => unknown; putData?: (path: string, body: unknown) => unknown }) {
    return createCitationConsent({
      data: { getData: vi.fn(async () => data.getData?.()), putData: vi.fn(async (p: string, b: unknown) => data.putData?.(p, b)) },
      ensureForm: async () => {},
    });
  }

  it.each([
    ['no stored version, device named', state(), { deviceName: 'Ana PC' }, true, { consent_doc_version: '2026-10-25-v1', consented_by: 'desktop:Ana PC' }],
    ['re-consent records the version on screen', state({ consent_doc_version: '2025-01-01-v0' }), { deviceName: '' }, true, { consent_doc_version: '2026-10-25-v1', consented_by: 'desktop' }],
    ['withdrawal sends the stored version back', state({ consented: true, consent_doc_version: '2025-01-01-v0' }), null, false, { consent_doc_version: '2025-01-01-v0', consented_by: 'desktop' }],
  ])('%s', async (_name, read, config, wanted, sent) => {
    fake.onCommand('load_config', () => {
      if (!config) throw new Error('no config');
      return { gatewayUrl: '', displayName: '', hasAuthToken: false, lastConnectedAt: null, theme: null, dataServiceUrl: '', ...config };
    });
    const bodies: unknown[] = [];
    const s = store({ getData: () => read, putData: (_p, b) => (bodies.push(b), { ...read, consented: wanted }) });
    await s.load();
    expect(await s.save(wanted)).toBe(true);
    expect(bodies[0]).toEqual({ consented: wanted, channel: 'desktop_master', ...sent });
    expect(s.state.value?.consented).toBe(wanted);
  });

  it('a failed write keeps the state and says why; two quick saves send one write', async () => {
    fake.onCommand('load_config', () => ({ deviceName: 'x' }));
    let put = 0;
    const s = store({
      getData: () => state(),
      putData: () => {
        put += 1;
        throw new DataViewError('upstream', true, '服务暂不可用');
      },
    });
    await s.load();
    const [first, second] = await Promise.all([s.save(true), s.save(true)]);
    expect([first, second]).toEqual([false, false]);
    expect(put).toBe(1);
    expect(s.state.value?.consented).toBe(false);
    expect(s.errorDetail.value).toBe('服务暂不可用');
    expect(s.phase.value).toBe('ready');
  });

  it('a read whose body has an unknown key is an error without detail', async () => {
    const s = store({ getData: () => ({ ...state(), extra: 1 }) });
    await s.load();
    expect([s.phase.value, s.errorDetail.value]).toEqual(['error', '']);
  });
});

describe('machine-role guide decisions', () => {
  type Form = { found: boolean; path: string | null; form: 'controller' | 'desktop' };
  function role(form: Form, over: Partial<Record<keyof typeof commands, unknown>> = {}) {
    fake.onCommand('spawn_tirn_cli_form', () => form);
    const cliForm = {
      form: { value: null as Form['form'] | null },
      found: { value: false },
      isDesktopOnly: { value: false },
      controllerDegraded: { value: false },
      cliPath: { value: null },
      ensure: async () => {
        cliForm.form.value = form.form;
        cliForm.found.value = form.found;
        cliForm.isDesktopOnly.value = form.form === 'desktop';
        cliForm.controllerDegraded.value = form.form === 'controller' && !form.found;
      },
    };
    const saved: unknown[] = [];
    const cmd = {
      ...commands,
      loadInstallRole: async () => ({ status: 'ok', data: null }),
      saveInstallRole: async (record: unknown) => (saved.push(record), { status: 'ok', data: null }),
      spawnTirnApplyRole: async (r: string, mode: string) => ({ status: 'ok', data: { role: r, mode, steps: [] } }),
      spawnTirnInstallCli: async () => ({ status: 'error', error: { code: 'platform-unsupported', message: '此平台没有发布的命令行工具' } }),
      ...over,
    } as unknown as typeof commands;
    const store = createInstallRole({ commands: cmd, cliForm: cliForm as never, now: () => new Date('2026-12-16T08:00:00.000Z') });
    return { store, saved };
  }

  it.each([
    ['desktop-only without a record decides, desktop preset', { found: false, path: null, form: 'desktop' as const }, {}, 'deciding', 'desktop'],
    ['tool present, no record: not interrupted', { found: true, path: '/t', form: 'controller' as const }, {}, 'idle', 'controller'],
    [
      'stale pointer needs repair even with a record',
      { found: false, path: '/gone', form: 'controller' as const },
      { loadInstallRole: async () => ({ status: 'ok', data: { role: 'controller', chosenAt: 'x' } }) },
      'needs-repair',
      'controller',
    ],
  ])('%s', async (_name, form, over, phase, preset) => {
    const { store } = role(form, over);
    await store.init();
    expect(store.phase.value).toBe(phase);
    expect(store.options.value.find((o) => o.selectedByDefault)?.role).toBe(preset);
    expect(store.takesOver.value).toBe(phase !== 'idle');
  });

  it('desktop: no install, applies with no steps, writes the record, done', async () => {
    const { store, saved } = role({ found: false, path: null, form: 'desktop' });
    await store.init();
    await store.chooseRole('desktop');
    expect(store.phase.value).toBe('done');
    expect(saved).toEqual([{ role: 'desktop', chosenAt: '2026-12-16T08:00:00.000Z' }]);
  });

  it('controller on this platform: the installer refuses with its hint', async () => {
    const { store, saved } = role({ found: false, path: null, form: 'desktop' });
    await store.init();
    await store.chooseRole('controller');
    expect(store.phase.value).toBe('failed');
    expect(store.failure.value).toEqual({
      stage: 'install',
      message: '此平台没有发布的命令行工具',
      hint: '当前平台没有已发布的 tirn 命令行工具，请在 macOS（Apple 芯片）或 Windows 上安装。',
    });
    expect(saved).toEqual([]);
  });

  it('a failing second step names its command; retry reinstalls', async () => {
    const modes: string[] = [];
    const { store } = role(
      { found: true, path: '/t', form: 'controller' },
      {
        spawnTirnInstallCli: async () => ({ status: 'ok', data: { path: '/t', version: '0.5.2', cleanedPartials: 0 } }),
        spawnTirnApplyRole: async (r: string, mode: string) => {
          modes.push(mode);
          return { status: 'ok', data: { role: r, mode, steps: [{ argv: ['profile', 'use', 'acme'], outcome: out('') }, { argv: ['serve', 'start'], outcome: out(' ', 1) }] } };
        },
      },
    );
    await store.chooseRole('controller');
    expect(store.failure.value).toEqual({ stage: 'apply', message: '服务注册命令未成功执行。', hint: '可在命令行手动重试：tirn serve start' });
    await store.retry();
    expect(modes).toEqual(['ensure', 'reinstall']);
  });

  it('a switch changes the shown role only after it succeeded, from the saved record', async () => {
    let stored: unknown = { role: 'desktop', chosenAt: 'x' };
    let fail = true;
    const { store } = role(
      { found: true, path: '/t', form: 'controller' },
      {
        loadInstallRole: async () => ({ status: 'ok', data: stored }),
        saveInstallRole: async (r: unknown) => ((stored = r), { status: 'ok', data: null }),
        spawnTirnApplyRole: async (r: string, mode: string) => ({
          status: 'ok',
          data: { role: r, mode, steps: [{ argv: ['serve', 'install'], outcome: out('', fail ? 1 : 0, fail ? 'port busy' : '') }] },
        }),
      },
    );
    await store.init();
    expect(store.role.value).toBe('desktop');
    await store.switchRole('controller');
    expect([store.role.value, store.failure.value?.message]).toEqual(['desktop', 'port busy']);
    fail = false;
    await store.switchRole('controller');
    expect([store.role.value, store.failure.value, store.phase.value]).toEqual(['controller', null, 'idle']);
  });

  it('the settings request is consumed once', () => {
    const { store } = role({ found: true, path: '/t', form: 'controller' });
    store.requestOpenSettings();
    expect([store.consumeOpenSettingsRequest(), store.consumeOpenSettingsRequest()]).toEqual([true, false]);
  });
});
