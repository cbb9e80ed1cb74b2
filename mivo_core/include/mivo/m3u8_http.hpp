// The HTTP side of the HLS engine: the request headers of one download and
// a blocking libcurl client that follows redirects itself, so that
// credential headers reach only the origin they were captured for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/credential_headers.hpp"
#include "mivo/m3u8_parser.hpp"
#include "mivo/result.hpp"

namespace mivo::m3u8 {

// Request headers as (name, value) pairs, in the order given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers of one download: names in lower case, one value per name.
class HeaderMap {
 public:
  // Builds the map from captured headers in list order: a leading ":" is
  // dropped (":authority" becomes "authority"), a pair with an invalid name
  // or a value holding a control byte other than tab is skipped, and a later
  // pair replaces an earlier one of the same name.
  static HeaderMap from_list(const HeaderList& headers);

  // Sets or replaces a header (`name` in any case).
  void set(std::string_view name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  const HeaderList& entries() const { return entries_; }

 private:
  HeaderList entries_;
};

// The shared rule of credential headers (mivo/credential_headers.hpp).
using mivo::is_credential_header;

// The host a URL names, in lower case, without user info or port; none when
// the URL does not parse or has no host.
std::optional<std::string> url_host(std::string_view url);

// Who may receive the credential headers: requests to `origin` (the same
// scheme, host and port) get the whole map; every other origin, https
// turned into http among them, and every hop of a redirect that leaves it,
// gets the map without its credential headers. An empty origin sends them
// nowhere.
struct CredentialScope {
  std::string origin;  // "https://host:port", the default port left out
  // The origin of an http or https URL; none for anything else.
  static CredentialScope for_url(std::string_view url);
  static CredentialScope none() { return {}; }
  // True when `url` lies in the scope's origin.
  bool covers(std::string_view url) const;
};

struct HttpResponse {
  long status = 0;
  Bytes body;
  std::string url;  // after redirects
};

// Why a request got no answer.
struct HttpFailure {
  std::string message;   // the transport error, "timed out" or "cancelled"
  bool in_body = false;  // the 2xx answer had begun: its body could not be read
};

struct HttpOptions {
  std::chrono::milliseconds timeout{30000};   // the whole request, redirects included
  const std::atomic<bool>* cancel = nullptr;  // aborts the transfer when set
  // Called after each received chunk of a 2xx body with its length.
  std::function<void(std::size_t)> on_chunk;
  std::optional<ByteRange> range;
  // A 2xx body longer than this fails the request ("response body larger
  // than {} bytes"); none: no limit.
  std::optional<std::size_t> max_body;
};

// A blocking client for one thread: it keeps its connections open between
// requests. Not for use from two threads at once. Every 2xx body keeps to
// the user's speed limit (mivo/rate_limiter.hpp), chunk by chunk.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url` with `headers` (credential headers filtered by `scope` for
  // every hop), following up to 10 redirects. Answers every final status;
  // the body is kept only for 2xx answers.
  Expected<HttpResponse, HttpFailure> get(const std::string& url, const HeaderMap& headers,
                                          const CredentialScope& scope, const HttpOptions& options = {});

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The error text of a transfer that ended by the time-out.
inline constexpr std::string_view kTimedOut = "timed out";

// "{code} {reason}", e.g. "403 Forbidden"; "{code} <unknown status code>"
// when it has no registered reason.
std::string status_text(long status);

}  // namespace mivo::m3u8
