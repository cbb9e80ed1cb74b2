// What a connection does with one incoming text frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "mivo/core.hpp"
#include "mivo/ws.hpp"

namespace mivo::ws::detail {

// The hex HMAC that answers a challenge's nonce (mivo/bridge_secret.hpp);
// none while the application has no secret.
using ChallengeAnswerer = std::function<std::optional<std::string>(std::string_view nonce)>;

// Reads the frame and answers it (challenge, handshake, rules) or hands a
// request on; never waits for a download or the user.
void dispatch_frame(std::string text, std::uint64_t client_id, const std::shared_ptr<WsState>& state,
                    const Core& core, const WsConfig& config, const std::shared_ptr<const RequestEnvironment>& env,
                    const ChallengeAnswerer& answer_challenge);

// The admission rule on the handshake's Origin header value (none when
// absent): true to admit. Logs the rejected-origin line for a readable value.
bool admit_origin(const std::optional<std::string_view>& origin, std::string_view allowed);

}  // namespace mivo::ws::detail
