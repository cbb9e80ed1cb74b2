import { writable, get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ErrorReport, ExtensionInfo } from '$lib/ipc/types';
import { CommandFailure } from '$lib/ipc/bridge';
import { homeRelative } from '$lib/format/path';
import { emphasisRuns } from './emphasis';
import {
  COPIED_MARK_MS,
  EXTENSIONS_PAGE,
  ExtensionSetup,
  copyFailureKey,
  targetFolder,
  type SetupDeps,
} from './setup.svelte';

const info = (path: string): ExtensionInfo => ({
  path,
  bundled_version: '1.2.0',
  installed_version: '1.2.0',
  was_updated: true,
});

function world(documents = '/home/u/Documents') {
  const stored = new Map<string, string>();
  const extensionInfo = writable<ExtensionInfo | null>(null);
  const clipboard: string[] = [];
  let setupAnswer: (zip: string, folder: string) => Promise<ExtensionInfo> = async (_zip, folder) => info(folder);
  const deps: SetupDeps = {
    setupExtension: vi.fn((zip: string, folder: string) => setupAnswer(zip, folder)),
    revealInFinder: vi.fn(async () => null),
    documentDir: vi.fn(async () => documents),
    homeDir: vi.fn(async () => '/home/u'),
    writeClipboard: vi.fn(async (text: string) => void clipboard.push(text)),
    storage: () => ({ setItem: (k: string, v: string) => void stored.set(k, v) }),
    extensionInfo,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
  };
  const setup = new ExtensionSetup(() => '/app/resources/extension.zip', deps, 'mivo_ext_path');
  return { setup, deps, stored, extensionInfo, clipboard, answerWith: (f: typeof setupAnswer) => (setupAnswer = f) };
}

describe('the target folder', () => {
  it.each([
    ['/home/u/Documents', '/home/u/Documents/Mivo Extension'],
    ['/home/u/Documents/', '/home/u/Documents/Mivo Extension'],
    ['/home/u/Documents//', '/home/u/Documents/Mivo Extension'],
  ])('%s', (documents, folder) => expect(targetFolder(documents)).toBe(folder));
});

describe('the folder as shown', () => {
  it.each([
    ['/home/u/Dokumente/Mivo Extension', '/home/u', '~/Dokumente/Mivo Extension'],
    ['/home/u/Documents/Mivo Extension', '/home/u/', '~/Documents/Mivo Extension'],
    ['/home/user2/Documents/Mivo Extension', '/home/u', '/home/user2/Documents/Mivo Extension'],
    ['/srv/docs/Mivo Extension', '/home/u', '/srv/docs/Mivo Extension'],
    ['/home/u/Mivo Extension', '', '/home/u/Mivo Extension'],
  ])('%s under %s', (path, home, shown) => expect(homeRelative(path, home)).toBe(shown));

  it("names the target folder of the desktop's documents folder before the copy", async () => {
    const w = world('/home/u/Dokumente');
    await w.setup.locate();
    expect(w.setup.shownFolder).toBe('~/Dokumente/Mivo Extension');
  });
});

// The report of a failure as the engine sends it: its kind, its text, the place it names.
function report(domain: ErrorReport['domain'], kind: string, message: string, path?: string): ErrorReport {
  return { domain, kind, code: 0, message, retryable: false, requires_user_action: false, transient: false, path };
}

describe('the sentence of a failed copy, by the kind of its report', () => {
  const folder = '/home/u/Documents/Mivo Extension';
  it.each([
    [report('Filesystem', 'NotAFolder', 'create dest: Not a directory', folder), 'ext.error.notFolder'],
    [report('Filesystem', 'Permission', 'remove old extension: Permission denied', folder), 'ext.error.denied'],
    [report('Filesystem', 'ReadOnly', 'create dest: Read-only file system', folder), 'ext.error.denied'],
    [report('Filesystem', 'NoSpace', 'write a.js: No space left on device', `${folder}/a.js`), 'ext.error.noSpace'],
    [report('Filesystem', 'NotFound', 'mkdir parent: No such file or directory', folder), 'ext.error.copy'],
    [report('Network', 'CannotConnect', 'Not a directory'), 'ext.error.copy'],
    // A text tells no kind, whatever its words.
    ['create dest: Not a directory (os error 20)', 'ext.error.copy'],
    ['write a.js: No space left on device (os error 28)', 'ext.error.copy'],
    ['extension zip not found at /app/resources/extension.zip', 'ext.error.copy'],
  ])('%j', (failure, key) => expect(copyFailureKey(failure)).toBe(key));
});

describe('copying the extension', () => {
  it('goes consent → setting_up → ready; the answer is shared and remembered before anything else is pressed', async () => {
    const w = world('/home/u/Documents/');
    let release!: () => void;
    w.answerWith((_zip, folder) => new Promise((r) => (release = () => r(info(folder)))));
    expect(w.setup.phase).toBe('consent');
    const copying = w.setup.copy();
    expect(w.setup.phase).toBe('setting_up');
    await vi.waitFor(() => expect(w.deps.setupExtension).toHaveBeenCalled());
    expect(w.deps.setupExtension).toHaveBeenCalledWith(
      '/app/resources/extension.zip',
      '/home/u/Documents/Mivo Extension',
    );
    release();
    await copying;
    expect(w.setup.phase).toBe('ready');
    expect(w.setup.installedPath).toBe('/home/u/Documents/Mivo Extension');
    expect(get(w.extensionInfo)).toEqual(info('/home/u/Documents/Mivo Extension'));
    expect(w.stored.get('mivo_ext_path')).toBe('/home/u/Documents/Mivo Extension');
  });

  it('a failure goes back to consent with its text and the sentence of its kind; a retry clears it and can succeed', async () => {
    const w = world();
    w.answerWith(async () => {
      throw new CommandFailure(report('Filesystem', 'NoSpace', 'write a.js: No space left on device', '/d/a.js'));
    });
    await w.setup.copy();
    expect([w.setup.phase, w.setup.error, w.setup.errorKey]).toEqual([
      'consent',
      'write a.js: No space left on device',
      'ext.error.noSpace',
    ]);
    expect(get(w.extensionInfo)).toBeNull();
    expect(w.stored.size).toBe(0);

    w.answerWith(async (_zip, folder) => info(folder));
    const retry = w.setup.copy();
    expect(w.setup.error).toBe('');
    await retry;
    expect(w.setup.phase).toBe('ready');
  });

  it('a documents folder that cannot be found is a failure like any other', async () => {
    const w = world();
    w.deps.documentDir = vi.fn(async () => {
      throw new Error('the Document folder is unknown: no home folder');
    });
    await w.setup.copy();
    expect([w.setup.phase, w.setup.error, w.setup.errorKey]).toEqual([
      'consent',
      'the Document folder is unknown: no home folder',
      'ext.error.copy',
    ]);
    expect(w.deps.setupExtension).not.toHaveBeenCalled();
  });
});

describe('reveal', () => {
  it('shows the installed folder and marks it; a failing reveal leaves the mark off', async () => {
    const w = world();
    await w.setup.copy();
    await w.setup.reveal();
    expect(w.deps.revealInFinder).toHaveBeenCalledWith('/home/u/Documents/Mivo Extension');
    expect(w.setup.revealed).toBe(true);

    const other = world();
    await other.setup.copy();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    other.deps.revealInFinder = vi.fn(async () => {
      throw 'no file manager';
    });
    await other.setup.reveal();
    expect(other.setup.revealed).toBe(false);
  });
});

describe('the copy marks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('each mark shows for 2 s; a second press starts its own timer and the first to run out clears it', async () => {
    const w = world();
    await w.setup.copy();
    await w.setup.copyAddress();
    expect(w.clipboard).toEqual([EXTENSIONS_PAGE]);
    expect(w.setup.addressCopied).toBe(true);
    vi.advanceTimersByTime(1000);
    await w.setup.copyAddress();
    vi.advanceTimersByTime(COPIED_MARK_MS - 1000 - 1);
    expect(w.setup.addressCopied).toBe(true);
    vi.advanceTimersByTime(1);
    // The first timer ran out, 2 s after the first press.
    expect(w.setup.addressCopied).toBe(false);

    await w.setup.copyPath();
    expect(w.clipboard.at(-1)).toBe('/home/u/Documents/Mivo Extension');
    expect([w.setup.pathCopied, w.setup.addressCopied]).toEqual([true, false]);
    vi.advanceTimersByTime(COPIED_MARK_MS);
    expect(w.setup.pathCopied).toBe(false);
  });

  it('a refused clipboard write shows no mark', async () => {
    const w = world();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    w.deps.writeClipboard = vi.fn(async () => {
      throw new DOMException('not allowed', 'NotAllowedError');
    });
    await w.setup.copyAddress();
    expect(w.setup.addressCopied).toBe(false);
  });
});

describe('emphasis in table texts', () => {
  it.each([
    ['plain', [{ text: 'plain', strong: false }]],
    [
      'Copy to <strong>Documents</strong>:',
      [
        { text: 'Copy to ', strong: false },
        { text: 'Documents', strong: true },
        { text: ':', strong: false },
      ],
    ],
    [
      '<strong>a</strong><strong>b</strong>',
      [
        { text: 'a', strong: true },
        { text: 'b', strong: true },
      ],
    ],
    // Anything but the emphasis mark stays text.
    ['<img src=x onerror=alert(1)>', [{ text: '<img src=x onerror=alert(1)>', strong: false }]],
  ])('%s', (text, runs) => expect(emphasisRuns(text)).toEqual(runs));
});
