// The page's secrets in the encrypted vault: the gateway token, the
// data-service token and the data-service credentials.

import { paths } from '@/framework';
import { createSerialQueue } from '@/shared/serialQueue';
import { decodeRecord, encodeRecord, vault } from './vault';

export const VAULT_SNAPSHOT = 'tirn-desktop.hold';
export const VAULT_CLIENT = 'tirn-desktop';
const TAG = '[useVaultAuth]';

type RecordKey = 'auth_token' | 'data_service_token' | 'data_service_credentials';

export interface DataCredentials {
  username: string;
  password: string;
}

let opening: Promise<string> | null = null;
/** The snapshot's path once it is open: a read then leaves at once, not after the work already queued. */
let openedPath: string | null = null;
const writeQueue = createSerialQueue();

/** Opens the snapshot once per page life; a failed attempt is forgotten so the next call retries. */
function openVault(): Promise<string> {
  if (!opening) {
    opening = (async () => {
      const dir = await paths.appDataDir();
      const path = await paths.join(dir, VAULT_SNAPSHOT);
      await vault.initialize(path, await vault.password());
      try {
        await vault.loadClient(path, VAULT_CLIENT);
      } catch {
        // First run: the snapshot does not hold our client yet.
        await vault.createClient(path, VAULT_CLIENT);
      }
      openedPath = path;
      return path;
    })();
    opening.catch(() => {
      opening = null;
    });
  }
  return opening;
}

async function readRecord(key: RecordKey): Promise<string | null> {
  const path = openedPath ?? (await openVault());
  const bytes = await vault.getStoreRecord(path, VAULT_CLIENT, key);
  return bytes === null ? null : decodeRecord(bytes);
}

function writeRecord(key: RecordKey, text: string): Promise<void> {
  return writeQueue(async () => {
    const path = await openVault();
    await vault.saveStoreRecord(path, VAULT_CLIENT, key, encodeRecord(text));
    await vault.save(path);
  });
}

function clearRecord(key: RecordKey): Promise<void> {
  return writeQueue(async () => {
    const path = await openVault();
    await vault.removeStoreRecord(path, VAULT_CLIENT, key);
    await vault.save(path);
  });
}

async function getDataCredentials(): Promise<DataCredentials | null> {
  const text = await readRecord('data_service_credentials');
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    console.error(TAG, 'data credentials JSON parse failed:', error);
    return null;
  }
  if (
    typeof parsed === 'object' &&
    parsed !== null &&
    typeof (parsed as Record<string, unknown>).username === 'string' &&
    typeof (parsed as Record<string, unknown>).password === 'string'
  ) {
    const { username, password } = parsed as DataCredentials;
    return { username, password };
  }
  console.error(TAG, 'data credentials shape invalid（vault 数据损坏？），按无凭证处理');
  return null;
}

const vaultAuth = {
  getToken: () => readRecord('auth_token'),
  setToken: (token: string) => writeRecord('auth_token', token),
  clearToken: () => clearRecord('auth_token'),
  getDataToken: () => readRecord('data_service_token'),
  setDataToken: (token: string) => writeRecord('data_service_token', token),
  clearDataToken: () => clearRecord('data_service_token'),
  getDataCredentials,
  setDataCredentials: (credentials: DataCredentials) =>
    writeRecord(
      'data_service_credentials',
      JSON.stringify({ username: credentials.username, password: credentials.password }),
    ),
  clearDataCredentials: () => clearRecord('data_service_credentials'),
};

export function useVaultAuth() {
  return vaultAuth;
}

/** The data-service token, or null; a failed read counts as no token. */
export async function readDataToken(tag: string): Promise<string | null> {
  try {
    const token = await vaultAuth.getDataToken();
    return token ? token : null;
  } catch (error) {
    console.warn(`[${tag}] vault token 读取失败，按无 token 继续：`, error);
    return null;
  }
}

export function warmVault(): void {
  openVault().catch(() => undefined);
}

/** Tests only: forget the opened snapshot so each test starts from a closed vault. */
export function resetVaultForTests(): void {
  opening = null;
  openedPath = null;
}
