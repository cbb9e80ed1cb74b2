/**
 * A path cut after each separator, so that a line may break there and not inside a folder's name:
 * "/home/u/Mivo Extension" gives "/", "home/", "u/", "Mivo Extension". Joined, the pieces are the path.
 */
export function pathPieces(path: string): string[] {
  return path.split(/(?<=[/\\])/).filter((piece) => piece !== '');
}
