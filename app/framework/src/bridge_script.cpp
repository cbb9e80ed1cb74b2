#include "bridge_script.hpp"

namespace mivo_shell {

// Calls travel as fetch() POSTs to ipc://localhost/{command} so that the
// native side sees the calling page's real origin on every call.
const char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.__MIVO__ || location.protocol !== 'mivo:') return;
  const IPC = 'ipc://localhost/';
  const listeners = new Map();

  function text(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  async function invoke(cmd, args) {
    let answer;
    try {
      const response = await fetch(IPC + encodeURIComponent(String(cmd)), {
        method: 'POST',
        body: JSON.stringify(args === undefined ? {} : args),
      });
      answer = await response.json();
    } catch (error) {
      throw 'IPC failed: ' + text(error);
    }
    if (answer !== null && typeof answer === 'object' && Object.prototype.hasOwnProperty.call(answer, 'ok')) {
      return answer.ok;
    }
    // A failure is its text, or the report of one whose kind is known.
    const err = answer !== null && typeof answer === 'object' ? answer.err : undefined;
    if (typeof err === 'string' || (err !== null && typeof err === 'object' && typeof err.message === 'string'))
      throw err;
    throw 'IPC failed: malformed answer';
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen: the handler must be a function';
    const id = await invoke('plugin:event|listen', { event: event });
    listeners.set(id, { event: event, handler: handler });
    return id;
  }

  async function unlisten(event, id) {
    const entry = listeners.get(id);
    if (entry && entry.event === event) listeners.delete(id);
    await invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function convertFileSrc(path) {
    return 'asset://localhost/' + encodeURIComponent(path);
  }

  function dispatch(event, payload) {
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error('[mivo] event handler failed:', error);
      }
    }
  }

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, '__MIVO__', Object.assign({
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, convertFileSrc: convertFileSrc }),
  }, fixed));
  Object.defineProperty(window, '__MIVO_DISPATCH__', Object.assign({ value: dispatch }, fixed));
})();
)JS";

}  // namespace mivo_shell
