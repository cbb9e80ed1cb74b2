// What a connection does with one incoming text frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mivo/core.hpp"
#include "mivo/ws.hpp"

namespace mivo::ws::detail {

// Reads the frame and answers it (handshake, rules) or hands a request on;
// never waits for a download or the user.
void dispatch_frame(std::string text, std::uint64_t client_id, const std::shared_ptr<WsState>& state,
                    const Core& core, const WsConfig& config, const std::shared_ptr<const RequestEnvironment>& env);

// The admission rule on the handshake's Origin header value (none when
// absent): true to admit. Logs the rejected-origin line for a readable value.
bool admit_origin(const std::optional<std::string_view>& origin, std::string_view allowed);

}  // namespace mivo::ws::detail
