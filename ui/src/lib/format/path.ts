/**
 * A path cut after each separator, so that a line may break there and not inside a folder's name:
 * "/home/u/Mivo Extension" gives "/", "home/", "u/", "Mivo Extension". Joined, the pieces are the path.
 */
export function pathPieces(path: string): string[] {
  return path.split(/(?<=[/\\])/).filter((piece) => piece !== '');
}

/** `path` as the user reads it: the home folder written as "~". */
export function homeRelative(path: string, home: string): string {
  const base = home.replace(/\/+$/, '');
  if (base === '' || (path !== base && !path.startsWith(base + '/'))) return path;
  return '~' + path.slice(base.length);
}

/** The path a user wrote with "~" for the home folder, written out; any other text as it is. */
export function expandHome(text: string, home: string): string {
  const base = home.replace(/\/+$/, '');
  if (base === '' || (text !== '~' && !text.startsWith('~/'))) return text;
  return base + text.slice(1);
}
