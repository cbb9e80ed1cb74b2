// Texts of the string tables mark emphasis with <strong>…</strong>; they are drawn as text runs,
// never as markup, so a table entry cannot add elements to the page.
export interface Run {
  text: string;
  strong: boolean;
}

export function emphasisRuns(text: string): Run[] {
  const runs: Run[] = [];
  const pattern = /<strong>(.*?)<\/strong>/gs;
  let at = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > at) runs.push({ text: text.slice(at, match.index), strong: false });
    runs.push({ text: match[1], strong: true });
    at = match.index + match[0].length;
  }
  if (at < text.length) runs.push({ text: text.slice(at), strong: false });
  return runs;
}
