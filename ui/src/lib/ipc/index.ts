// Everything the interface may use of the desktop shell. Nothing outside this folder calls the shell.
export { convertFileSrc, listen, type ShellEvent, type Unlisten } from './bridge';
export * from './core-client';
export * from './framework';
export type * from './types';
