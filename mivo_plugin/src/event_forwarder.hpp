// Carries every core event to the interface as the application event
// "mivo-event", one at a time in channel order, and keeps the desktop in
// step: the launcher badge (running tasks), attention for a new download
// while the window is hidden, the window brought forward for a browser
// download to confirm, and "open" / "failRetry" relayed to the extensions.
#pragma once

#include <memory>
#include <string>

#include "mivo/core.hpp"
#include "mivo/event.hpp"
#include "mivo_plugin/host.hpp"
#include "mivo_plugin/state.hpp"

namespace mivo::plugin::detail {

inline constexpr const char* kCoreEvent = "mivo-event";

// The one-line summary of the "[event→frontend] {}" log line:
// "TaskAdded(id:kind)", "Progress(id:45.7%)", ..., "Discriminant(n)" for
// the variants without a summary of their own.
std::string event_summary(const Event& event);

// The badge text for `running` tasks: the decimal count, empty for 0.
std::string badge_text(std::uint32_t running);

// Hands OpenUrl and FailRetry to every connected browser extension through
// the WebSocket server in `state.ws_handle` (held for reading during the
// broadcast); nothing while no server runs, nothing for other events.
void relay_to_extensions(const MivoState& state, const Event& event);

// Handles one event completely: badge, desktop effects, relay, log line,
// emit. Never fails an event: a failed emit is logged and dropped.
void forward_event(Host* host, const Core& core, const MivoState& state, const Event& event);

// Starts the forwarder on a detached thread of its own. It keeps `core`, so
// the channel never closes and the forwarder runs until the process ends.
// Without a host the events are only logged.
void start_event_forwarder(std::shared_ptr<Host> host, Core core, std::shared_ptr<const MivoState> state,
                           EventReceiver events);

}  // namespace mivo::plugin::detail
