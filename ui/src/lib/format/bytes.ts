// Byte counts and rates as the short texts the cards, the footer and the lists show.
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** Base 1024 with two decimals: 1572864 is "1.50 MB"; 0 is "0 B"; a negative count is "-". */
export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 B';
  if (bytes < 0) return '-';
  if (!Number.isFinite(bytes)) return '-';
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  const shown = Math.max(index, 0);
  return `${(bytes / 1024 ** shown).toFixed(2)} ${UNITS[shown]}`;
}

/** A rate in bytes per second: "1.50 MB/s"; 0 is "0 B/s"; a negative rate is "-". */
export function formatSpeed(bytesPerSecond: number): string {
  if (bytesPerSecond === 0) return '0 B/s';
  if (bytesPerSecond < 0) return '-';
  if (!Number.isFinite(bytesPerSecond)) return '-';
  return `${formatBytes(bytesPerSecond)}/s`;
}
