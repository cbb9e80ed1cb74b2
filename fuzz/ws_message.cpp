// The browser extension's WebSocket frames: the message reader, the
// request data inside it and the rules a request is made of. An accepted
// frame writes back and reads again to the same message; the headers a
// download gets never ask for compression; credential headers never go to
// another host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo/text.hpp"
#include "mivo/ws_protocol.hpp"
#include "mivo/ws_request.hpp"

namespace {

bool same(const mivo::ws::BrowserMessage& a, const mivo::ws::BrowserMessage& b) {
  return a.type == b.type && a.id == b.id && a.data == b.data && a.payload == b.payload && a.plugin_id == b.plugin_id &&
         a.extension_version == b.extension_version && a.nonce == b.nonce && a.hmac == b.hmac;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = mivo::ws::read_message(text);
  if (!message) return 0;

  // A null member reads as absent, so a message that held nulls writes
  // back without them; either way the second reading is the same message.
  std::string written = mivo::json::write(*message);
  auto again = mivo::ws::read_message(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(same(*message, *again));

  auto request = mivo::ws::read_request_data(message->data);
  std::string url;
  std::vector<mivo::ws::HeaderPair> captured;
  if (request && request->request) {
    url = request->request->url.value_or("");
    if (request->request->request_headers) captured = *request->request->request_headers;
  }
  auto headers = mivo::ws::download_headers(captured);
  FUZZ_CHECK(!headers.empty() &&
             headers.back() == std::make_pair(std::string("accept-encoding"), std::string("identity")));
  for (std::size_t i = 0; i + 1 < headers.size(); ++i) {
    std::string_view name = headers[i].first;
    while (name.starts_with(':')) name.remove_prefix(1);
    FUZZ_CHECK(!mivo::equals_ignore_ascii_case(name, "accept-encoding"));
  }
  const std::string handler = mivo::ws::choose_handler(url, message->plugin_id);
  FUZZ_CHECK(handler == "m3u8" || handler == "yt-dlp");
  if (mivo::is_dash_manifest_url(url)) FUZZ_CHECK(handler == "yt-dlp");

  std::string tab_url;
  if (request && request->tab) tab_url = request->tab->url.value_or("");
  if (auto domain = mivo::ws::extract_domain(tab_url)) {
    FUZZ_CHECK(!domain->empty());
    FUZZ_CHECK(domain->find('/') == std::string::npos && domain->find(':') == std::string::npos);
  }
  // Toward another host the credentials stay behind.
  for (const auto& [name, value] : mivo::headers_for_target(headers, url, "https://other.invalid/thumb.jpg")) {
    if (url.find("other.invalid") != std::string::npos) break;
    FUZZ_CHECK(!mivo::equals_ignore_ascii_case(name, "cookie") &&
               !mivo::equals_ignore_ascii_case(name, "authorization"));
  }

  // An answer built from anything the frame carried is one JSON object.
  auto reply =
      mivo::json::parse_value(mivo::ws::to_text(mivo::ws::BrowserResponse::err(message->id.value_or(""), url)));
  FUZZ_CHECK(reply && reply->is_object() && (*reply)["url"] == nlohmann::json(url));
  return 0;
}
