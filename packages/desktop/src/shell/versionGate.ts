// Whether the versions match well enough to change configuration: the
// local tool against this application, and this application against the
// minimum client version that a remote data service declares.

import { computed, readonly, ref } from 'vue';
import { useCliForm, type CliFailureCode } from '@/settings/cliOutcome';
import { commands } from '@/bindings/commands';
import { errorMessage } from './errors';
import { createPlatformUpgrade, runUpgradeCheck, type VersionVerdict } from './upgradeCheck';

export type GatePhase = 'idle' | 'checking' | 'unavailable' | 'error' | 'ok' | 'mismatch';
export type Topology = 'unknown' | 'same-machine' | 'cross-machine';
export type GateSide = 'same-machine' | 'cross-machine';

export interface GateFailure {
  side: GateSide;
  verdict: VersionVerdict;
}

export const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '::1', '[::1]'];

export const GATE_TEXTS = {
  'same-machine': {
    hint: '版本不一致：请先在「关于」里升齐版本，再改配置',
    title: '请先升齐版本',
    desc: '本机 tirn 命令行工具与桌面端版本不一致，此时改配置会写到与预期不符的环境上。请先在左下角菜单「关于」里检查更新并升齐版本，再回到这里修改配置。',
  },
  'cross-machine': {
    hint: '桌面端版本低于主控机要求：请升级桌面端应用',
    title: '桌面端版本低于主控机要求',
    desc: '当前桌面端版本低于所连主控机声明的最低兼容版本，改动可能不被主控机接受。请升级桌面端应用（在「关于」里升齐本机 CLI 不会改变桌面端版本）。',
  },
} as const;

export const SIDE_LABELS: Record<GateSide, string> = {
  'same-machine': '本机命令行与桌面端',
  'cross-machine': '与远端主控',
};

export function gateTexts(failures: readonly GateFailure[]) {
  const cross = failures.length > 0 && failures.every((f) => f.side === 'cross-machine');
  return GATE_TEXTS[cross ? 'cross-machine' : 'same-machine'];
}

export function classifyTopology(address?: string | null): Topology {
  if (!address) return 'unknown';
  let host: string;
  try {
    host = new URL(address).hostname.toLowerCase();
  } catch {
    return 'unknown';
  }
  if (!host) return 'unknown';
  return LOOPBACK_HOSTS.includes(host) ? 'same-machine' : 'cross-machine';
}

const UNAVAILABLE = '版本门：判不了（unavailable）—';

export function createVersionGate() {
  const phase = ref<GatePhase>('idle');
  const topology = ref<Topology>('unknown');
  const remoteFloor = ref<string | null>(null);
  const failures = ref<GateFailure[]>([]);
  // Why the gate is in "error" (both null in every other phase); the detail is null when the tool said nothing.
  const errorCode = ref<CliFailureCode | null>(null);
  const errorDetail = ref<string | null>(null);
  const blocked = computed(() => failures.value.length > 0);
  const cliForm = useCliForm();
  let running: Promise<void> | null = null;
  let started = false;

  async function run(): Promise<void> {
    phase.value = 'checking';
    remoteFloor.value = null;
    failures.value = [];
    errorCode.value = null;
    errorDetail.value = null;
    const fail = (code: CliFailureCode, detail: string) => {
      phase.value = 'error';
      errorCode.value = code;
      errorDetail.value = detail || null;
    };
    try {
      await cliForm.ensure();
      if (cliForm.form.value !== 'controller') {
        phase.value = 'unavailable';
        console.warn(
          UNAVAILABLE +
            '本机没有 tirn 命令行工具，无法在本机判定版本一致性（跨机下限的自动判定需要本机 CLI，薄客户端当前未覆盖；兼容性以主控机的返回为准）。',
        );
        return;
      }
      if (cliForm.controllerDegraded.value) {
        phase.value = 'unavailable';
        console.warn(UNAVAILABLE + '本机 tirn 命令行工具的安装指针已失效，无法判定版本一致性。');
        return;
      }

      let note: string | null = null;
      let address: string | null = null;
      try {
        const read = await commands.loadConfig();
        if (read.status === 'ok') address = read.data.dataServiceUrl;
        else note = `读取配置失败，无法判定拓扑：${errorMessage(read.error)}`;
      } catch (error) {
        note = `读取配置失败，无法判定拓扑：${errorMessage(error)}`;
      }
      topology.value = classifyTopology(address);

      if (topology.value === 'cross-machine' && address) {
        let floor: string | null = null;
        try {
          const probe = await commands.probeDataService(address);
          if (probe.status === 'ok' && probe.data.healthy && probe.data.minClientVersion) {
            floor = probe.data.minClientVersion;
          }
        } catch {
          // counted as no floor below
        }
        if (floor) remoteFloor.value = floor;
        else note = '无法从远端服务取得兼容下限（/health 未声明 min_client_version 或服务不可达）';
      } else {
        note ??= '本机连接的是本机服务（同机拓扑），跨机下限判据不适用';
      }
      if (note) console.warn(`版本门：跨机下限判据未判成 —${note}`);

      const result = await runUpgradeCheck(remoteFloor.value);
      if (!result.ok) {
        fail(result.error, result.detail);
        console.error('版本门检查失败:', result.error, result.detail);
        return;
      }
      const verdicts = result.data.version_verdict;
      const taken: GateFailure[] = [];
      if (verdicts) taken.push({ side: 'same-machine', verdict: verdicts.same_machine });
      if (verdicts && remoteFloor.value) taken.push({ side: 'cross-machine', verdict: verdicts.cross_machine });
      if (taken.length === 0) {
        fail('output-unparseable', '');
        console.error('版本门：CLI 未返回任何 version_verdict 侧判据（output-unparseable）');
        return;
      }
      failures.value = taken.filter((t) => !t.verdict.ok);
      phase.value = failures.value.length ? 'mismatch' : 'ok';
    } catch (error) {
      fail('unknown', errorMessage(error));
      console.error('版本门检查异常:', error);
    }
  }

  function start(): Promise<void> {
    started = true;
    running = run().finally(() => {
      running = null;
    });
    return running;
  }

  return {
    phase: readonly(phase),
    topology: readonly(topology),
    remoteFloor: readonly(remoteFloor),
    failures: computed<readonly GateFailure[]>(() => failures.value),
    blocked,
    errorCode: readonly(errorCode),
    errorDetail: readonly(errorDetail),
    /** Runs at most once per page life unless refreshed. */
    ensure: (): Promise<void> => running ?? (started ? Promise.resolve() : start()),
    refresh: (): Promise<void> => running ?? start(),
  };
}

export type VersionGate = ReturnType<typeof createVersionGate>;

let gate: VersionGate | null = null;

export function useVersionGate(): VersionGate {
  gate ??= createVersionGate();
  return gate;
}

let platform: ReturnType<typeof createPlatformUpgrade> | null = null;

export function usePlatformUpgrade() {
  platform ??= createPlatformUpgrade(() => useVersionGate().remoteFloor.value);
  return platform;
}
