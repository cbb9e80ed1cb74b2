// The default file tag swatches, in the order shown; the value is the colour-label number stored.
export const TAG_SWATCHES = [
  { value: 0, key: 'settings.downloads.tagNone', color: '' },
  { value: 6, key: 'settings.downloads.tagRed', color: '#ff4040' },
  { value: 7, key: 'settings.downloads.tagOrange', color: '#ff8800' },
  { value: 5, key: 'settings.downloads.tagYellow', color: '#ffcc00' },
  { value: 2, key: 'settings.downloads.tagGreen', color: '#34c759' },
  { value: 4, key: 'settings.downloads.tagBlue', color: '#007aff' },
  { value: 3, key: 'settings.downloads.tagPurple', color: '#af52de' },
  { value: 1, key: 'settings.downloads.tagGray', color: '#8e8e93' }
] as const;

/** True when the extension block should offer the packaged version as an update. */
export function extensionUpdateOffered(info: { bundled_version: string; installed_version: string } | null): boolean {
  return !!info && !!info.bundled_version && !!info.installed_version && info.bundled_version !== info.installed_version;
}
