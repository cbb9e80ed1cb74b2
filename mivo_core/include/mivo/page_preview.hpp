// The page preview: what the Python bridge makes of a page URL.
#pragma once

#include <string>
#include <string_view>

#include "mivo/core.hpp"

namespace mivo {

// The bridge's text for the page (with no managed runtime: a one-file job
// manifest naming the URL), or {"error": "..."} with the bridge's display
// text. Blocks the calling thread while the resolver runs; never fails.
std::string preview_json(const Core& core, std::string_view url);

}  // namespace mivo
