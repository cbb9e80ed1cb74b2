// Finds the texts a component shows that do not come from the string tables: words written into its
// markup, into the attributes people read or hear (tooltips, accessible names, placeholders), and
// string literals that such places show directly. Keys handed to `translate` are not texts.
import { parse } from 'svelte/compiler';

/** Attributes of elements, and props of components, whose value a person reads or hears. */
const SHOWN_ATTRIBUTES = new Set([
  'title',
  'aria-label',
  'aria-description',
  'aria-valuetext',
  'aria-placeholder',
  'placeholder',
  'alt',
  'label',
  'description',
  'text',
]);

const WORDS = /\p{L}/u;

export interface Literal {
  text: string;
  /** Where it stands: "text", or the attribute's name. */
  place: string;
  line: number;
}

type Node = { type: string; [key: string]: unknown };

const isNode = (value: unknown): value is Node =>
  typeof value === 'object' && value !== null && typeof (value as Node).type === 'string';

/** The string literals an expression can evaluate to, as far as they are shown as they are. */
function shownStrings(expression: unknown): Node[] {
  if (!isNode(expression)) return [];
  switch (expression.type) {
    case 'Literal':
      return typeof expression.value === 'string' ? [expression] : [];
    case 'TemplateLiteral':
      return [
        ...(expression.quasis as Node[]),
        ...(expression.expressions as unknown[]).flatMap((e) => shownStrings(e)),
      ];
    case 'ConditionalExpression':
      return [...shownStrings(expression.consequent), ...shownStrings(expression.alternate)];
    case 'LogicalExpression':
      return expression.operator === '&&'
        ? shownStrings(expression.right)
        : [...shownStrings(expression.left), ...shownStrings(expression.right)];
    case 'BinaryExpression':
      return expression.operator === '+' ? [...shownStrings(expression.left), ...shownStrings(expression.right)] : [];
    default:
      // Calls (translate's keys, formatters' arguments), comparisons and names show no literal.
      return [];
  }
}

const textOf = (node: Node) =>
  node.type === 'TemplateElement' ? String((node.value as { cooked: string }).cooked) : String(node.value);

/** Every shown text of one component's source that holds a letter and is not in `allowed`. */
export function untranslatedLiterals(source: string, allowed: ReadonlySet<string> = new Set()): Literal[] {
  const ast = parse(source, { modern: true }) as unknown as { fragment: Node };
  const lineAt = (offset: number) => source.slice(0, offset).split('\n').length;
  const found: Literal[] = [];
  const note = (text: string, place: string, offset: number) => {
    const trimmed = text.replace(/\s+/g, ' ').trim();
    const lead = text.length - text.trimStart().length;
    if (WORDS.test(trimmed) && !allowed.has(trimmed)) found.push({ text: trimmed, place, line: lineAt(offset + lead) });
  };
  const noteExpression = (expression: unknown, place: string) => {
    for (const literal of shownStrings(expression)) note(textOf(literal), place, Number(literal.start));
  };

  const visit = (node: unknown): void => {
    if (Array.isArray(node)) {
      node.forEach(visit);
      return;
    }
    if (!isNode(node)) return;
    switch (node.type) {
      case 'Text':
        note(String(node.data), 'text', Number(node.start));
        return;
      case 'ExpressionTag':
      case 'HtmlTag':
        noteExpression(node.expression, 'text');
        return;
      case 'ConstTag':
        for (const declarator of (node.declaration as { declarations: { init: unknown }[] }).declarations)
          noteExpression(declarator.init, 'text');
        return;
      case 'Attribute': {
        if (!SHOWN_ATTRIBUTES.has(String(node.name))) return;
        const parts = Array.isArray(node.value) ? node.value : [node.value];
        for (const part of parts) {
          if (!isNode(part)) continue;
          if (part.type === 'Text') note(String(part.data), String(node.name), Number(part.start));
          else noteExpression(part.expression, String(node.name));
        }
        return;
      }
      case 'Comment':
      case 'SpreadAttribute':
        return;
    }
    // Directives (events, bindings, classes, styles, transitions) hold nothing that is read.
    if (node.type.endsWith('Directive')) return;
    // Elements, components and blocks: their attributes and fragments, never their tests or
    // the lists they run over (expressions that are not shown).
    for (const [key, value] of Object.entries(node)) {
      if (['expression', 'test', 'context', 'key', 'index', 'metadata'].includes(key)) continue;
      if (Array.isArray(value) || isNode(value)) visit(value);
    }
  };
  visit(ast.fragment);
  return found;
}
