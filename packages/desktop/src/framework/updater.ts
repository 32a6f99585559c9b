// The self-updater as the page sees it: a check that gives an update handle
// or null, a download whose progress events arrive through a listener of
// an event name chosen per download, an install, and the handle's release.

import { listen, pluginCall } from './index';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

interface UpdateRecord {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

let downloads = 0;

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | null;
  /** The release notes; null when the manifest has none. */
  readonly body: string | null;

  constructor(record: UpdateRecord) {
    this.rid = record.rid;
    this.currentVersion = record.currentVersion;
    this.version = record.version;
    this.date = record.date;
    this.body = record.body;
  }

  /** Downloads and verifies the release; the backend keeps the bytes for `install`. */
  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.withProgress('download', onEvent);
  }

  /** Fails when nothing was downloaded. */
  install(): Promise<void> {
    return pluginCall<void>('updater', 'install', { rid: this.rid });
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.withProgress('download_and_install', onEvent);
  }

  /** Releases the handle held by the backend. */
  close(): Promise<void> {
    return pluginCall<void>('resources', 'close', { rid: this.rid });
  }

  private async withProgress(operation: string, onEvent?: (event: DownloadEvent) => void): Promise<void> {
    if (!onEvent) {
      await pluginCall<void>('updater', operation, { rid: this.rid });
      return;
    }
    // A name of this download alone; its events come before the reply.
    downloads += 1;
    const name = `updater-download-${this.rid}-${downloads}`;
    const stop = await listen<DownloadEvent>(name, (e) => onEvent(e.payload));
    try {
      await pluginCall<void>('updater', operation, { rid: this.rid, onEvent: name });
    } finally {
      stop();
    }
  }
}

/** Null when the configured endpoints offer nothing newer than this version. */
export async function check(): Promise<Update | null> {
  const record = await pluginCall<UpdateRecord | null>('updater', 'check');
  return record === null ? null : new Update(record);
}
