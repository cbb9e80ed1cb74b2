/*
 * Fetches a URL over HTTP with retries, keeping the body in memory or streaming it to a sink.
 * HttpClient::get() loops over get_once(), which builds the request, runs it on the client's one
 * transfer handle and feeds head and body to a fresh Receiver. The Receiver enforces the size
 * ceiling and notes Retry-After; get_once() then judges whether another try may help. A non-2xx
 * answer is still a result, with its status and an empty body, so callers must look at the status.
 */
#include "mivo/m3u8_http.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "mivo/credential_headers.hpp"
#include "mivo/debug_log.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/monotonic_clock.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

namespace mivo::m3u8 {
namespace {

// Retry-After is honoured up to this long.
constexpr std::chrono::milliseconds kMaxRetryPause{30000};

// Answers that say "not now" rather than "no".
bool is_transient_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

// One request's answer, and whether asking again may help.
struct Attempt {
  // May hold a response even when `transient` is set: a 503 is an answer worth asking for again,
  // and is what the caller gets once the tries run out.
  Expected<HttpResponse, HttpFailure> result;
  bool transient = false;
  std::optional<std::chrono::milliseconds> retry_after;
};

// The length of a 206 answer's part by its Content-Range ("bytes a-b/n").
std::optional<std::uint64_t> content_range_length(std::optional<std::string_view> value) {
  // "bytes 0-499/1234" gives 500, as both ends are inclusive. A missing or malformed value gives
  // none.
  if (!value) return std::nullopt;
  std::string_view v = trim_unicode(*value);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const std::size_t dash = v.find('-');
  const std::size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = header_u64(v.substr(0, dash));
  auto last = header_u64(v.substr(dash + 1, slash - dash - 1));
  // A last byte of UINT64_MAX is refused because the + 1 below could wrap to 0.
  if (!first || !last || *last < *first || *last == UINT64_MAX) return std::nullopt;
  return *last - *first + 1;
}

// Keeps or hands on a 2xx body, within its ceiling.
struct Receiver {
  const HttpOptions& options;
  HttpResponse response;
  bool keep = false;
  bool too_large = false;
  bool body_given = false;  // some of it went to the sink
  std::optional<std::uint64_t> ceiling;
  std::uint64_t received = 0;
  std::optional<std::chrono::milliseconds> retry_after;

  // What the answer says it holds: its Content-Length, else the part its
  // Content-Range names, else the range asked for when it is a 206.
  std::optional<std::uint64_t> announced(const ResponseHead& head) const {
    if (auto length = header_u64(head.header("Content-Length"))) return length;
    if (head.status != 206) return std::nullopt;
    if (auto part = content_range_length(head.header("Content-Range"))) return part;
    if (options.range) return options.range->length;
    return std::nullopt;
  }

  // Sets the status, the retry hint and the ceiling before body bytes are taken. Returning false
  // refuses the body.
  bool on_head(const ResponseHead& head) {
    response.status = head.status;
    keep = head.status >= 200 && head.status <= 299;
    // The seconds are cut to 3600 before they become a duration, so a huge value cannot overflow
    // the conversion; the pause limit then applies, so 120 becomes 30000 ms.
    if (auto seconds = header_u64(head.header("Retry-After"))) {
      retry_after = std::min<std::chrono::milliseconds>(kMaxRetryPause,
                                                        std::chrono::seconds(std::min<std::uint64_t>(*seconds, 3600)));
    }
    // The body of an error answer is let through and dropped, and the sink is never begun for it.
    if (!keep) return true;
    const std::optional<std::uint64_t> length = announced(head);
    // Without an announced length, max_body is the limit for a sink as well.
    ceiling = options.max_body;
    if (options.sink != nullptr && length) {
      ceiling = length;  // streamed to its file: it may be as long as it says
    } else if (options.max_body && length && *length > *options.max_body) {
      too_large = true;  // announced too long to hold: not a byte is kept
      return false;
    }
    if (options.sink != nullptr) {
      options.sink->begin(head.status);
    } else if (length && *length <= (std::uint64_t{1} << 30)) {
      // Above 1 GiB nothing is reserved on the header's word alone; the vector grows as bytes
      // arrive.
      response.body.reserve(static_cast<std::size_t>(*length));  // one allocation for the whole body
    }
    return true;
  }

  // A chunk that would pass the ceiling is refused whole: with a ceiling of 100 and 90 received, a
  // chunk of 20 stops the body at 90. `received` therefore stays at or below the ceiling, and the
  // subtraction cannot wrap.
  bool on_body(std::string_view chunk) {
    if (!keep) return true;
    // Kept or streamed, a body stops at its ceiling.
    if (ceiling && chunk.size() > *ceiling - received) {
      too_large = true;
      return false;
    }
    received += chunk.size();
    if (options.on_chunk) options.on_chunk(chunk.size());
    if (options.sink != nullptr) {
      body_given = true;
      return options.sink->write(chunk);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    response.body.insert(response.body.end(), bytes, bytes + chunk.size());
    return true;
  }
};

Attempt get_once(HttpTransfer& transfer, const TransferLimits& limits, const SharedSpeedLimit& speed_limit,
                 const std::string& url, const HeaderMap& headers, const CredentialScope& scope,
                 const HttpOptions& options) {
  TransferRequest request{.url = url,
                          .credential_origin = scope.origin,
                          .cancel = options.cancel,
                          .limits = limits,
                          .speed_limit = speed_limit};
  request.limits.total_timeout = options.timeout;
  for (const auto& entry : headers.entries()) {
    // The plain comparison works because HeaderMap::set() stores names in lower case.
    if (options.range && entry.first == "range") continue;  // the segment's own range wins
    request.headers.push_back(entry);
  }
  if (options.range) {
    const ByteRange& r = *options.range;
    // The last byte of a range must lie below 2^64; the sum is never
    // formed otherwise.
    if (r.length == 0 || r.offset > UINT64_MAX - (r.length - 1)) {
      return {.result = fail(HttpFailure{fmt::format("invalid byte range {}@{}", r.length, r.offset), false,
                                         FailureKind::BadAnswer})};
    }
    request.headers.emplace_back("Range", fmt::format("bytes={}-{}", r.offset, r.offset + (r.length - 1)));
  }

  Receiver receiver{.options = options};
  auto done = transfer.perform(
      request, [&receiver](const ResponseHead& head) { return receiver.on_head(head); },
      [&receiver](std::string_view chunk) { return receiver.on_body(chunk); });
  // Tested before `done`, so that a body refused for its size is reported as such. `transient`
  // stays false, since the same request would likely meet the same limit.
  if (receiver.too_large) {
    return {.result = fail(HttpFailure{fmt::format("the server sent more than {} bytes", receiver.ceiling.value_or(0)),
                                       true, FailureKind::TooLarge})};
  }
  if (!done) {
    const TransferFailure& failure = done.error();
    std::string message = failure.timed_out ? std::string(kTimedOut) : failure.message;
    // Once the sink has taken bytes, another try would send it the start of the body again. A body
    // held in memory may be retried, because each try has its own Receiver.
    const bool transient = !failure.cancelled && !receiver.body_given;
    return {fail(HttpFailure{std::move(message), failure.in_body, failure.kind}), transient, receiver.retry_after};
  }
  receiver.response.url = std::move(done->url);
  const bool transient = is_transient_status(receiver.response.status);
  return {std::move(receiver.response), transient, receiver.retry_after};
}

}  // namespace

// Pseudo-header names lose their leading colon, and entries with an invalid name or value are
// dropped without an error. Of duplicates the last value wins, in the place of the first.
HeaderMap HeaderMap::from_list(const HttpHeaders& headers) {
  HeaderMap map;
  for (const auto& [raw_name, value] : headers) {
    std::string_view name = raw_name;
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) continue;
    map.set(name, value);
  }
  return map;
}

void HeaderMap::set(std::string_view name, std::string value) {
  std::string lower = to_lower_ascii(name);
  auto found = std::ranges::find(entries_, lower, &HttpHeaders::value_type::first);
  if (found == entries_.end()) {
    entries_.emplace_back(std::move(lower), std::move(value));
  } else {
    found->second = std::move(value);
  }
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  auto found = std::ranges::find(entries_, to_lower_ascii(name), &HttpHeaders::value_type::first);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  return std::string(parsed->hostname());
}

CredentialScope CredentialScope::for_url(std::string_view url) { return CredentialScope{http_origin(url)}; }

// An empty origin covers nothing; otherwise it would match any URL whose own origin is empty.
bool CredentialScope::covers(std::string_view url) const { return !origin.empty() && http_origin(url) == origin; }

std::string status_text(long status) {
  std::string_view reason = canonical_reason(static_cast<int>(status));
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

HttpClient::HttpClient(TransferLimits limits, SharedSpeedLimit speed_limit)
    : limits_(limits), speed_limit_(std::move(speed_limit)) {
  // A constructor has no result to return, so a failure here leaves transfer_ empty and get()
  // reports it.
  if (auto made = HttpTransfer::create()) transfer_.emplace(std::move(*made));
}

Expected<HttpResponse, HttpFailure> HttpClient::get(const std::string& url, const HeaderMap& headers,
                                                    const CredentialScope& scope, const HttpOptions& options) {
  if (!transfer_) return fail(HttpFailure{"curl_easy_init failed", false, FailureKind::Other});
  // Zero attempts still means one request.
  const unsigned attempts = std::max(options.attempts, 1u);
  std::chrono::milliseconds pause = options.retry_pause;
  for (unsigned attempt = 1;; ++attempt) {
    Attempt answer = get_once(*transfer_, limits_, speed_limit_, url, headers, scope, options);
    if (!answer.transient || attempt >= attempts) return std::move(answer.result);
    // Retry-After replaces the planned pause, and both are capped at 30 seconds.
    const auto wait = std::min(answer.retry_after.value_or(pause), kMaxRetryPause);
    debug_log(fmt::format("[m3u8] GET {}: {}, asking again in {} ms", redact_query(url),
                          answer.result ? status_text(answer.result->status) : answer.result.error().message,
                          wait.count()));
    system_monotonic_clock().sleep_for(wait, options.cancel);
    // Checked after the pause so that a cancelled call does not send another request.
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      return fail(HttpFailure{"cancelled", false, FailureKind::Cancelled});
    }
    // Doubles even when Retry-After set the wait: from 500 ms the planned pauses are 500, 1000,
    // 2000.
    pause *= 2;
  }
}

}  // namespace mivo::m3u8
