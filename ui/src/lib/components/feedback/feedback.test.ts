import { describe, expect, it } from 'vitest';
import { setLocale } from '$lib/i18n/translate.svelte';
import { en } from '$lib/i18n/tables/en';
import {
  NAMED_KINDS,
  canSend,
  draftForm,
  errorText,
  headerLines,
  kindKey,
  packTime,
  reviewStatus,
  rowStatus,
} from './feedback';

describe('feedback form rules', () => {
  it.each([
    ['', false, false],
    ['   \n\t ', false, false],
    ['x', false, true],
    ['  text  ', false, true],
    ['text', true, false],
  ])('message %j while sending=%s can be sent: %s', (message, sending, expected) => {
    expect(canSend(message, sending)).toBe(expected);
  });

  it('a pending draft becomes a bug report with its line breaks kept; no draft changes nothing', () => {
    const draft = '[Download Error]\nTask: a.mp4\nURL: http://127.0.0.1/a\n\nhttp status 403 Forbidden';
    expect(draftForm(draft)).toEqual({ category: 'bug', message: draft });
    expect(draftForm('')).toBeNull();
  });
});

describe('diagnostic pack display', () => {
  it.each([
    [
      'an object of lengths',
      '{"Cookie":"[len:12]","Referer":"[len:30]"}',
      [
        { name: 'Cookie', value: '[len:12]' },
        { name: 'Referer', value: '[len:30]' },
      ],
    ],
    [
      'a non-text value, written as JSON',
      '{"X-Count":7,"X-List":[1,2]}',
      [
        { name: 'X-Count', value: '7' },
        { name: 'X-List', value: '[1,2]' },
      ],
    ],
    ['an empty object', '{}', []],
    ['text that is not JSON', '{"Cookie": [len', []],
    ['JSON that is not an object', '["Cookie"]', []],
    ['JSON null', 'null', []],
    ['no headers', null, []],
  ])('header lines from %s', (_label, headersJson, expected) => {
    expect(headerLines(headersJson)).toEqual(expected);
  });

  it.each([
    [403, 403, 403],
    [0, null, 0],
    [null, null, null],
  ])('http_status %j: row shows %j, review shows %j', (status, row, review) => {
    expect(rowStatus({ http_status: status })).toBe(row);
    expect(reviewStatus({ http_status: status })).toBe(review);
  });

  it('the error line names domain, kind and code', () => {
    expect(errorText({ error_domain: 'Http', error_kind: 'Status', error_code: 20403 })).toBe('Http/Status (20403)');
  });

  it.each([
    ['Http', 'Status', 'feedback.diagnostic.kind.Http.Status'],
    ['Network', 'Timeout', 'feedback.diagnostic.kind.Network.Timeout'],
    ['Manifest', 'Empty', 'feedback.diagnostic.kind.Manifest.Empty'],
    // A kind of another domain is not the same failure.
    ['Http', 'Timeout', 'feedback.diagnostic.kind.other'],
    ['Network', 'CannotConnect', 'feedback.diagnostic.kind.other'],
    ['', '', 'feedback.diagnostic.kind.other'],
  ])('the kind %s/%s is named by %s', (error_domain, error_kind, key) => {
    expect(kindKey({ error_domain, error_kind })).toBe(key);
    expect(en[key]).toBeTruthy();
  });

  it('names every kind it lists', () => {
    for (const kind of NAMED_KINDS) expect(en[`feedback.diagnostic.kind.${kind}`], kind).toBeTruthy();
  });
});

describe('packTime', () => {
  it('writes the moment a pack was made in the interface language', () => {
    const made = new Date(2026, 1, 3, 14, 7, 9);
    try {
      setLocale('de');
      expect(packTime(made.getTime() / 1000)).toBe('3.2.2026, 14:07:09');
      setLocale('ja');
      expect(packTime(made.getTime() / 1000)).toBe('2026/2/3 14:07:09');
    } finally {
      setLocale('en');
    }
  });
});
