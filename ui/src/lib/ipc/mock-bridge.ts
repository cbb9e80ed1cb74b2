// A stand-in for the desktop shell's bridge, for tests: records every call and delivers events on demand.
import type { ShellBridge, ShellEvent } from './bridge';
import type { MivoCommand, MivoCommands } from './generated';
import type { CoreEvent } from './types';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Answers one command: returns (or resolves) the answer, throws (or rejects) the failure. */
export type Responder = (args: Record<string, unknown>) => unknown;

export interface MockBridge extends ShellBridge {
  /** Every `invoke`, in call order, with its argument object as the page passed it. */
  readonly calls: RecordedCall[];
  /** Every `unlisten`, in call order. */
  readonly unlistens: { event: string; id: number }[];
  /** Sets the answer of a command; commands without one fail like unknown commands do. */
  respond(cmd: string, responder: Responder): void;
  /** Sets the answer of one of the back end's commands, in the types of its command table. */
  respondMivo<C extends MivoCommand>(
    command: C,
    responder: (args: MivoCommands[C]['args']) => MivoCommands[C]['answer'] | Promise<MivoCommands[C]['answer']>,
  ): void;
  /** Delivers one core event to the listeners of "mivo-event". */
  emitCoreEvent(event: CoreEvent): void;
  /** Makes `listen` fail with the given text until cleared with null. */
  failListen(text: string | null): void;
  /** Delivers an event to every current listener of that name, in the order they subscribed. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function createMockBridge(): MockBridge {
  const responders = new Map<string, Responder>();
  const listeners = new Map<number, { event: string; handler: (e: ShellEvent) => void }>();
  const calls: RecordedCall[] = [];
  const unlistens: { event: string; id: number }[] = [];
  let listenFailure: string | null = null;
  let nextId = 1;

  function emit(event: string, payload: unknown): void {
    for (const entry of [...listeners.values()]) {
      if (entry.event === event) entry.handler({ event, payload: structuredClone(payload) });
    }
  }

  return {
    calls,
    unlistens,
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args: structuredClone(args) });
      const responder = responders.get(cmd);
      if (!responder) throw `Command ${cmd} not found`;
      return structuredClone(await responder(args));
    },
    async listen(event, handler) {
      if (listenFailure !== null) throw listenFailure;
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    async unlisten(event, id) {
      unlistens.push({ event, id });
      const entry = listeners.get(id);
      if (entry && entry.event === event) listeners.delete(id);
    },
    convertFileSrc(path) {
      return 'asset://localhost/' + encodeURIComponent(path);
    },
    respond(cmd, responder) {
      responders.set(cmd, responder);
    },
    respondMivo(command, responder) {
      responders.set(`plugin:mivo|${command}`, (args) => responder(args as never));
    },
    emitCoreEvent(event) {
      emit('mivo-event', event);
    },
    failListen(text) {
      listenFailure = text;
    },
    emit,
    listenerCount(event) {
      return [...listeners.values()].filter((entry) => entry.event === event).length;
    },
  };
}

/** Installs a fresh mock as the page's bridge and returns it. */
export function installMockBridge(): MockBridge {
  const bridge = createMockBridge();
  globalThis.__MIVO__ = bridge;
  return bridge;
}

export function removeMockBridge(): void {
  delete globalThis.__MIVO__;
}
