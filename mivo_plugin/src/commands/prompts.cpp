// Answers to the core's prompts and links for the browser extension.
#include "bodies.hpp"

#include "mivo/core.hpp"
#include "mivo/url.hpp"

namespace mivo::plugin::bodies {

namespace {

// The extension opens what it is sent in the user's browser: only web
// addresses go out, never file:, javascript: or data: ones.
Status web_address(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    return fail("only http and https URLs can be opened");
  return {};
}

}  // namespace

Answer respond_event(Call& call, const std::string& id, const std::string& payload_json) {
  return nlohmann::json(call.core().respond_event(id, payload_json));
}

Answer open_url(Call& call, const std::string& url) {
  if (Status ok = web_address(url); !ok) return fail(ok.error());
  call.core().open_url(url);
  return nlohmann::json(nullptr);
}

Answer fail_retry(Call& call, const std::string& task_id, const std::string& url, bool incognito) {
  if (Status ok = web_address(url); !ok) return fail(ok.error());
  call.core().fail_retry(task_id, url, incognito);
  return nlohmann::json(nullptr);
}

}  // namespace mivo::plugin::bodies
