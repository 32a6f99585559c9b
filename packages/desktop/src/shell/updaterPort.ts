// The framework's self-updater as the update store uses it.

import { listen, pluginCall } from '@/framework';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface UpdateHandle {
  version: string;
  body?: string | null;
  download(onEvent: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

interface UpdateRecord {
  rid: number;
  version: string;
  body?: string | null;
}

let downloads = 0;

function handleOf(record: UpdateRecord): UpdateHandle {
  return {
    version: record.version,
    body: record.body ?? null,
    async download(onEvent) {
      // An event name of this download alone; its events come before the reply.
      downloads += 1;
      const name = `updater-download-${record.rid}-${downloads}`;
      const stop = await listen<DownloadEvent>(name, (e) => onEvent(e.payload));
      try {
        await pluginCall<void>('updater', 'download', { rid: record.rid, onEvent: name });
      } finally {
        stop();
      }
    },
    install: () => pluginCall<void>('updater', 'install', { rid: record.rid }),
    close: () => pluginCall<void>('resources', 'close', { rid: record.rid }),
  };
}

/** Null when nothing newer than this version is offered. */
export async function checkForUpdate(): Promise<UpdateHandle | null> {
  const record = await pluginCall<UpdateRecord | null>('updater', 'check');
  return record ? handleOf(record) : null;
}
