// Playback positions: 75 s is "1:15", 3725 s is "1:02:05".

export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds)) return '0:00';
  const t = Math.max(0, seconds);
  const hours = Math.floor(t / 3600);
  const minutes = Math.floor((t % 3600) / 60);
  const secs = String(Math.floor(t % 60)).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${secs}` : `${minutes}:${secs}`;
}
