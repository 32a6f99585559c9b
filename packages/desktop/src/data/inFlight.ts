// Which tasks are still running, as far as the page last saw. The revision
// probe polls only while this is non-empty; the view cache skips such pages.

const EXPIRY_MS = 600_000;
const RUNNING = new Set(['queued', 'accepted', 'running']);
const FINISHED = new Set(['completed', 'failed', 'cancelled']);

const seen = new Map<string, number>();
const listeners = new Set<(inFlight: boolean) => void>();
let lastReported: boolean | null = null;
let expiryTimer: ReturnType<typeof setTimeout> | null = null;

export function isRunningStatus(status: unknown): boolean {
  return typeof status === 'string' && RUNNING.has(status);
}

function notify(): void {
  const now = seen.size > 0;
  if (now === lastReported) return;
  lastReported = now;
  for (const listener of [...listeners]) listener(now);
}

function dropExpired(now: number): void {
  for (const [id, at] of seen) if (now - at >= EXPIRY_MS) seen.delete(id);
}

function reschedule(): void {
  if (expiryTimer) clearTimeout(expiryTimer);
  expiryTimer = null;
  if (seen.size === 0) return;
  const oldest = Math.min(...seen.values());
  expiryTimer = setTimeout(
    () => {
      expiryTimer = null;
      dropExpired(Date.now());
      reschedule();
      notify();
    },
    Math.max(0, oldest + EXPIRY_MS - Date.now()),
  );
}

export function markTaskInFlight(taskId: string): void {
  if (!taskId) return;
  seen.set(taskId, Date.now());
  reschedule();
  notify();
}

export function clearTaskInFlight(taskId: string): void {
  if (!taskId) return;
  if (seen.delete(taskId)) {
    reschedule();
    notify();
  }
}

export function syncInFlightFromRows(rows: readonly unknown[]): void {
  let changed = false;
  const now = Date.now();
  for (const row of rows) {
    if (typeof row !== 'object' || row === null) continue;
    const { task_id: id, status } = row as Record<string, unknown>;
    if (typeof id !== 'string' || id === '' || typeof status !== 'string') continue;
    if (RUNNING.has(status)) {
      seen.set(id, now);
      changed = true;
    } else if (FINISHED.has(status) && seen.delete(id)) {
      changed = true;
    }
  }
  if (changed) reschedule();
  notify();
}

export function hasTasksInFlight(): boolean {
  dropExpired(Date.now());
  return seen.size > 0;
}

export function onInFlightChange(listener: (inFlight: boolean) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function resetInFlightRegistry(): void {
  seen.clear();
  if (expiryTimer) clearTimeout(expiryTimer);
  expiryTimer = null;
  notify();
}

/** Tests only: back to the state of a fresh page. */
export function resetInFlightForTests(): void {
  resetInFlightRegistry();
  listeners.clear();
  lastReported = null;
}
