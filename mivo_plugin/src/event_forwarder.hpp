// Carries every core event to the interface as the application event
// "mivo-event", one at a time in channel order.
#pragma once

#include <memory>

#include "mivo/core.hpp"
#include "mivo/event.hpp"
#include "mivo_plugin/host.hpp"

namespace mivo::plugin::detail {

inline constexpr const char* kCoreEvent = "mivo-event";

// Starts the forwarder on a detached thread of its own. It keeps `core`, so
// the channel never closes and the forwarder runs until the process ends.
// Without a host the events are taken and dropped.
void start_event_forwarder(std::shared_ptr<Host> host, Core core, EventReceiver events);

}  // namespace mivo::plugin::detail
