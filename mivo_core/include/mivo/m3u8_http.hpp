// The HTTP side of the HLS engine: the request headers of one download and
// its client, a thin user of the engine's one HTTP client
// (mivo/http_transfer.hpp), which follows redirects itself, so that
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
#include "mivo/http_transfer.hpp"
#include "mivo/m3u8_parser.hpp"
#include "mivo/result.hpp"

namespace mivo::m3u8 {

// The headers of one download: names in lower case, one value per name.
class HeaderMap {
 public:
  // Builds the map from captured headers in list order: a leading ":" is
  // dropped (":authority" becomes "authority"), a pair with an invalid name
  // or a value holding a control byte other than tab is skipped, and a later
  // pair replaces an earlier one of the same name.
  static HeaderMap from_list(const HttpHeaders& headers);

  // Sets or replaces a header (`name` in any case).
  void set(std::string_view name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  const HttpHeaders& entries() const { return entries_; }

 private:
  HttpHeaders entries_;
};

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
  Bytes body;       // empty when a sink took it
  std::string url;  // after redirects
};

// Why a request got no answer.
struct HttpFailure {
  std::string message;   // the transport error, "timed out", "cancelled" or "the server sent more than {} bytes"
  bool in_body = false;  // the 2xx answer had begun: its body could not be read
  // Cancelled, TimedOut, CannotConnect, BadAnswer (the transport's kinds),
  // TooLarge (past the ceiling), else Other.
  FailureKind kind = FailureKind::Other;

  // The failure of this kind with the caller's words: `as("fetch x: " + message)`.
  Failure as(std::string text) const { return Failure(kind, std::move(text)); }
};

// Takes a 2xx body as it arrives, so that it is never held whole.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The answer's status, before any of its body.
  virtual void begin(long status) = 0;
  // One chunk of the body; false ends the transfer early, and the request
  // then answers with what came so far (the sink knows why it stopped).
  virtual bool write(std::string_view chunk) = 0;
};

struct HttpOptions {
  // The whole request, redirects included; 0 for none: the client's stall
  // rule alone then bounds it, as for media bodies.
  std::chrono::milliseconds timeout{30000};
  const std::atomic<bool>* cancel = nullptr;  // aborts the transfer when set
  // Called after each received chunk of a 2xx body with its length.
  std::function<void(std::size_t)> on_chunk;
  std::optional<ByteRange> range;
  // The ceiling of a 2xx body, from mivo/body_limits.hpp: past it the
  // request fails as TooLarge ("the server sent more than {} bytes"), a body
  // announced longer fails before any of it is read. A body given to a sink
  // goes up to its announced length instead where it has one
  // (Content-Length, Content-Range, or the requested range of a 206), so
  // only one without is held to the ceiling. None: no limit.
  std::optional<std::uint64_t> max_body;
  // When given, a 2xx body goes here instead of into HttpResponse::body.
  BodySink* sink = nullptr;
  // Attempts of a request that meets a transient failure (a transport
  // error, 429 or 5xx), each after a pause: `retry_pause`, doubled each
  // time, or the answer's Retry-After (in seconds, at most 30 s). A body
  // already handed to a sink is not asked again.
  unsigned attempts = 1;
  std::chrono::milliseconds retry_pause{500};
};

// The attempts of a playlist or key request: a reset, a 429 or a 5xx is
// asked again rather than ending the download.
inline constexpr unsigned kTransientAttempts = 4;

// A blocking client for one thread: it keeps its connections open between
// requests. Not for use from two threads at once. Every 2xx body keeps to
// its speed limit (mivo/rate_limiter.hpp), chunk by chunk.
class HttpClient {
 public:
  // `limits`: the connect time-out and the stall rule of every request
  // (their whole-request bounds come from HttpOptions::timeout);
  // `speed_limit`: the user's, none for no limit.
  explicit HttpClient(TransferLimits limits = {}, SharedSpeedLimit speed_limit = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url` with `headers` (credential headers filtered by `scope` for
  // every hop), following up to 10 redirects. Answers every final status;
  // the body is kept only for 2xx answers. A stalled transfer fails as
  // kTimedOut.
  Expected<HttpResponse, HttpFailure> get(const std::string& url, const HeaderMap& headers,
                                          const CredentialScope& scope, const HttpOptions& options = {});

 private:
  TransferLimits limits_;
  SharedSpeedLimit speed_limit_;
  std::optional<HttpTransfer> transfer_;  // none when libcurl could not make one
};

// The error text of a transfer that ended by a time-out or the stall rule.
inline constexpr std::string_view kTimedOut = "timed out";

// "{code} {reason}", e.g. "403 Forbidden"; "{code} <unknown status code>"
// when it has no registered reason.
std::string status_text(long status);

}  // namespace mivo::m3u8
