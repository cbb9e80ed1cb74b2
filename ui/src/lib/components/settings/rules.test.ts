import { describe, expect, it, vi } from 'vitest';
import type { Rule } from '$lib/ipc/types';
import { RuleList } from './rule-list.svelte';
import { dropRule, emptyForm, formOf, placeRule, ruleFromForm } from './rules';

const rule = (id: string, domain: string, extra: Partial<Rule> = {}): Rule => ({
  id,
  domain,
  name: domain.toUpperCase(),
  handler: 'm3u8',
  detect: 'm3u8',
  enabled: true,
  isDefault: false,
  ...extra,
});
const builtIn = rule('default-youtube', 'youtube.com', {
  handler: 'ytdlp',
  detect: 'page',
  isDefault: true,
  namingRule: '{title}',
});

describe('the rule built from the form', () => {
  it.each([
    {
      what: 'a new rule gets a user- id from the clock',
      form: { ...emptyForm(), domain: ' a.test ', name: ' A ' },
      base: null,
      want: {
        id: 'user-1700000000000',
        domain: 'a.test',
        name: 'A',
        handler: 'm3u8',
        detect: 'm3u8',
        enabled: true,
        isDefault: false,
      },
    },
    {
      what: 'a blank pattern is left out, a set one trimmed',
      form: { ...emptyForm(), domain: 'a.test', name: 'A', urlPattern: ' *.m3u8 ' },
      base: null,
      want: {
        id: 'user-1700000000000',
        domain: 'a.test',
        name: 'A',
        handler: 'm3u8',
        detect: 'm3u8',
        urlPattern: '*.m3u8',
        enabled: true,
        isDefault: false,
      },
    },
    {
      what: 'an edit keeps its id and the naming rule the form does not show',
      form: { ...formOf(rule('user-5', 'b.test', { namingRule: '{id}' })), name: 'Bee', enabled: false },
      base: rule('user-5', 'b.test', { namingRule: '{id}', urlPattern: 'x' }),
      want: {
        id: 'user-5',
        domain: 'b.test',
        name: 'Bee',
        handler: 'm3u8',
        detect: 'm3u8',
        namingRule: '{id}',
        enabled: false,
        isDefault: false,
      },
    },
    {
      what: 'an override keeps the built-in id but is no longer a default',
      form: formOf(builtIn),
      base: builtIn,
      want: {
        id: 'default-youtube',
        domain: 'youtube.com',
        name: 'YOUTUBE.COM',
        handler: 'ytdlp',
        detect: 'page',
        namingRule: '{title}',
        enabled: true,
        isDefault: false,
      },
    },
  ])('$what', ({ form, base, want }) => {
    const built = ruleFromForm(form, base, 1700000000000);
    expect(built).toEqual(want);
    // the keys go out in the rule's own order
    expect(Object.keys(built!)).toEqual(Object.keys(want));
  });

  it.each([
    { domain: '   ', name: 'A' },
    { domain: 'a.test', name: '  ' },
    { domain: '', name: '' },
  ])('domain "$domain" with name "$name" builds nothing', ({ domain, name }) => {
    expect(ruleFromForm({ ...emptyForm(), domain, name }, null)).toBeNull();
  });

  it('fields it does not know are carried along after the shown ones', () => {
    const base = { ...rule('user-9', 'c.test'), extra: 1 } as Rule;
    expect(ruleFromForm(formOf(base), base)).toMatchObject({ id: 'user-9', extra: 1 });
  });
});

describe('where a saved rule lands', () => {
  const list = [rule('user-1', 'a.test'), rule('user-2', 'b.test'), rule('user-3', 'c.test', { namingRule: 'n' })];
  it.each([
    {
      what: 'same id replaces in place (even with the domain of another)',
      r: rule('user-1', 'b.test'),
      ids: ['user-1', 'user-2', 'user-3'],
      at: 0,
    },
    {
      what: 'a new id with a listed domain replaces that rule',
      r: rule('user-9', 'b.test'),
      ids: ['user-1', 'user-9', 'user-3'],
      at: 1,
    },
    {
      what: 'a new id and domain is appended',
      r: rule('user-9', 'd.test'),
      ids: ['user-1', 'user-2', 'user-3', 'user-9'],
      at: 3,
    },
    {
      what: 'an override of a built-in is appended once',
      r: { ...builtIn, isDefault: false },
      ids: ['user-1', 'user-2', 'user-3', 'default-youtube'],
      at: 3,
    },
  ])('$what', ({ r, ids, at }) => {
    const next = placeRule(list, r);
    expect(next.map((x) => x.id)).toEqual(ids);
    expect(next[at]).toBe(r);
    // the other rules go back exactly as they were read, naming rule and all
    expect(next.filter((x) => x !== r).every((x) => list.includes(x))).toBe(true);
    expect(list.map((x) => x.id)).toEqual(['user-1', 'user-2', 'user-3']);
  });

  it('delete drops only the rule of that id', () => {
    expect(dropRule(list, 'user-2').map((x) => x.id)).toEqual(['user-1', 'user-3']);
  });
});

describe('the rule lists', () => {
  function client(fail = false) {
    let stored: Rule[] = [rule('user-1', 'a.test', { namingRule: 'n' })];
    return {
      saved: [] as Rule[][],
      getRules: vi.fn(async () => [builtIn, ...stored]),
      getUserRules: vi.fn(async () => stored),
      async saveUserRules(rules: Rule[]) {
        if (fail) throw new Error('core not initialized');
        this.saved.push(rules);
        stored = structuredClone(rules);
      },
    };
  }

  it.each([
    { what: 'save', act: (l: RuleList) => l.save(rule('user-2', 'b.test')), ids: ['user-1', 'user-2'] },
    { what: 'delete', act: (l: RuleList) => l.remove('user-1'), ids: [] },
  ])('a $what that the back end takes is stored and both lists read again', async ({ act, ids }) => {
    const c = client();
    const list = new RuleList(c);
    await list.load();
    expect(await act(list)).toBe(true);
    expect(c.saved.at(-1)!.map((r) => r.id)).toEqual(ids);
    expect(list.user.map((r) => r.id)).toEqual(ids);
    expect(list.merged.map((r) => r.id)).toEqual(['default-youtube', ...ids]);
    expect(c.getRules).toHaveBeenCalledTimes(2);
  });

  it.each([
    { what: 'save', act: (l: RuleList) => l.save(rule('user-2', 'b.test')) },
    { what: 'delete', act: (l: RuleList) => l.remove('user-1') },
  ])('a failed $what answers false and leaves both lists as stored', async ({ act }) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const c = client(true);
    const list = new RuleList(c);
    await list.load();
    const before = [structuredClone(list.user), structuredClone(list.merged)];
    expect(await act(list)).toBe(false);
    expect([list.user, list.merged]).toEqual(before);
    expect(c.getRules).toHaveBeenCalledTimes(1);
  });

  it('a load changes both lists only once both are read, so a row never edits a rule of an older read', async () => {
    const c = client();
    const list = new RuleList(c);
    await list.load();
    let release!: (rules: Rule[]) => void;
    c.getUserRules.mockImplementationOnce(() => new Promise<Rule[]>((resolve) => (release = resolve)));
    const newer = [rule('user-1', 'a.test', { name: 'Newer' })];
    c.getRules.mockResolvedValueOnce([builtIn, ...newer]);
    const loading = list.load();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(list.merged.map((r) => r.name)).not.toContain('Newer');
    release(newer);
    await loading;
    expect([list.merged.at(-1)!.name, list.user[0].name]).toEqual(['Newer', 'Newer']);
  });

  it('edits made before the last save was answered each start from the list saved before them', async () => {
    const c = client();
    const list = new RuleList(c);
    await list.load();
    await list.save(rule('user-2', 'b.test'));
    // A slow back end: the first delete is not answered yet when the second is asked.
    const waiting: (() => void)[] = [];
    const slowSave = c.saveUserRules.bind(c);
    c.saveUserRules = async (rules: Rule[]) => {
      await new Promise<void>((resolve) => waiting.push(resolve));
      await slowSave(rules);
    };
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    const first = list.remove('user-1');
    const second = list.remove('user-2');
    for (let round = 0; round < 4; round++) {
      await settle();
      waiting.splice(0).forEach((answer) => answer());
    }
    expect([await first, await second]).toEqual([true, true]);
    expect(c.saved.map((rules) => rules.map((r) => r.id))).toEqual([['user-1', 'user-2'], ['user-2'], []]);
    expect(list.user).toEqual([]);
  });

  it('a failed load keeps what the lists held and says why in the console', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const c = client();
    const list = new RuleList(c);
    await list.load();
    c.getRules.mockRejectedValueOnce(new Error('core not initialized'));
    await list.load();
    expect(list.merged.map((r) => r.id)).toEqual(['default-youtube', 'user-1']);
    expect(error).toHaveBeenCalledWith('Failed to load rules:', expect.any(Error));
  });
});
