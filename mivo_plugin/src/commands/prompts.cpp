// Answers to the core's prompts and links for the browser extension.
#include "bodies.hpp"
#include "mivo/core.hpp"

namespace mivo::plugin::bodies {

Answer respond_event(Call& call, const std::string& id, const std::string& payload_json) {
  return nlohmann::json(call.core().respond_event(id, payload_json));
}

Answer open_url(Call& call, const std::string& url) {
  call.core().open_url(url);
  return nlohmann::json(nullptr);
}

Answer fail_retry(Call& call, const std::string& task_id, const std::string& url, bool incognito) {
  call.core().fail_retry(task_id, url, incognito);
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
