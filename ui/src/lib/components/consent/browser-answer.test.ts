import { describe, expect, it } from 'vitest';
import { browserAnswer, type BrowserForm } from './browser-answer';

const form = (fields: Partial<BrowserForm>): BrowserForm => ({
  handler: 'm3u8',
  filename: 'clip.mp4',
  downloadDir: '/dl',
  trustSite: false,
  audioOnly: false,
  subtitleLangs: [],
  subtitlesResolved: false,
  ...fields,
});

describe('browser download answer', () => {
  it.each([
    [
      'an HLS request sends exactly the four keys',
      form({ videoFormatId: 'v', subtitlesResolved: true }),
      { accepted: true, filename: 'clip.mp4', download_dir: '/dl', trust_site: false },
    ],
    [
      'yt-dlp before resolving sends audio_only false alone',
      form({ handler: 'yt-dlp', trustSite: true }),
      { accepted: true, filename: 'clip.mp4', download_dir: '/dl', trust_site: true, audio_only: false },
    ],
    [
      'yt-dlp audio only with a format',
      form({
        handler: 'yt-dlp',
        audioOnly: true,
        videoFormatId: 'v',
        audioFormatId: 'a',
        subtitlesResolved: true,
        subtitleLangs: ['en'],
      }),
      {
        accepted: true,
        filename: 'clip.mp4',
        download_dir: '/dl',
        trust_site: false,
        audio_only: true,
        audio_format_id: 'a',
      },
    ],
    [
      'yt-dlp with formats and subtitles',
      form({ handler: 'yt-dlp', videoFormatId: 'v', audioFormatId: 'a', subtitlesResolved: true, subtitleLangs: [] }),
      {
        accepted: true,
        filename: 'clip.mp4',
        download_dir: '/dl',
        trust_site: false,
        audio_only: false,
        video_format_id: 'v',
        audio_format_id: 'a',
        subtitle_langs: [],
      },
    ],
  ])('%s', (_name, f, answer) => {
    expect(browserAnswer(f)).toEqual(answer);
  });
});
