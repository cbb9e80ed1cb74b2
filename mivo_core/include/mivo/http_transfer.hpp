// The engine's one blocking HTTP client, under every transfer (direct files,
// yt-dlp streams, HLS playlists, keys and segments, thumbnails): http and
// https only, for requests and redirects alike; redirects followed here, so
// that credential headers and the login reach only the origin they were
// given for, each hop judged again; a connect time-out and a stall rule on
// every transfer, and a whole-request bound only where the caller sets one,
// so that a slow line never cuts a body that still arrives; the caller's
// cancel flag read while data flows and while the line is idle; on request,
// the body kept to the user's speed limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mivo/credential_headers.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/result.hpp"

namespace mivo {

class CurlShare;

// Bounds of one transfer, so that no stalled server holds a download for
// ever while a slow one that still sends is never cut.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{30000};
  // The stall rule: a transfer slower than `low_speed_bytes` per second for
  // this long fails as timed out (waiting for the answer counts too).
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1024;
  // The whole of a HEAD request.
  std::chrono::milliseconds head_timeout{60000};
  // The whole of any other request, from sending it to its last body byte,
  // the time the user's speed limit held the body left out; 0 for no such
  // bound (bodies of media and files: the stall rule bounds them).
  std::chrono::milliseconds total_timeout{0};
};

struct BasicCredentials {
  std::string username;
  std::string password;
};

// Adds the string members of a JSON object of headers, in key order; any
// other value adds nothing.
void apply_headers(HttpHeaders& request, const std::optional<nlohmann::json>& headers);

// The status and header fields of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  HttpHeaders headers;  // values trimmed of blanks

  // The first field of that name, in any letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A header value read as an unsigned 64-bit decimal: visible ASCII and tabs
// only, an optional "+" and then digits, no overflow; none otherwise.
std::optional<std::uint64_t> header_u64(std::optional<std::string_view> value);

struct TransferRequest {
  std::string url;
  bool head = false;
  HttpHeaders headers;
  std::optional<BasicCredentials> credentials;
  // The origin the credential headers and the login were given for
  // ("https://host:port", see http_origin); none: the URL's own. A hop to
  // another origin goes without them; an empty origin sends them nowhere.
  std::optional<std::string> credential_origin;
  const std::atomic<bool>* cancel = nullptr;
  TransferLimits limits;
  // Each body chunk waits for this speed limit (as it stands at that chunk)
  // before the body callback sees it: the core's for downloads, none for
  // the application's own fetches.
  SharedSpeedLimit speed_limit;
};

struct TransferFailure {
  std::string message;     // the client's error text
  bool cancelled = false;  // the cancel flag stopped it
  bool timed_out = false;  // a time-out or the stall rule ended it
  bool in_body = false;    // the final answer's body had begun
  // What kind of failure: Cancelled, TimedOut, CannotConnect (no answer
  // began: the name unknown, refused, unreachable, reset), BadAnswer (the
  // server broke HTTP), else Other.
  FailureKind kind = FailureKind::Other;

  // The failure as the engine passes it on: the text with its kind.
  Failure failure() const { return Failure(kind, message); }
};

// The text of a transfer that libcurl refused because the server's answer
// broke HTTP after the request began (a folded first header line, say).
inline constexpr std::string_view kMalformedAnswer = "the server sent a malformed answer";

struct TransferResult {
  ResponseHead head;
  bool stopped = false;  // a callback asked to stop
  std::string url;       // of the final answer, after redirects
};

// Called once with the final response head before any of its body; false
// stops the transfer without reading the body.
using HeadCallback = std::function<bool(const ResponseHead&)>;
// Called for each chunk of the body as it arrives; false stops the transfer.
using BodyCallback = std::function<bool(std::string_view)>;

// One client: connections stay open between its requests. One thread at a
// time.
class HttpTransfer {
 public:
  // Error: the client's text when it cannot be built.
  static Result<HttpTransfer> create();

  HttpTransfer(HttpTransfer&&) noexcept;
  HttpTransfer& operator=(HttpTransfer&&) noexcept;
  ~HttpTransfer();

  // Sends the request and reads its answer through the callbacks. A stop
  // asked by a callback is a result (`stopped`), not a failure.
  Expected<TransferResult, TransferFailure> perform(const TransferRequest& request, const HeadCallback& on_head,
                                                    const BodyCallback& on_body);

  // HEAD without callbacks.
  Expected<ResponseHead, TransferFailure> head(const TransferRequest& request);

 private:
  explicit HttpTransfer(std::unique_ptr<CurlShare> share);
  std::unique_ptr<CurlShare> share_;  // the connections kept open between requests
};

}  // namespace mivo
