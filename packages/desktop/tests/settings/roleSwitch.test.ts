import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CliSpawnOutcome } from '@/bindings/records';
import type { FakeFramework } from '../fakeFramework';

const out = (stdout: string, exitCode = 0, stderr = ''): CliSpawnOutcome => ({ exitCode, stdout, stderr, timedOut: false });
let fake: FakeFramework;
let record: { role: string; chosenAt: string } | null;
const mounted: VueWrapper[] = [];

beforeEach(async () => {
  // The role store and the machine form live for the page's life: each case starts a fresh page.
  vi.resetModules();
  fake = (await import('../fakeFramework')).installFake();
  record = { role: 'controller', chosenAt: '2026-12-01T00:00:00.000Z' };
  // A switch to desktop leaves the tool's pointer in place: the form query keeps answering controller.
  fake.onCommand('spawn_tirn_cli_form', () => ({ found: true, path: '/home/u/.tirn/bin/tirn', form: 'controller' }));
  fake.onCommand('load_install_role', () => record);
  fake.onCommand('save_install_role', (args) => ((record = (args as { record: typeof record }).record), null));
  fake.onCommand('spawn_tirn_apply_role', (args) => {
    const { role, mode } = args as { role: string; mode: string };
    return { role, mode, steps: [{ argv: ['serve', 'uninstall', '--all'], outcome: out('已卸载本机服务') }] };
  });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  vi.restoreAllMocks();
});

async function openDialog() {
  const { default: RoleSwitchDialog } = await import('@/settings/components/RoleSwitchDialog.vue');
  const w = mount(RoleSwitchDialog, { props: { open: true }, attachTo: document.body });
  mounted.push(w);
  await flushPromises();
  return w;
}
const current = (w: VueWrapper) => w.find('[data-role-current]').text();
const target = (w: VueWrapper) => w.findAll<HTMLInputElement>('[data-target-role]').find((r) => r.element.checked)?.attributes('data-target-role');

describe('the role switch dialog', { timeout: 30_000 }, () => {
  it('reads the recorded role after a switch, not the tool pointer, and offers the other role', async () => {
    const w = await openDialog();
    expect([current(w), target(w)]).toEqual(['当前角色：主控（含桌面）', 'desktop']);
    await w.find('[data-role-switch-confirm]').trigger('click');
    await flushPromises();
    expect(w.find('[data-role-switch-status]').text()).toBe('已切换为只装桌面。');
    expect([current(w), target(w)]).toEqual(['当前角色：只装桌面', 'controller']);
    w.unmount();
    mounted.pop();
    const again = await openDialog();
    expect([current(again), target(again)]).toEqual(['当前角色：只装桌面', 'controller']);
  });

  it('without a record the machine form stands in', async () => {
    record = null;
    const w = await openDialog();
    expect(current(w)).toBe('当前角色：主控（含桌面）');
  });

  it('on a desktop-only machine shows 只装桌面, even after a switch to the controller role failed, and offers no switch to it', async () => {
    record = null;
    fake.onCommand('spawn_tirn_cli_form', () => ({ found: false, path: null, form: 'desktop' }));
    fake.onCommand('spawn_tirn_install_cli', () => {
      throw { code: 'network', message: '下载失败：网络不可达' };
    });
    const w = await openDialog();
    expect([current(w), target(w)]).toEqual(['当前角色：只装桌面', 'controller']);
    const desktop = w.find<HTMLInputElement>('[data-target-role=desktop]');
    expect(desktop.element.disabled).toBe(true);
    expect(w.text()).toContain('只装桌面（当前）');
    expect(w.find('[data-role-profile-note]').text()).toContain('建立并改用主控的 Profile');
    await w.find('[data-role-switch-confirm]').trigger('click');
    await flushPromises();
    expect(w.find('[data-role-switch-status]').text()).toContain('下载失败');
    // The role asked for did not take: the machine is still what its form says.
    expect([current(w), target(w)]).toEqual(['当前角色：只装桌面', 'controller']);
    expect(fake.callsOf('spawn_tirn_apply_role')).toHaveLength(0);
  });

  it('a failure the first-run guide left does not show when the dialog opens; its own does', async () => {
    const { useInstallRole } = await import('@/settings/installRole');
    fake.onCommand('spawn_tirn_apply_role', (args) => {
      const { role, mode } = args as { role: string; mode: string };
      return { role, mode, steps: [{ argv: ['serve', 'start'], outcome: out('', 1, '端口 8642 已被占用') }] };
    });
    await useInstallRole().chooseRole('desktop');
    expect(useInstallRole().failure.value?.message).toBe('端口 8642 已被占用');
    const w = await openDialog();
    expect(w.find('[data-role-switch-status]').text()).toBe('');
    await w.find('[data-role-switch-confirm]').trigger('click');
    await flushPromises();
    expect(w.find('[data-role-switch-status]').text()).toContain('端口 8642 已被占用');
    expect(current(w)).toBe('当前角色：主控（含桌面）');
  });
});

describe('the consent step of the first-run guide', { timeout: 30_000 }, () => {
  it('a failed consent save says so and lets the user try again', async () => {
    const consent = { consented: false, consent_doc_version: null, consented_at: null, consented_by: null, channel: null };
    const { DataViewError } = await import('@/data/dataService');
    const putData = vi.fn(async () => {
      throw new DataViewError('upstream', true, '服务暂不可用');
    });
    vi.doMock('@/data/dataService', async (importOriginal) => ({
      ...(await importOriginal<typeof import('@/data/dataService')>()),
      useDataService: () => ({ getData: async () => consent, putData }),
    }));
    fake.onCommand('spawn_tirn_install_cli', () => ({ path: '/home/u/.tirn/bin/tirn', version: '0.5.2', cleanedPartials: 0 }));
    fake.onCommand('load_config', () => ({ deviceName: '' }));
    const { useInstallRole } = await import('@/settings/installRole');
    await useInstallRole().init();
    await useInstallRole().chooseRole('controller');
    expect([useInstallRole().phase.value, useInstallRole().failure.value]).toEqual(['done', null]);
    const { default: InstallRoleGuide } = await import('@/settings/components/InstallRoleGuide.vue');
    const w = mount(InstallRoleGuide, { attachTo: document.body });
    mounted.push(w);
    await flushPromises();
    await w.find('[data-role-consent] input[type=checkbox]').setValue(true);
    const agree = () => w.findAll('[data-role-consent] button').find((b) => b.text() === '同意并开启')!;
    await agree().trigger('click');
    await flushPromises();
    expect(putData).toHaveBeenCalledTimes(1);
    expect(w.find('[data-consent-write-error]').text()).toBe('保存失败：服务暂不可用。也可稍后在「设置 → 报告增强核验」中开启。');
    expect(agree().attributes('disabled')).toBeUndefined();
    vi.doUnmock('@/data/dataService');
  });
});
