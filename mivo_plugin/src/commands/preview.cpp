// preview: what the Python bridge makes of a page.
#include "bodies.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/page_preview.hpp"

namespace mivo::plugin::bodies {

Answer preview(Call& call, const std::string& url, const std::optional<std::string>&) {
  // The page is resolved without request headers; a failure of the bridge
  // is an answer ({"error": ...}), only text that is not JSON fails.
  return written_text(preview_json(call.core(), url));
}

}  // namespace mivo::plugin::bodies
