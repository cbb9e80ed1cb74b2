// The state checks that come between the arguments and the body.
#include "command.hpp"

namespace mivo::plugin::detail {

Status take_needs(Call& call, Needs needs) {
  switch (needs) {
    case Needs::nothing:
      return {};
    case Needs::core:
      call.engine = call.state.core.get();
      if (!call.engine) return fail("core not initialized");
      return {};
    case Needs::ws_start:
      // One slot lock at a time: ws_handle is released before core is read.
      if (call.state.ws_handle.holds()) return fail("ws server already running");
      call.engine = call.state.core.get();
      if (!call.engine) return fail("core not initialized — call init_core first");
      return {};
    case Needs::python_bridge:
      call.python = call.state.python.get();
      if (!call.python) return fail("Python bridge not initialized — call init_python first");
      return {};
  }
  return {};
}

}  // namespace mivo::plugin::detail
