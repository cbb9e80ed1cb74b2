/*
 * Resolves a page URL through the default bridge and returns JSON text in both cases: the bridge's
 * answer unchanged, or a PreviewFailure holding the error's display text.
 */
#include "mivo/page_preview.hpp"

#include "mivo/json_writer.hpp"
#include "mivo/platform.hpp"
#include "mivo/python_bridge.hpp"

namespace mivo {

std::string preview_json(const Core& core, std::string_view url, std::chrono::seconds timeout) {
  const std::string app_id = core.config().bundle_id.value_or(std::string(kAppBundleId));
  auto answer = default_bridge(app_id, timeout)->resolve_job(url);
  if (answer) return std::move(*answer);
  return json::write(PreviewFailure{answer.error().display()});
}

}  // namespace mivo
