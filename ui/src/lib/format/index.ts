// Display formatting shared by the screens; opening with the system lives beside the other shell calls.
export { formatBytes, formatSpeed } from './bytes';
export { formatClock } from './clock';
export { dateTimeText } from './dates';
export { formatDecimalSize } from './decimal';
export { expandHome, homeRelative, pathPieces } from './path';
export { homeFolder } from './home';
export { shellOpen } from '$lib/ipc/framework';
