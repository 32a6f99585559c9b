// Self-update of the desktop application through the framework's updater:
// a silent check at start-up, a manual check, download with progress,
// install and relaunch. One store per page life.

import { readonly, ref } from 'vue';
import { processControl } from '@/framework';
import { check, type DownloadEvent } from '@/framework/updater';
import { errorMessage } from './errors';

/** What the store uses of an update handle. */
export interface UpdateHandle {
  version: string;
  body?: string | null;
  download(onEvent: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

export type UpdaterPhase = 'idle' | 'checking' | 'up-to-date' | 'available' | 'downloading' | 'ready' | 'error';

export interface PendingUpdate {
  version: string;
  body: string | null;
}

export interface UpdaterDeps {
  check: () => Promise<UpdateHandle | null>;
  relaunch: () => Promise<void>;
}

export function createAppUpdater(deps: UpdaterDeps) {
  const phase = ref<UpdaterPhase>('idle');
  const pendingUpdate = ref<PendingUpdate | null>(null);
  const progress = ref<number | null>(null);
  /** Why the store is in "error": the failure's text, null in every other phase. */
  const error = ref<string | null>(null);
  let handle: UpdateHandle | null = null;
  let checking: Promise<void> | null = null;

  /** Shared by both entry points; a failure is passed to the caller, who decides the phase. */
  function runCheck(): Promise<void> {
    if (!checking) {
      checking = (async () => {
        phase.value = 'checking';
        error.value = null;
        const update = await deps.check();
        if (!update) {
          phase.value = 'up-to-date';
          return;
        }
        if (handle) {
          const previous = handle;
          previous.close().catch((error: unknown) => console.warn('updater Update 句柄释放失败:', error));
        }
        handle = update;
        pendingUpdate.value = { version: update.version, body: update.body ?? null };
        phase.value = 'available';
      })().finally(() => {
        checking = null;
      });
    }
    return checking;
  }

  function fail(failure: unknown) {
    error.value = errorMessage(failure) || '未知错误';
    phase.value = 'error';
  }

  async function startupCheck(): Promise<void> {
    try {
      await runCheck();
    } catch (failure) {
      console.warn('启动更新检查失败（静默回 idle）:', failure);
      phase.value = 'idle';
    }
  }

  async function manualCheck(): Promise<void> {
    try {
      await runCheck();
    } catch (failure) {
      console.error('手动更新检查失败:', failure);
      fail(failure);
    }
  }

  async function download(): Promise<void> {
    if (phase.value !== 'available' || !handle) return;
    phase.value = 'downloading';
    error.value = null;
    progress.value = null;
    let expected: number | null = null;
    let received = 0;
    const onEvent = (event: DownloadEvent) => {
      if (event.event === 'Started') {
        const length: unknown = event.data.contentLength;
        expected = typeof length === 'number' ? length : null;
        received = 0;
      } else if (event.event === 'Progress') {
        received += event.data.chunkLength;
        if (expected !== null && expected > 0) {
          progress.value = Math.round(Math.min(100, (received / expected) * 100));
        }
      }
    };
    try {
      await handle.download(onEvent);
      phase.value = 'ready';
    } catch (failure) {
      console.error('更新下载失败:', failure);
      progress.value = null;
      fail(failure);
    }
  }

  async function installAndRelaunch(): Promise<void> {
    if (phase.value !== 'ready' || !handle) return;
    try {
      await handle.install();
      await deps.relaunch();
    } catch (failure) {
      console.error('更新安装/重启失败:', failure);
      fail(failure);
    }
  }

  return {
    phase: readonly(phase),
    pendingUpdate: readonly(pendingUpdate),
    progress: readonly(progress),
    error: readonly(error),
    startupCheck,
    manualCheck,
    download,
    installAndRelaunch,
  };
}

export type AppUpdater = ReturnType<typeof createAppUpdater>;

let instance: AppUpdater | null = null;

export function useAppUpdater(): AppUpdater {
  instance ??= createAppUpdater({ check, relaunch: processControl.relaunch });
  return instance;
}
