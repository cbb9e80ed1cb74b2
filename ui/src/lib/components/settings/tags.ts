import { TAG_PALETTE } from '$lib/components/tasks/card';

// The default file tag swatches: the card's colour tags, each named by its string key.
export const TAG_SWATCHES = TAG_PALETTE;

/** True when the extension block should offer the packaged version as an update. */
export function extensionUpdateOffered(info: { bundled_version: string; installed_version: string } | null): boolean {
  return (
    !!info && !!info.bundled_version && !!info.installed_version && info.bundled_version !== info.installed_version
  );
}
