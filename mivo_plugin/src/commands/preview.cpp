// preview: what the Python bridge makes of a page.
#include "bodies.hpp"

#include "mivo/json_reader.hpp"
#include "mivo/page_preview.hpp"

namespace mivo::plugin::bodies {

Answer preview(Call& call, const std::string& url, const std::optional<std::string>&) {
  return preview_within(call.core(), url, kPreviewTimeout);
}

Answer preview_within(const Core& core, const std::string& url, std::chrono::seconds timeout) {
  // The page is resolved without request headers; a failure of the bridge,
  // its time-out among them, is an answer ({"error": ...}), only text that
  // is not JSON fails. The time-out ends the resolver, so no page holds the
  // command's worker for longer.
  return written_text(preview_json(core, url, timeout));
}

}  // namespace mivo::plugin::bodies
