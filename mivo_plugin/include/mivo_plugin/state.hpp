// The command layer's long-lived handles: the WebSocket server, the task
// core and the Python bridge, one slot each. A slot is a reader-writer lock
// around an optional shared value. Readers copy the value out and release
// the lock before they wait on anything; writers hold the lock only for the
// swap. No code holds two slot locks at once.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mivo/core.hpp"
#include "mivo/plugin_host.hpp"

namespace mivo {
class PythonBridge;
class WsHandle;
}  // namespace mivo

namespace mivo::plugin {

template <class T>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // A shared copy of the content (null when empty).
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Whether the slot holds a value.
  bool holds() const {
    std::shared_lock lock(mutex_);
    return value_ != nullptr;
  }

  // Replaces the content; the earlier value is released after the lock.
  void put(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    value_.swap(value);
  }

  // Empties the slot and hands back what it held.
  std::shared_ptr<T> take() {
    std::unique_lock lock(mutex_);
    return std::exchange(value_, nullptr);
  }

  // Calls fn(T&) under the read lock when the slot holds a value; for the
  // broadcasts that only queue messages and never wait. False when empty.
  template <class Fn>
  bool with_shared(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    if (!value_) return false;
    fn(*value_);
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> value_;
};

// The engine as the commands reach it: the task core and the plugin table
// that its job tasks and the plugin commands share. Copies share both.
struct Engine {
  Core core;
  PluginHost plugins;
};

// The plugin's managed state, one per application; every slot starts empty.
struct MivoState {
  Slot<WsHandle> ws_handle;   // set by start_ws_server, emptied by stop_ws_server
  Slot<Engine> core;          // set once by init_core, never replaced
  Slot<PythonBridge> python;  // set or replaced by init_python, never emptied

  // Makes init_core's "is there a core?" and its store one step with respect
  // to other init_core calls (never taken by readers of the slots).
  std::mutex core_creation;
};

}  // namespace mivo::plugin
