// The page side of the desktop shell: every call into the native application passes through here.
import type { ErrorReport } from './types';

/** An application event as the shell delivers it. */
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

/** The object that the desktop shell installs as `window.__MIVO__` before the page's scripts run. */
export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  convertFileSrc(path: string): string;
}

declare global {
  var __MIVO__: ShellBridge | undefined;
}

/** Removes a listener registered with `listen`. */
export type Unlisten = () => Promise<void>;

const NO_BRIDGE = 'desktop shell bridge is not available';

function shell(): ShellBridge | undefined {
  return globalThis.__MIVO__;
}

/** Drops the keys whose value is undefined, in nested records too, so the back end sees them as absent. */
function withoutUndefined(value: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, v] of Object.entries(value)) {
    if (v === undefined) continue;
    out[key] = isPlainObject(v) ? withoutUndefined(v) : v;
  }
  return out;
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  if (v === null || typeof v !== 'object') return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

/**
 * A command's failure whose kind the engine knew: its report. It reads as its text (`message`,
 * `String()`) wherever a failure's text is read.
 */
export class CommandFailure extends Error {
  constructor(readonly report: ErrorReport) {
    super(report.message);
    this.name = 'CommandFailure';
  }

  override toString(): string {
    return this.message;
  }
}

/** Whether `value` has the form of a failure's report. */
export function isErrorReport(value: unknown): value is ErrorReport {
  return (
    isPlainObject(value) &&
    typeof value.domain === 'string' &&
    typeof value.kind === 'string' &&
    typeof value.message === 'string'
  );
}

/** A failure's report as a CommandFailure; anything else the shell might reject with as text. */
function asFailure(error: unknown): string | CommandFailure {
  return isErrorReport(error) ? new CommandFailure(error) : asText(error);
}

/** Failures travel as text or as a report; anything else the shell might reject with is turned into text. */
function asText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** Calls a shell command ("plugin:<plugin>|<command>"); rejects with the failure text or report. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = shell();
  if (!bridge) throw NO_BRIDGE;
  try {
    return (await bridge.invoke(cmd, withoutUndefined(args))) as T;
  } catch (error) {
    throw asFailure(error);
  }
}

/** Subscribes to an application event from any source; resolves with its remover. */
export async function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  const bridge = shell();
  if (!bridge) throw NO_BRIDGE;
  let id: number;
  try {
    id = await bridge.listen(event, handler as (event: ShellEvent) => void);
  } catch (error) {
    throw asText(error);
  }
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    try {
      await bridge.unlisten(event, id);
    } catch (error) {
      throw asText(error);
    }
  };
}

/** The address under which the web view loads a local file (the shell's "asset" scheme). */
export function convertFileSrc(path: string): string {
  const bridge = shell();
  return bridge ? bridge.convertFileSrc(path) : 'asset://localhost/' + encodeURIComponent(path);
}
