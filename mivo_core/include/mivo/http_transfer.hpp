// One blocking HTTP client for the engine's own file transfers (the direct
// downloader, the job size pre-pass and the probe): http and https only,
// for requests and redirects alike; a connect time-out and a low-speed limit
// on every transfer; the caller's cancel flag read while data flows and
// while the line is idle; on request, the body kept to the user's speed
// limit; HTTP Basic credentials that curl sends only to
// the origin they were given for, never across a redirect to another one.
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

#include <nlohmann/json.hpp>

#include "mivo/result.hpp"

namespace mivo {

// Bounds of one transfer, so that no stalled server holds a download for ever.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer slower than `low_speed_bytes` per second for this long fails.
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
  // The whole of a HEAD request.
  std::chrono::milliseconds head_timeout{60000};
  // The whole of any other request, from sending it to its last body byte;
  // 0 for no such bound.
  std::chrono::milliseconds total_timeout{0};
};

struct BasicCredentials {
  std::string username;
  std::string password;
};

// Request headers as "Name: value" pairs, in the order they are sent.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// Adds the string members of a JSON object of headers, in key order; any
// other value adds nothing.
void apply_headers(RequestHeaders& request, const std::optional<nlohmann::json>& headers);

// The status and header fields of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // values trimmed of blanks

  // The first field of that name, in any letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A header value read as an unsigned 64-bit decimal: visible ASCII and tabs
// only, an optional "+" and then digits, no overflow; none otherwise.
std::optional<std::uint64_t> header_u64(std::optional<std::string_view> value);

struct TransferRequest {
  std::string url;
  bool head = false;
  RequestHeaders headers;
  std::optional<BasicCredentials> credentials;
  const std::atomic<bool>* cancel = nullptr;
  TransferLimits limits;
  // Each body chunk waits for the process-wide speed limit (as it stands at
  // that chunk) before the body callback sees it: set for downloads, not
  // for the application's own fetches.
  bool speed_limited = false;
};

struct TransferFailure {
  std::string message;     // the client's error text
  bool cancelled = false;  // the cancel flag stopped it
};

struct TransferResult {
  ResponseHead head;
  bool stopped = false;  // a callback asked to stop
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
  struct Handle;
  struct Hop;
  struct HopAnswer {
    TransferResult result;
    std::optional<std::string> redirect;  // where a followed redirect points instead of a result
  };
  Expected<HopAnswer, TransferFailure> perform_hop(const TransferRequest& request, const Hop& hop,
                                                   const HeadCallback& on_head, const BodyCallback& on_body);
  explicit HttpTransfer(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace mivo
