import { describe, expect, it } from 'vitest';
import type { MediaInfo, SubtitleTrack } from '$lib/ipc';
import {
  autoExpanded,
  codecText,
  defaultPosition,
  formatOutputs,
  metaJsonFor,
  preselectSubtitles,
  shownAudio,
  shownVideo,
  subtitleName,
  toggleCode,
} from './selection';
import { audioFormat, subtitleTrack, videoFormat } from '$lib/testing/media';

const info: MediaInfo = {
  title: 'Clip',
  choices: {
    video: [
      videoFormat('v-vp9', { vcodec: 'vp09.00.40.08' }),
      videoFormat('v-avc', { vcodec: 'avc1.64001f' }),
      videoFormat('v-h264', { vcodec: 'H264' }),
      videoFormat('v-none'),
    ],
    audio: [audioFormat('a-opus', { acodec: 'opus' }), audioFormat('a-aac', { acodec: 'mp4a.40.2' })],
    default: { video: videoFormat('v-vp9'), audio: audioFormat('a-aac') },
  },
  subtitles: [],
};

const track = (lang_code: string, is_auto = false): SubtitleTrack => subtitleTrack(lang_code, { is_auto });

describe('format lists', () => {
  it('keeps only native codecs with the filter, order unchanged', () => {
    expect(shownVideo(info, true).map((f) => f.format_id)).toEqual(['v-avc', 'v-h264']);
    expect(shownAudio(info, true).map((f) => f.format_id)).toEqual(['a-aac']);
    expect(shownVideo(null, false)).toEqual([]);
  });

  it.each([
    ['the default video unfiltered', shownVideo(info, false), info.choices.default?.video, 0],
    ['a default the filter hides', shownVideo(info, true), info.choices.default?.video, -1],
    ['no default at all', shownVideo(info, false), undefined, -1],
    ['the default audio filtered', shownAudio(info, true), info.choices.default?.audio, 0],
  ])('pre-selects %s', (_name, list, chosen, position) => {
    expect(defaultPosition(list, chosen)).toBe(position);
  });

  it.each([
    ['closed panel yields nothing', false, info, false, false, 0, 1, undefined, undefined],
    ['no description yields nothing', true, null, false, false, 0, 1, undefined, undefined],
    ['open panel yields both', true, info, false, false, 0, 1, 'v-vp9', 'a-aac'],
    ['audio only keeps the audio choice', true, info, false, true, 0, 1, undefined, 'a-aac'],
    ['positions past a filtered list yield none', true, info, true, false, 3, 1, undefined, undefined],
    ['the filter keeps positions, not formats', true, info, true, false, 1, 0, 'v-h264', 'a-aac'],
    ['no row selected', true, info, false, false, -1, -1, undefined, undefined],
  ])('%s', (_name, open, media, nativeOnly, audioOnly, v, a, videoId, audioId) => {
    expect(formatOutputs(open, media, nativeOnly, audioOnly, v, a)).toEqual({
      videoFormatId: videoId,
      audioFormatId: audioId,
    });
  });

  it.each([
    ['avc1.64001f', 'avc1'],
    ['opus', 'opus'],
    [undefined, '?'],
    ['', '?'],
  ])('codec %s reads %s', (codec, text) => {
    expect(codecText(codec)).toBe(text);
  });
});

describe('subtitle pre-selection', () => {
  it.each([
    ['a region tag matches the bare language', ['en', 'fr'], ['en-US'], ['en']],
    ['the first track of the same language wins', ['en-GB', 'en-US'], ['en'], ['en-GB']],
    ['letter case is ignored', ['en'], ['EN'], ['en']],
    ['an exact code beats a same-language one', ['en-GB', 'en-US'], ['en-US'], ['en-US']],
    ['defaults keep their order and codes are not repeated', ['ja', 'en'], ['en', 'ja', 'en-US'], ['en', 'ja']],
    ['a missing language picks nothing', ['fr'], ['de'], []],
  ])('%s', (_name, codes, defaults, chosen) => {
    expect(
      preselectSubtitles(
        codes.map((c) => track(c)),
        defaults,
      ),
    ).toEqual(chosen);
  });

  it('opens the automatic list when a chosen code exists only there', () => {
    const tracks = [track('en'), track('de', true), track('en', true)];
    expect(autoExpanded(tracks, preselectSubtitles(tracks, ['de']))).toBe(true);
    expect(autoExpanded(tracks, ['en'])).toBe(false);
    expect(toggleCode(toggleCode(['en'], 'de'), 'en')).toEqual(['de']);
  });
});

describe('subtitle names', () => {
  it.each([
    ['en', undefined, 'en', 'English'],
    ['en', 'en', 'de', 'Englisch'],
    ['de', 'German', 'ja', 'ドイツ語'],
    ['pt-BR', undefined, 'en', 'Brazilian Portuguese'],
    ['not a tag!', 'Director commentary', 'en', 'Director commentary'],
    ['not a tag!', 'not a tag!', 'en', 'not a tag!'],
    ['not a tag!', undefined, 'en', 'not a tag!'],
  ])('%s named %s reads in %s as %s', (code, name, locale, shown) => {
    expect(subtitleName({ lang_code: code, lang_name: name }, locale)).toBe(shown);
  });
});

describe('metaJson of a new task', () => {
  it.each([
    ['nothing chosen sends no meta', { audioOnly: false, subtitleLangs: [], subtitlesResolved: false }, undefined],
    ['audio only alone', { audioOnly: true, subtitleLangs: ['en'], subtitlesResolved: true }, '{"audio_only":true}'],
    [
      'audio only with an audio format',
      { audioOnly: true, videoFormatId: 'v', audioFormatId: 'a', subtitleLangs: [], subtitlesResolved: true },
      '{"audio_only":true,"audio_format_id":"a"}',
    ],
    [
      'formats and subtitles in key order',
      {
        audioOnly: false,
        videoFormatId: 'v',
        audioFormatId: 'a',
        subtitleLangs: ['en', 'ja'],
        subtitlesResolved: true,
      },
      '{"video_format_id":"v","audio_format_id":"a","subtitle_langs":["en","ja"]}',
    ],
    [
      'a resolved page with no subtitles chosen asks for none',
      { audioOnly: false, subtitleLangs: [], subtitlesResolved: true },
      '{"subtitle_langs":[]}',
    ],
  ])('%s', (_name, choice, json) => {
    expect(metaJsonFor(choice)).toBe(json);
  });
});
