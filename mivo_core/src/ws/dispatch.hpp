// What a connection does with one incoming text frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "mivo/bridge_secret.hpp"
#include "mivo/core.hpp"
#include "mivo/ws.hpp"

namespace mivo::ws::detail {

// What the two sides prove themselves with (mivo/bridge_secret.hpp): the
// application's secret as it is now (none while the extension was never
// set up) and the server's port.
struct BridgeKey {
  std::function<std::optional<bridge::Secret>()> secret;
  std::uint16_t port = 0;
};

// What the connection does after a frame.
enum class FrameOutcome {
  kGoOn,
  kProved,  // the client has just answered the server's challenge
  kClose,   // the client answered wrongly, or spoke before answering
};

// Reads the frame and answers it (challenge, handshake, rules) or hands a
// request on; never waits for a download or the user. Until the client has
// answered `server_nonce`, the server's challenge, only a challenge of its
// own is answered; anything else but the answer closes the connection.
FrameOutcome dispatch_frame(std::string text, std::uint64_t client_id, std::string_view server_nonce,
                            const std::shared_ptr<WsState>& state, const Core& core, const WsConfig& config,
                            const std::shared_ptr<const RequestEnvironment>& env, const BridgeKey& key);

// The admission rule on the handshake's Origin header value (none when
// absent): true to admit. Logs the rejected-origin line for a readable value.
bool admit_origin(const std::optional<std::string_view>& origin, std::string_view allowed);

}  // namespace mivo::ws::detail
