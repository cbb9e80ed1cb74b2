import { describe, expect, it } from 'vitest';
import {
  bufferedAhead,
  downloadedPercent,
  playedPercent,
  progressUrl,
  pullBack,
  seekTarget,
  stepTarget,
} from './player';

const state = (ready: number, total: number, finalized = false) => ({ ready, total, finalized });

describe('preview player', () => {
  it('finds the progress record beside the playlist', () => {
    expect(progressUrl('http://127.0.0.1:40123/playlist.m3u8')).toBe('http://127.0.0.1:40123/progress');
    // The server's access token must travel with every request.
    expect(progressUrl('http://127.0.0.1:40123/playlist.m3u8?token=ab-12')).toBe(
      'http://127.0.0.1:40123/progress?token=ab-12',
    );
  });

  it.each([
    ['before the first poll', state(0, 0), 100],
    ['part-way', state(30, 600), 5],
    ['finalized', state(30, 600, true), 100],
  ])('downloaded layer %s', (_name, s, percent) => {
    expect(downloadedPercent(s)).toBe(percent);
  });

  it.each([
    ['no clicks before the first poll', 0.5, 600, state(0, 0), null],
    ['a click at the middle stops at the ready part', 0.5, 600, state(30, 600), 30],
    ['the total stands in for an unknown duration', 0.01, Number.NaN, state(30, 600), 6],
    ['a finalized stream goes anywhere', 0.5, 600, state(30, 600, true), 300],
    ['clicks outside the bar are limited', 1.7, 600, state(600, 600, true), 600],
  ])('%s', (_name, fraction, duration, s, target) => {
    expect(seekTarget(fraction, duration, s)).toBe(target);
  });

  it.each([
    ['no steps before the first poll', 10, 5, 600, state(0, 0), null],
    ['a step on', 10, 5, 600, state(30, 600), 15],
    ['a step back', 10, -5, 600, state(30, 600), 5],
    ['a step back stops at the start', 2, -5, 600, state(30, 600), 0],
    ['a step on stops at the ready part', 28, 5, 600, state(30, 600), 30],
    ['a step on a finalized stream stops at its end', 598, 5, 600, state(600, 600, true), 600],
    ['the total stands in for an unknown duration', 10, 5, Number.NaN, state(30, 600), 15],
  ])('%s', (_name, current, step, duration, s, target) => {
    const result = stepTarget(current, step, duration, s);
    if (target === null) expect(result).toBeNull();
    else expect(result).toBeCloseTo(target, 6);
  });

  it.each([
    ['a seek past the ready part is pulled back', 45, state(30, 600), 29.9],
    ['a seek inside it stays', 20, state(30, 600), null],
    ['nothing ready yet pulls nothing', 45, state(0, 600), null],
    ['a finalized stream is left alone', 500, state(30, 600, true), null],
  ])('%s', (_name, current, s, back) => {
    const result = pullBack(current, s);
    if (back === null) expect(result).toBeNull();
    else expect(result).toBeCloseTo(back, 6);
  });

  it('plays percentages from time and duration', () => {
    expect(playedPercent(30, 120)).toBe(25);
    expect(playedPercent(30, 0)).toBe(0);
  });

  // The stall watchdog acts only on data ahead of the playhead: one waiting at the end of what is downloaded is not stalled.
  const ranges = (...spans: [number, number][]) => ({
    length: spans.length,
    start: (i: number) => spans[i][0],
    end: (i: number) => spans[i][1],
  });
  it.each([
    ['nothing buffered', ranges(), 0, 0],
    ['at the start of the only range', ranges([0, 8]), 0, 8],
    ['just before a range, within the start tolerance', ranges([0.05, 8]), 0, 8],
    ['at the end of what is downloaded', ranges([0, 8]), 8, 0],
    ['in the second range', ranges([0, 4], [10, 16]), 12, 4],
    ['in the gap between two ranges', ranges([0, 4], [10, 16]), 6, 0],
  ])('buffered ahead: %s', (_case, buffered, current, ahead) => {
    expect(bufferedAhead(buffered, current)).toBeCloseTo(ahead, 6);
  });
});
