// The extension setup dialog's steps: copy the packaged extension to a folder the user can find,
// then walk through loading it in Chrome. Every showing starts again at "consent".
import { homeRelative } from '$lib/format/path';
import type { Writable } from 'svelte/store';
import { failureOf } from '$lib/errors/cause';
import type { ErrorReport, ExtensionInfo } from '$lib/ipc';

export type SetupPhase = 'consent' | 'setting_up' | 'ready';

export const EXTENSIONS_PAGE = 'chrome://extensions';
export const EXTENSION_FOLDER = 'Mivo Extension';
export const COPIED_MARK_MS = 2000;

export interface SetupDeps {
  setupExtension: (zipPath: string, folder: string) => Promise<ExtensionInfo>;
  revealInFinder: (path: string) => Promise<unknown>;
  documentDir: () => Promise<string>;
  homeDir: () => Promise<string>;
  writeClipboard: (text: string) => Promise<void>;
  storage: () => Pick<Storage, 'setItem'> | null;
  extensionInfo: Pick<Writable<ExtensionInfo | null>, 'set'>;
  setTimeout: (fn: () => void, ms: number) => unknown;
}

/** The documents folder with exactly one "/" before "Mivo Extension". */
export function targetFolder(documents: string): string {
  return documents.replace(/\/+$/, '') + '/' + EXTENSION_FOLDER;
}

/** The sentence of each disk kind a copy can fail with, by the kind of the failure's report. */
const COPY_SENTENCES: Record<string, string> = {
  NotAFolder: 'ext.error.notFolder',
  Permission: 'ext.error.denied',
  ReadOnly: 'ext.error.denied',
  NoSpace: 'ext.error.noSpace',
};

/**
 * The key of the sentence that tells why a copy failed, by the kind the installer reported; a
 * failure without one (a text) gets the general sentence.
 */
export function copyFailureKey(failure: ErrorReport | string): string {
  if (typeof failure === 'string' || failure.domain !== 'Filesystem') return 'ext.error.copy';
  return COPY_SENTENCES[failure.kind] ?? 'ext.error.copy';
}

export class ExtensionSetup {
  phase = $state<SetupPhase>('consent');
  installedPath = $state('');
  /** The failure's text, and the key of its sentence. */
  error = $state('');
  errorKey = $state('');
  /** The target folder as shown before the copy; empty until it is known. */
  shownFolder = $state('');
  revealed = $state(false);
  addressCopied = $state(false);
  pathCopied = $state(false);

  constructor(
    private readonly zipPath: () => string,
    private readonly deps: SetupDeps,
    private readonly pathKey: string,
  ) {}

  /** Finds the folder the copy will go to, to name it in the consent box. */
  async locate(): Promise<void> {
    try {
      const [documents, home] = await Promise.all([this.deps.documentDir(), this.deps.homeDir()]);
      this.shownFolder = homeRelative(targetFolder(documents), home);
    } catch (error) {
      console.warn('[ext] the documents folder is unknown:', error);
    }
  }

  async copy(): Promise<void> {
    if (this.phase === 'setting_up') return;
    this.phase = 'setting_up';
    this.error = '';
    try {
      const folder = targetFolder(await this.deps.documentDir());
      const info = await this.deps.setupExtension(this.zipPath(), folder);
      this.installedPath = info.path;
      this.deps.extensionInfo.set(info);
      try {
        this.deps.storage()?.setItem(this.pathKey, info.path);
      } catch (error) {
        console.warn('[ext] remembering the extension folder failed:', error);
      }
      this.phase = 'ready';
    } catch (error) {
      const failure = failureOf(error);
      this.error = typeof failure === 'string' ? failure : failure.message;
      this.errorKey = copyFailureKey(failure);
      this.phase = 'consent';
    }
  }

  async reveal(): Promise<void> {
    try {
      await this.deps.revealInFinder(this.installedPath);
      this.revealed = true;
    } catch (error) {
      console.warn('[ext] reveal failed:', error);
    }
  }

  // Each press starts its own timer; the first to run out clears the mark.
  async copyAddress(): Promise<void> {
    if (!(await this.write(EXTENSIONS_PAGE))) return;
    this.addressCopied = true;
    this.deps.setTimeout(() => (this.addressCopied = false), COPIED_MARK_MS);
  }

  async copyPath(): Promise<void> {
    if (!(await this.write(this.installedPath))) return;
    this.pathCopied = true;
    this.deps.setTimeout(() => (this.pathCopied = false), COPIED_MARK_MS);
  }

  // A refused write shows no mark, so the dialog never claims a copy that did not happen.
  private async write(text: string): Promise<boolean> {
    try {
      await this.deps.writeClipboard(text);
      return true;
    } catch (error) {
      console.warn('[ext] clipboard write failed:', error);
      return false;
    }
  }
}
