// The page's one subscriber to the data service's revisions: keeps the last
// revision per domain, refreshes or marks stale the registered list sources,
// probes the revision endpoint itself while tasks run, and degrades to a
// recovery ladder when the stream is lost.

import { computed, readonly, ref } from 'vue';
import { listen, type UnlistenFn } from '@/framework';
import type { RevisionBridgeState, WorkspaceRevisionBody } from '@/bindings/records';
import { toDataViewError, useDataService } from './dataService';
import { hasTasksInFlight, onInFlightChange } from './inFlight';
import { restartRevisionBridge } from './revisionBridge';
import { s, validate, type Schema } from './schema';

export { restartRevisionBridge } from './revisionBridge';

const TAG = '[useRevisionSignal]';
export const REVISION_PATH = '/api/v1/workspace/revision';
/** The framework's focus event of the main window. */
export const WINDOW_FOCUS_EVENT = 'window-focus';
const PROBE_INTERVAL_MS = 1000;
const RECOVERY_DELAYS_MS = [1000, 5000, 30000, 120000] as const;
const FLUSH_DEBOUNCE_MS = 150;
const SYNC_PENDING_MS = 5000;

type Domain = 'tasks' | 'leads';
type Revisions = Record<Domain, number>;

export interface RevisionSource {
  isActive(): boolean;
  invalidateAll(): void;
  markAllStale(): void;
  revalidateIfStale(): void;
  revalidateOnSignal(): void;
}

export interface RevisionDirtyEvent {
  dirty: true;
  visible: boolean;
}

const SignalShape = s.object({ domain: s.string(), revision: s.number() });
const StateShape = s.object({
  state: s.oneOf('live', 'reconnecting', 'closed'),
  detail: s.nullable(s.string()),
});
const RevisionBodyShape: Schema<WorkspaceRevisionBody> = s.object({ revisions: s.object({ tasks: s.number(), leads: s.number() }) });

let baseline: Revisions | null = null;
const established = new Set<Domain>();
const bridgeState = ref<RevisionBridgeState | 'unknown'>('unknown');
const degraded = ref(false);
let activeListViews = 0;
const sources = new Set<RevisionSource>();
const dirtyListeners = new Set<(event: RevisionDirtyEvent) => void>();
const revalidateListeners = new Set<() => void>();
let probeTimer: ReturnType<typeof setTimeout> | null = null;
let probing = false;
let probeFailures = 0;
let recoveryTimer: ReturnType<typeof setTimeout> | null = null;
let recoveryStep = 0;
let flushTimer: ReturnType<typeof setTimeout> | null = null;
const syncPending = ref(false);
let syncPendingTimer: ReturnType<typeof setTimeout> | null = null;
let started = false;
let teardown: (() => void)[] = [];

const lagging = computed(() => degraded.value || bridgeState.value !== 'live');

const documentVisible = () => document.visibilityState === 'visible';

function shouldProbe(): boolean {
  return activeListViews > 0 && documentVisible() && hasTasksInFlight() && !degraded.value;
}

function cancelProbe() {
  if (probeTimer) clearTimeout(probeTimer);
  probeTimer = null;
}

function scheduleProbe(ms: number) {
  cancelProbe();
  probeTimer = setTimeout(() => {
    probeTimer = null;
    void runProbe();
  }, ms);
}

function evaluateProbe() {
  if (degraded.value) return;
  if (shouldProbe()) {
    if (!probeTimer) scheduleProbe(0);
  } else {
    cancelProbe();
  }
}

function kickProbe() {
  if (!degraded.value && shouldProbe()) scheduleProbe(0);
  else evaluateProbe();
}

function catchUp() {
  for (const source of [...sources]) if (source.isActive()) source.revalidateIfStale();
  for (const listener of [...revalidateListeners]) listener();
}

function scheduleFlush() {
  if (flushTimer) return;
  flushTimer = setTimeout(flush, FLUSH_DEBOUNCE_MS);
}

function flush() {
  flushTimer = null;
  const visible = activeListViews > 0 && documentVisible();
  for (const source of [...sources]) {
    if (visible && source.isActive()) {
      source.invalidateAll();
      source.revalidateOnSignal();
    } else {
      source.markAllStale();
    }
  }
  if (lagging.value) {
    syncPending.value = true;
    if (syncPendingTimer) clearTimeout(syncPendingTimer);
    syncPendingTimer = setTimeout(() => {
      syncPendingTimer = null;
      syncPending.value = false;
    }, SYNC_PENDING_MS);
  }
  for (const listener of [...dirtyListeners]) listener({ dirty: true, visible });
}

function acceptProbed(revisions: Revisions) {
  const previous = baseline;
  baseline = { tasks: revisions.tasks, leads: revisions.leads };
  established.add('tasks');
  established.add('leads');
  if (previous && (previous.tasks !== revisions.tasks || previous.leads !== revisions.leads)) scheduleFlush();
}

async function readRevisions(): Promise<{ ok: true; revisions: Revisions } | { ok: false; message: string }> {
  const body = await useDataService().getData(REVISION_PATH);
  const checked = validate(RevisionBodyShape, body);
  return checked.ok ? { ok: true, revisions: checked.value.revisions } : { ok: false, message: checked.message };
}

async function runProbe() {
  if (probing || degraded.value) return;
  probing = true;
  try {
    const result = await readRevisions();
    if (!result.ok) {
      console.warn(`${TAG} revision envelope mismatch:`, result.message);
    } else {
      probeFailures = 0;
      recoveryStep = 0;
      acceptProbed(result.revisions);
    }
  } catch (failure) {
    const error = toDataViewError(failure);
    if (error.kind === 'not-found') {
      degrade('probe 404 (old daemon without revision endpoints)');
    } else if (error.kind !== 'auth') {
      console.warn(`${TAG} probe failed (will retry next tick):`, error);
      probeFailures += 1;
      if (probeFailures >= 3) {
        probeFailures = 0;
        degrade(`probe consecutive failures (3): ${error.message}`);
      }
    }
  } finally {
    probing = false;
  }
  if (!degraded.value && shouldProbe() && !probeTimer) scheduleProbe(PROBE_INTERVAL_MS);
}

function cancelRecovery() {
  if (recoveryTimer) clearTimeout(recoveryTimer);
  recoveryTimer = null;
}

function degrade(reason: string) {
  if (degraded.value) return;
  degraded.value = true;
  bridgeState.value = 'closed';
  cancelProbe();
  console.warn(`${TAG} degraded: ${reason}`);
  cancelRecovery();
  recoveryTimer = setTimeout(() => void recover(), RECOVERY_DELAYS_MS[0]);
}

async function recover() {
  recoveryTimer = null;
  if (!degraded.value) return;
  let revisions: Revisions | null = null;
  try {
    const result = await readRevisions();
    if (result.ok) revisions = result.revisions;
  } catch {
    // counts as a failed attempt
  }
  if (!degraded.value) return; // a "live" state ended the degradation meanwhile
  if (revisions) {
    degraded.value = false;
    recoveryStep = 0;
    probeFailures = 0;
    bridgeState.value = 'reconnecting';
    acceptProbed(revisions);
    void restartRevisionBridge();
    evaluateProbe();
    return;
  }
  const delay = RECOVERY_DELAYS_MS[Math.min(recoveryStep, RECOVERY_DELAYS_MS.length - 1)]!;
  recoveryStep += 1;
  recoveryTimer = setTimeout(() => void recover(), delay);
}

function onSignal(payload: unknown) {
  const checked = validate(SignalShape, payload, 'payload');
  if (!checked.ok) {
    console.warn(`${TAG} revision payload mismatch:`, checked.message);
    return;
  }
  const { domain, revision } = checked.value;
  if (domain !== 'tasks' && domain !== 'leads') {
    scheduleFlush();
    return;
  }
  if (!established.has(domain)) {
    baseline = { tasks: baseline?.tasks ?? 0, leads: baseline?.leads ?? 0, [domain]: revision };
    established.add(domain);
    return;
  }
  const current = baseline?.[domain] ?? 0;
  if (revision <= current) return;
  baseline = { tasks: baseline?.tasks ?? 0, leads: baseline?.leads ?? 0, [domain]: revision };
  scheduleFlush();
}

function onState(payload: unknown) {
  const checked = validate(StateShape, payload, 'payload');
  if (!checked.ok) {
    console.warn(`${TAG} state payload mismatch:`, checked.message);
    return;
  }
  const { state, detail } = checked.value;
  const wasLive = bridgeState.value === 'live';
  bridgeState.value = state;
  if (state === 'reconnecting' && wasLive) {
    // Frames sent while the stream is down are lost: what the lists hold
    // now is suspect, so the catch-up on the next "live" fetches again.
    for (const source of [...sources]) source.markAllStale();
  } else if (state === 'closed') {
    const text = detail ?? 'no detail';
    console.warn(`${TAG} bridge closed: ${text}`);
    if (!degraded.value) degrade(`bridge closed: ${text}`);
  } else if (state === 'live') {
    if (degraded.value) {
      degraded.value = false;
      recoveryStep = 0;
      cancelRecovery();
      evaluateProbe();
    }
    catchUp();
    kickProbe();
  }
}

function onVisibility() {
  evaluateProbe();
  if (documentVisible()) {
    catchUp();
    kickProbe();
  }
}

function onComeBack() {
  catchUp();
  kickProbe();
}

function listenSafely(event: string, handler: (payload: unknown) => void): Promise<void> {
  return listen(event, (e) => handler(e.payload)).then(
    (stop: UnlistenFn) => {
      teardown.push(stop);
    },
    (error: unknown) => console.warn(`${TAG} listen ${event} failed:`, error),
  );
}

export function startRevisionSignal(): void {
  if (started) return;
  started = true;
  const both = Promise.all([listenSafely('revision-signal', onSignal), listenSafely('revision-signal-state', onState)]);
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('online', onComeBack);
  window.addEventListener('focus', onComeBack);
  void listenSafely(WINDOW_FOCUS_EVENT, onComeBack);
  teardown.push(() => {
    document.removeEventListener('visibilitychange', onVisibility);
    window.removeEventListener('online', onComeBack);
    window.removeEventListener('focus', onComeBack);
  });
  teardown.push(onInFlightChange(() => evaluateProbe()));
  // The backend does not queue events: restart the bridge only once both listeners exist.
  void both.then(() => restartRevisionBridge());
  evaluateProbe();
}

export function registerRevisionSource(source: RevisionSource): () => void {
  sources.add(source);
  evaluateProbe();
  return () => {
    sources.delete(source);
    evaluateProbe();
  };
}

export function setListViewActive(active: boolean): void {
  activeListViews = Math.max(0, activeListViews + (active ? 1 : -1));
  evaluateProbe();
}

export function onRevisionDirty(listener: (event: RevisionDirtyEvent) => void): () => void {
  dirtyListeners.add(listener);
  return () => dirtyListeners.delete(listener);
}

export function onRevisionRevalidate(listener: () => void): () => void {
  revalidateListeners.add(listener);
  return () => revalidateListeners.delete(listener);
}

export function useSyncLagging() {
  return lagging;
}

export function useSyncPending() {
  return readonly(syncPending);
}

export function resetRevisionBaseline(): void {
  baseline = null;
  established.clear();
  if (syncPendingTimer) clearTimeout(syncPendingTimer);
  syncPendingTimer = null;
  syncPending.value = false;
  evaluateProbe();
}

export function useRevisionSignal() {
  return {
    startRevisionSignal,
    restartRevisionBridge,
    registerRevisionSource,
    setListViewActive,
    onRevisionDirty,
    onRevisionRevalidate,
    resetRevisionBaseline,
    lagging,
    syncPending: readonly(syncPending),
  };
}

/** Tests only: the state of a freshly loaded page. */
export function resetRevisionSignalForTests(): void {
  for (const stop of teardown) stop();
  teardown = [];
  started = false;
  baseline = null;
  established.clear();
  bridgeState.value = 'unknown';
  degraded.value = false;
  activeListViews = 0;
  sources.clear();
  dirtyListeners.clear();
  revalidateListeners.clear();
  cancelProbe();
  cancelRecovery();
  probing = false;
  probeFailures = 0;
  recoveryStep = 0;
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
  if (syncPendingTimer) clearTimeout(syncPendingTimer);
  syncPendingTimer = null;
  syncPending.value = false;
}

/** Tests only: the baseline per domain. */
export function revisionBaselineForTests(): Revisions | null {
  return baseline ? { ...baseline } : null;
}
