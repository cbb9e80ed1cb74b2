// The messages between the browser extension and the application: one JSON
// object per text frame. Incoming frames read strictly (a repeated key or a
// wrong type makes the record unreadable); outgoing responses leave absent
// members out and keep their declared key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/json_record.hpp"
#include "mivo/result.hpp"
#include "mivo/rules.hpp"

namespace mivo::ws {

struct HeaderPair {
  std::string name;
  std::string value;
};

struct RequestInfo {
  std::optional<std::string> url;
  std::optional<std::vector<HeaderPair>> request_headers;
};

struct TabInfo {
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> keywords;  // read, not used
  std::optional<std::string> meta_image;
  std::optional<bool> incognito;
};

struct BrowserRequestData {
  std::optional<RequestInfo> request;
  std::optional<TabInfo> tab;
  std::optional<std::string> filename;
  std::optional<std::string> task_id;
  std::optional<std::string> album_session_id;
};

// One incoming frame.
struct BrowserMessage {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<nlohmann::json> data;  // read as BrowserRequestData on the request path only
  std::optional<std::string> payload;  // the extension's HLS payload, passed on unread
  std::optional<std::string> plugin_id;
  std::optional<std::string> extension_version;
  std::optional<std::string> nonce;  // of a "challenge" (mivo/bridge_secret.hpp)
  std::optional<std::string> hmac;   // of a "challengeResponse"
};

// The longest challenge nonce answered.
inline constexpr std::size_t kMaxNonceBytes = 256;

// One outgoing message; absent members are not written.
struct BrowserResponse {
  std::string type;
  std::optional<std::string> job_id;
  std::optional<std::string> version;
  std::optional<std::string> device;
  std::optional<std::int32_t> status;
  std::optional<std::string> url;
  std::optional<std::string> task_id;
  std::optional<std::string> bundled_extension_version;
  std::optional<bool> incognito;

  static BrowserResponse ack(std::string job_id, std::string version, std::string device);
  static BrowserResponse err(std::string job_id, std::string reason);
  static BrowserResponse task_received(std::string job_id, std::string task_id);
  static BrowserResponse open(std::string url);
  static BrowserResponse fail_retry(std::string task_id, std::string url, bool incognito);
};

// Compact JSON text of a response.
std::string to_text(const BrowserResponse& response);

// {"rules":[...],"type":"<type>"} with the rules in their written form.
std::string rules_message(const std::vector<Rule>& rules, std::string_view type);

// {"type":"challenge","nonce":"<nonce>"}: the server's first frame to a client.
std::string challenge_message(std::string_view nonce);

// Reads one frame's text; the error names "struct BrowserMessage".
Result<BrowserMessage> read_message(std::string_view text);

// Reads the "data" of a request; none when it is absent or unreadable.
std::optional<BrowserRequestData> read_request_data(const std::optional<nlohmann::json>& data);

using json::field;
using json::record;

constexpr auto json_shape(json::Type<HeaderPair>) {
  return record<HeaderPair>("HeaderPair", field("name", &HeaderPair::name), field("value", &HeaderPair::value));
}
constexpr auto json_shape(json::Type<RequestInfo>) {
  return record<RequestInfo>("RequestInfo", field("url", &RequestInfo::url),
                             field("requestHeaders", &RequestInfo::request_headers));
}
constexpr auto json_shape(json::Type<TabInfo>) {
  return record<TabInfo>("TabInfo", field("url", &TabInfo::url), field("title", &TabInfo::title),
                         field("keywords", &TabInfo::keywords), field("metaImage", &TabInfo::meta_image),
                         field("incognito", &TabInfo::incognito));
}
constexpr auto json_shape(json::Type<BrowserRequestData>) {
  using T = BrowserRequestData;
  return record<T>("BrowserRequestData", field("request", &T::request), field("tab", &T::tab),
                   field("filename", &T::filename), field("taskId", &T::task_id),
                   field("albumSessionId", &T::album_session_id));
}
constexpr auto json_shape(json::Type<BrowserMessage>) {
  using T = BrowserMessage;
  return record<T>("BrowserMessage", field("type", &T::type), field("id", &T::id), field("data", &T::data),
                   field("payload", &T::payload), field("pluginId", &T::plugin_id),
                   field("extensionVersion", &T::extension_version), field("nonce", &T::nonce),
                   field("hmac", &T::hmac));
}
constexpr auto json_shape(json::Type<BrowserResponse>) {
  using T = BrowserResponse;
  return record<T>("BrowserResponse", field("type", &T::type), field("jobId", &T::job_id).skip_if_none(),
                   field("version", &T::version).skip_if_none(), field("device", &T::device).skip_if_none(),
                   field("status", &T::status).skip_if_none(), field("url", &T::url).skip_if_none(),
                   field("taskId", &T::task_id).skip_if_none(),
                   field("bundledExtensionVersion", &T::bundled_extension_version).skip_if_none(),
                   field("incognito", &T::incognito).skip_if_none());
}

}  // namespace mivo::ws
