// The Settings screen's working copy of the settings record: edits land here at once and are
// saved whole, 300 ms after the last one, through the settings store.
import type { Readable } from 'svelte/store';
import { DEFAULT_SETTINGS, type UiSettings } from '$lib/stores/settings';

export const SAVE_DELAY_MS = 300;

/** What the screen shows until the stored settings have been loaded: the store's defaults,
 *  except that the screen starts dark. */
export function startingCopy(): UiSettings {
  return { ...DEFAULT_SETTINGS, theme: 'dark', trustedSites: [], defaultSubtitleLangs: [] };
}

export interface SettingsSource extends Readable<UiSettings> {
  save(record: UiSettings): Promise<void>;
}

export class SettingsDraft {
  /** The working copy the controls show and change. */
  value = $state<UiSettings>(startingCopy());
  /** False until the stored settings were loaded; nothing is saved before. */
  ready = $state(false);

  #source: SettingsSource;
  #timer: ReturnType<typeof setTimeout> | undefined;
  // Keys changed on this screen since the last save: a value arriving from the store leaves them alone.
  #unsaved = new Set<string>();
  #unsubscribe: (() => void) | undefined;

  constructor(source: SettingsSource) {
    this.#source = source;
  }

  /** Starts following the store (after its load); from now on edits are saved. */
  follow(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = this.#source.subscribe((stored) => this.#take(stored));
    this.ready = true;
  }

  /** Changes keys of the working copy; `save: false` holds the save back (a slider being dragged). */
  edit(patch: Partial<UiSettings>, { save = true }: { save?: boolean } = {}): void {
    this.value = { ...this.value, ...patch };
    if (!this.ready) return;
    for (const key of Object.keys(patch)) this.#unsaved.add(key);
    if (save) this.schedule();
  }

  /** Starts the 300 ms wait again; when it runs out the whole working copy is saved. */
  schedule(): void {
    if (!this.ready) return;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => this.#save(), SAVE_DELAY_MS);
  }

  /** True while a save is waiting for its timer. */
  get pending(): boolean {
    return this.#timer !== undefined;
  }

  /** Leaving the screen: stop following the store and send a save that is still waiting. */
  leave(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = undefined;
    if (this.#timer !== undefined) this.#save();
  }

  #save(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.#unsaved.clear();
    void this.#source.save({ ...this.value });
  }

  #take(stored: UiSettings): void {
    const next = { ...this.value } as Record<string, unknown>;
    for (const [key, value] of Object.entries(stored)) {
      if (!this.#unsaved.has(key)) next[key] = value;
    }
    this.value = next as unknown as UiSettings;
  }
}

/**
 * The subtitle list after adding `text`: trimmed, kept as typed, not split; null when it is
 * empty or the list already holds it in any letter case.
 */
export function withLanguage(list: readonly string[], text: string): string[] | null {
  const code = text.trim();
  if (!code) return null;
  const lower = code.toLowerCase();
  if (list.some((entry) => entry.toLowerCase() === lower)) return null;
  return [...list, code];
}

/** The list without every entry exactly equal to `entry`. */
export function without(list: readonly string[], entry: string): string[] {
  return list.filter((item) => item !== entry);
}
