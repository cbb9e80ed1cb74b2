// What the About tab shows about the managed tools; the Settings screen starts the queries
// when it opens, whichever tab is shown.
import type { CoreClient } from '$lib/ipc/core-client';

export const BUNDLE_ID = 'app.corvalent.mivo';
/** The yt-dlp states that are no version, as string-table keys. */
export const NOT_INSTALLED = 'settings.about.notInstalled';
export const UNKNOWN = 'settings.about.unknown';

type ToolClient = Pick<CoreClient, 'checkYtdlpUpdate' | 'initPython' | 'ffmpegStatus' | 'installFfmpeg'>;

export interface ToolStatus {
  /** The yt-dlp version: empty until answered, else a version, or the key NOT_INSTALLED or UNKNOWN. */
  readonly ytdlpVersion: string;
  readonly ffmpegInstalled: boolean;
  /** The first line ffmpeg prints for "-version", or empty. */
  readonly ffmpegVersion: string;
  /** The ffmpeg found is the system's own. */
  readonly ffmpegSystem: boolean;
  /** An installation can be offered (this build has archives to install from). */
  readonly ffmpegInstallable: boolean;
  /** An installation started here is running. */
  readonly installing: boolean;
  /** Starts the yt-dlp and FFmpeg queries without waiting for them. */
  refresh(): void;
  /** Installs ffmpeg and ffprobe, then reads the FFmpeg status again; failures only reach the console. */
  installFfmpeg(): Promise<void>;
}

const versionText = (version: string | null | undefined) => (version ? version : NOT_INSTALLED);

/** What the About tab shows for a yt-dlp version of `ToolStatus`. */
export function ytdlpText(version: string, translate: (key: string) => string): string {
  return version === NOT_INSTALLED || version === UNKNOWN ? translate(version) : version;
}

/**
 * The version in ffmpeg's first line ("ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the
 * FFmpeg developers" gives "5.1.8-0+deb12u1"), or the line as it is when it reads otherwise.
 */
export function ffmpegVersionNumber(line: string): string {
  return /^ffmpeg version (\S+)/.exec(line.trim())?.[1] ?? line.trim();
}

class Tools implements ToolStatus {
  ytdlpVersion = $state('');
  ffmpegInstalled = $state(false);
  ffmpegVersion = $state('');
  ffmpegSystem = $state(false);
  ffmpegInstallable = $state(true);
  installing = $state(false);

  constructor(private readonly client: ToolClient) {}

  refresh(): void {
    void this.readYtdlp();
    void this.readFfmpeg();
  }

  async installFfmpeg(): Promise<void> {
    if (this.installing) return;
    this.installing = true;
    try {
      await this.client.installFfmpeg();
      await this.readFfmpeg(true);
    } catch (error) {
      console.error('ffmpeg install failed:', error);
    } finally {
      this.installing = false;
    }
  }

  private async readYtdlp(): Promise<void> {
    try {
      const checked = await this.client.checkYtdlpUpdate(BUNDLE_ID);
      this.ytdlpVersion = versionText(checked.installed_version);
      return;
    } catch (error) {
      console.warn('[about] yt-dlp update check failed, reading the installed version:', error);
    }
    // The update check needs the update server; the installed runtime answers its own version
    // without the network. Without a runtime path (resources) nothing is laid out again.
    try {
      const runtime = await this.client.initPython(BUNDLE_ID, null);
      this.ytdlpVersion = versionText(runtime.ytdlp_version);
    } catch (error) {
      console.warn('[about] reading the installed yt-dlp failed:', error);
      this.ytdlpVersion = UNKNOWN;
    }
  }

  /** With `rethrow`, a failure reaches the caller (the installation reports it). */
  private async readFfmpeg(rethrow = false): Promise<void> {
    try {
      const status = await this.client.ffmpegStatus();
      this.ffmpegInstalled = status.installed;
      this.ffmpegVersion = status.version ?? '';
      this.ffmpegSystem = status.system === true;
      // A back end that does not say keeps offering the installation.
      this.ffmpegInstallable = status.installable !== false;
    } catch (error) {
      if (rethrow) throw error;
      console.warn('[about] ffmpeg status failed:', error);
    }
  }
}

export function createToolStatus(client: ToolClient): ToolStatus {
  return new Tools(client);
}
