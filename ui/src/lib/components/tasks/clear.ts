// Which tasks Clear Tasks takes away, and whether with their files.
import type { UiTask } from '$lib/stores/tasks';

export function tasksToClear(
  all: Iterable<UiTask>,
  deleteFiles: boolean,
  incomplete: boolean,
): { id: string; removeFiles: boolean }[] {
  const out: { id: string; removeFiles: boolean }[] = [];
  for (const task of all) {
    if (task.status === 'completed') out.push({ id: task.id, removeFiles: deleteFiles });
    else if (incomplete && (task.status === 'failed' || task.status === 'paused'))
      out.push({ id: task.id, removeFiles: true });
  }
  return out;
}
