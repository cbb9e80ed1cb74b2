// The small rules of a browser request: headers, handler, domain, DASH
// test.
#include "mivo/ws_request.hpp"

#include "mivo/m3u8.hpp"
#include "mivo/text.hpp"
#include "mivo/url_task.hpp"

namespace mivo::ws {

HttpHeaders download_headers(const std::vector<HeaderPair>& captured) {
  HttpHeaders out;
  for (const auto& pair : captured) {
    // The colons are stripped only for the comparison, so ":accept-encoding" is dropped too, while
    // other names are passed on as captured.
    std::string_view name = pair.name;
    while (name.starts_with(':')) name.remove_prefix(1);
    if (equals_ignore_ascii_case(name, "accept-encoding")) continue;
    out.emplace_back(pair.name, pair.value);
  }
  // Added last, after every captured value is gone, so the server is asked for the body without
  // compression.
  out.emplace_back("accept-encoding", "identity");
  return out;
}

// A DASH manifest address outranks the plugin id; an id that matches neither plugin falls through
// to the test of the address.
std::string choose_handler(std::string_view url, const std::optional<std::string>& plugin_id) {
  if (is_dash_manifest_url(url)) return "yt-dlp";
  if (plugin_id && plugin_id->size() == 20) {
    if (*plugin_id == kHlsPluginId) return "m3u8";
    if (*plugin_id == kYtdlpPluginId) return "yt-dlp";
  }
  return m3u8::is_m3u8_url(url) ? "m3u8" : "yt-dlp";
}

std::optional<std::string> extract_domain(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(start + 2);
  if (auto second = rest.find("//"); second != std::string_view::npos) rest = rest.substr(0, second);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace mivo::ws
