import { describe, expect, it } from 'vitest';
import { expandHome, formatBytes, formatClock, formatDecimalSize, formatSpeed, homeRelative, pathPieces } from '.';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-1, '-'],
    [1, '1.00 B'],
    [512, '512.00 B'],
    [1000, '1000.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1_048_575, '1024.00 KB'],
    [1_048_576, '1.00 MB'],
    [1_572_864, '1.50 MB'],
    [5 * 1024 ** 3, '5.00 GB'],
    [1024 ** 4, '1.00 TB'],
    [1024 ** 5, '1024.00 TB'],
    [0.5, '0.50 B'],
  ])('%d bytes reads %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatSpeed', () => {
  it.each([
    [0, '0 B/s'],
    [-5, '-'],
    [1_572_864, '1.50 MB/s'],
    [100, '100.00 B/s'],
  ])('%d bytes per second reads %s', (rate, text) => {
    expect(formatSpeed(rate)).toBe(text);
  });
});

describe('formatClock', () => {
  it.each([
    [0, '0:00'],
    [9.9, '0:09'],
    [75, '1:15'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
  ])('%d seconds reads %s', (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });
});

describe('formatDecimalSize', () => {
  it.each([
    [undefined, '—'],
    [0, '—'],
    [400, '0 KB'],
    [1_000_000, '1000 KB'],
    [1_000_001, '1.0 MB'],
    [12_345_678, '12.3 MB'],
    [1_500_000_000, '1.5 GB'],
  ])('%s bytes reads %s', (bytes, text) => {
    expect(formatDecimalSize(bytes)).toBe(text);
  });
});

describe('pathPieces', () => {
  it.each([
    ['/home/u/Documents/Mivo Extension', ['/', 'home/', 'u/', 'Documents/', 'Mivo Extension']],
    ['/tmp/', ['/', 'tmp/']],
    ['relative', ['relative']],
    ['', []],
  ])('cuts %j after each separator', (path, pieces) => {
    expect(pathPieces(path)).toEqual(pieces);
    expect(pathPieces(path).join('')).toBe(path);
  });
});

describe('the home folder written as "~"', () => {
  it.each([
    ['/home/u/Downloads', '/home/u', '~/Downloads'],
    ['/home/u', '/home/u/', '~'],
    ['/home/user2/Downloads', '/home/u', '/home/user2/Downloads'],
    ['/srv/Downloads', '', '/srv/Downloads'],
  ])('%s under %s reads %s, and is written out again', (path, home, shown) => {
    expect(homeRelative(path, home)).toBe(shown);
    expect(expandHome(shown, home)).toBe(path);
  });

  it.each([
    ['~user/x', '/home/u', '~user/x'],
    ['/abs/~/x', '/home/u', '/abs/~/x'],
    ['~/x', '', '~/x'],
  ])('leaves %s under %s as %s', (text, home, written) => expect(expandHome(text, home)).toBe(written));
});
