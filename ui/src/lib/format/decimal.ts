// Sizes of the format lists in decimal units: "1.5 GB", "12.3 MB", "400 KB"; none or 0 is "—".

export function formatDecimalSize(bytes: number | null | undefined): string {
  if (!bytes) return '—';
  if (bytes > 1_000_000_000) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes > 1_000_000) return `${(bytes / 1e6).toFixed(1)} MB`;
  return `${Math.round(bytes / 1000)} KB`;
}
