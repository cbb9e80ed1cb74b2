#include "event_forwarder.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "mivo/fault.hpp"

namespace mivo::plugin::detail {
namespace {

void forward(Host& host, const Event& event) {
  try {
    // The written text goes out as it is: "type" first, then the fields in
    // their declared order.
    host.emit_json(kCoreEvent, event_json(event));
  } catch (const std::exception& e) {
    // One event that cannot be sent must not end the forwarder.
    fmt::print(stderr, "[event→frontend] EMIT ERROR: {}\n", e.what());
  }
}

}  // namespace

void start_event_forwarder(std::shared_ptr<Host> host, Core core, EventReceiver events) {
  // The receiver moves into the thread; std::function needs a copyable body.
  auto receiver = std::make_shared<EventReceiver>(std::move(events));
  spawn_detached(fault_site(), [host = std::move(host), core = std::move(core), receiver] {
    while (auto event = receiver->receive())
      if (host) forward(*host, *event);
  });
}

}  // namespace mivo::plugin::detail
