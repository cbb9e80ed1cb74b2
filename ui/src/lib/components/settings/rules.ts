// The rule editor's form and where a saved rule lands in the user-rule list.
import type { Rule } from '$lib/ipc/types';

export interface RuleForm {
  domain: string;
  name: string;
  handler: Rule['handler'];
  detect: Rule['detect'];
  urlPattern: string;
  enabled: boolean;
}

export function emptyForm(): RuleForm {
  return { domain: '', name: '', handler: 'm3u8', detect: 'm3u8', urlPattern: '', enabled: true };
}

export function formOf(rule: Rule): RuleForm {
  return {
    domain: rule.domain,
    name: rule.name,
    handler: rule.handler,
    detect: rule.detect,
    urlPattern: rule.urlPattern ?? '',
    enabled: rule.enabled ?? true,
  };
}

// What the form shows; everything else a rule carries (such as `namingRule`) passes through.
const SHOWN = new Set(['id', 'domain', 'name', 'handler', 'detect', 'urlPattern', 'enabled', 'isDefault']);

/**
 * The user rule the form describes, or null while domain or name is blank. `base` is the rule
 * being edited or overridden: its id and the fields the form does not show are kept; without a
 * base the rule gets a new "user-" id.
 */
export function ruleFromForm(form: RuleForm, base: Rule | null, now: number = Date.now()): Rule | null {
  const domain = form.domain.trim();
  const name = form.name.trim();
  if (!domain || !name) return null;
  const pattern = form.urlPattern.trim();
  const kept = Object.entries(base ?? {}).filter(([key]) => !SHOWN.has(key));
  const { namingRule, ...others } = Object.fromEntries(kept) as Partial<Rule> & Record<string, unknown>;
  return {
    id: base?.id ?? `user-${now}`,
    domain,
    name,
    handler: form.handler,
    detect: form.detect,
    ...(pattern ? { urlPattern: pattern } : {}),
    ...(namingRule !== undefined ? { namingRule } : {}),
    enabled: form.enabled,
    isDefault: false,
    ...others,
  };
}

/** The user-rule list with `rule` in place of the one with its id, else its domain, else at the end. */
export function placeRule(list: readonly Rule[], rule: Rule): Rule[] {
  let index = list.findIndex((r) => r.id === rule.id);
  if (index < 0) index = list.findIndex((r) => r.domain === rule.domain);
  if (index < 0) return [...list, rule];
  return list.map((r, i) => (i === index ? rule : r));
}

/** The user-rule list without the rule of that id. */
export function dropRule(list: readonly Rule[], id: string): Rule[] {
  return list.filter((r) => r.id !== id);
}
