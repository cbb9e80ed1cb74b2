// Media records as `resolve_url` answers them, for tests: each builder fills in the keys the back end always
// writes, so a test names only what it is about.
import type { AudioFormat, SubtitleTrack, VideoFormat } from '$lib/ipc';

export const videoFormat = (format_id: string, fields: Partial<VideoFormat> = {}): VideoFormat => ({
  format_id,
  url: `http://127.0.0.1/${format_id}`,
  protocol: 'https',
  video_ext: 'mp4',
  http_headers: {},
  ...fields,
});

export const audioFormat = (format_id: string, fields: Partial<AudioFormat> = {}): AudioFormat => ({
  format_id,
  url: `http://127.0.0.1/${format_id}`,
  protocol: 'https',
  audio_ext: 'm4a',
  http_headers: {},
  ...fields,
});

export const subtitleTrack = (lang_code: string, fields: Partial<SubtitleTrack> = {}): SubtitleTrack => ({
  lang_code,
  ext: 'vtt',
  url: `http://127.0.0.1/${lang_code}.vtt`,
  is_auto: false,
  ...fields,
});
