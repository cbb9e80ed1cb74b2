// The user's home folder, for paths written as the user reads them ("~/Downloads"); empty until
// the shell has answered, and where it cannot.
import { readable } from 'svelte/store';
import { resolveHomeDir } from '$lib/ipc/framework';

export const homeFolder = readable('', (set) => {
  resolveHomeDir().then(set, () => {});
});
