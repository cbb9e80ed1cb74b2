// The page preview: what the Python bridge makes of a page URL.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "mivo/core.hpp"
#include "mivo/json_record.hpp"
#include "mivo/python_bridge.hpp"

namespace mivo {

// The preview's answer when the bridge fails: its display text.
struct PreviewFailure {
  std::string error;
};

constexpr auto json_shape(json::Type<PreviewFailure>) {
  return json::record<PreviewFailure>("PreviewFailure", json::field("error", &PreviewFailure::error));
}

// How long one preview may resolve: the bridge's own time-out.
inline constexpr std::chrono::seconds kPreviewTimeout = kBridgeTimeout;

// The bridge's text for the page (with no managed runtime: a one-file job
// manifest naming the URL), or {"error": "..."} with the bridge's display
// text ("timeout after 60 seconds" when the resolver is still running after
// `timeout`, which then ends it). Blocks the calling thread while the
// resolver runs; never fails.
std::string preview_json(const Core& core, std::string_view url, std::chrono::seconds timeout = kPreviewTimeout);

}  // namespace mivo
