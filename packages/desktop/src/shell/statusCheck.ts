// The status dialog's check: the data service's health at its configured
// address and whether this desktop is logged in to it. Only the newest
// check may write; an older one finishing late is dropped.

import { computed, readonly, ref } from 'vue';
import { commands } from '@/bindings/commands';
import { readDataToken, useVaultAuth } from '@/bindings/vaultAuth';
import { resolveDataServiceUrl } from '@/data/dataService';
import { dataErrorWords, lastRequestVerdict } from '@/data/errorText';
import { useLastDataRequest, type LastDataRequest } from '@/data/lastRequest';
import type { ChatApiAuth, ChatConnectionState } from './chatPort';
import { errorMessage } from './errors';

export type StatusTier = 'online' | 'checking' | 'offline' | 'not-connected';

export const UNREADABLE_ADDRESS = '（读取失败）';

export interface StatusDisplay {
  text: string;
  tier: StatusTier;
}

export const gatewayStates: Record<ChatConnectionState, StatusDisplay> = {
  idle: { text: '未连接', tier: 'not-connected' },
  connecting: { text: '连接中', tier: 'checking' },
  open: { text: '已连接', tier: 'online' },
  closed: { text: '已断开', tier: 'offline' },
  error: { text: '连接异常', tier: 'offline' },
};

export const dataTierTexts: Record<StatusTier, string> = {
  online: '在线',
  checking: '检测中…',
  offline: '离线',
  'not-connected': '未连接',
};

export interface StatusCheckDeps {
  auth: () => ChatApiAuth | null;
  resolveAddress?: () => Promise<string>;
  probe?: (address: string) => Promise<{ healthy: boolean; error: string | null }>;
  hasDataLogin?: () => Promise<boolean>;
  lastRequest?: () => LastDataRequest | null;
  now?: () => number;
}

async function probeDataService(address: string): Promise<{ healthy: boolean; error: string | null }> {
  try {
    const reply = await commands.probeDataService(address);
    if (reply.status === 'error') {
      console.error('状态弹窗 data probe 失败:', reply.error);
      return { healthy: false, error: errorMessage(reply.error) };
    }
    return { healthy: reply.data.healthy, error: reply.data.error };
  } catch (error) {
    console.error('状态弹窗 data probe 异常:', error);
    return { healthy: false, error: errorMessage(error) };
  }
}

async function storedDataLogin(): Promise<boolean> {
  if (await readDataToken('StatusDialog')) return true;
  return (await useVaultAuth().getDataCredentials()) !== null;
}

export function createStatusCheck(deps: StatusCheckDeps) {
  // Strict: an address that cannot be read is said so, not shown as the default.
  const resolveAddress = deps.resolveAddress ?? (() => resolveDataServiceUrl(true));
  const probe = deps.probe ?? probeDataService;
  const hasDataLogin = deps.hasDataLogin ?? storedDataLogin;
  const now = deps.now ?? Date.now;
  const shared = useLastDataRequest();
  const lastRequest = deps.lastRequest ?? (() => shared.value);

  const probing = ref(false);
  const address = ref<string | null>(null);
  const healthy = ref(false);
  const error = ref<string | null>(null);
  const loggedIn = ref(false);
  const checkedAt = ref<number | null>(null);
  let checkNumber = 0;

  async function loggedInToData(): Promise<boolean> {
    const auth = deps.auth();
    if (!auth) return false;
    if (auth.mode === 'loopback') return true;
    try {
      return await hasDataLogin();
    } catch (failure) {
      console.warn('状态弹窗 读取数据服务登录状态失败:', failure);
      return false;
    }
  }

  async function check(): Promise<void> {
    const mine = ++checkNumber;
    probing.value = true;
    let target: string;
    try {
      target = await resolveAddress();
    } catch (failure) {
      console.warn('状态弹窗 读取数据服务地址失败:', failure);
      target = UNREADABLE_ADDRESS;
    }
    if (mine === checkNumber) address.value = target;
    const [health, login] = await Promise.all([probe(target), loggedInToData()]);
    if (mine !== checkNumber) return;
    healthy.value = health.healthy;
    error.value = health.healthy ? null : health.error;
    loggedIn.value = login;
    checkedAt.value = now();
    probing.value = false;
  }

  const dataTier = computed<StatusTier>(() => {
    if (probing.value) return 'checking';
    if (!loggedIn.value) return 'not-connected';
    return healthy.value ? 'online' : 'offline';
  });

  // The probe needs no login: what the last real request met tells of a refused login or token.
  const lastRequestShown = computed(() => {
    const last = lastRequest();
    if (!last) return null;
    const verdict = lastRequestVerdict(last.error);
    return {
      at: last.at,
      text: verdict.text,
      failed: verdict.failed,
      detail: last.error ? dataErrorWords(last.error.kind, last.error.detail).detail : '',
    };
  });

  return {
    probing: readonly(probing),
    lastRequest: lastRequestShown,
    address: readonly(address),
    error: readonly(error),
    checkedAt: readonly(checkedAt),
    dataTier,
    check,
  };
}

export type StatusCheck = ReturnType<typeof createStatusCheck>;
