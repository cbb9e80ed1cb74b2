#include <chrono>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "mivo/credential_headers.hpp"
#include "mivo/curl_session.hpp"
#include "mivo/m3u8_http.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

namespace mivo::m3u8 {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  Bytes* body = nullptr;
  const HttpOptions* options = nullptr;
  bool status_known = false;
  bool keep = false;
  bool too_large = false;
  bool cancelled = false;  // raised while the speed limit held a chunk
  // Under a speed limit the request's time-out is kept here rather than by
  // curl, so that the time the limit held the body does not count: the
  // limit, not the server, made the request long.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::chrono::steady_clock::duration paced{};
  bool timed_out = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->status_known) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->status_known = true;
    t->keep = status >= 200 && status <= 299;
    curl_off_t length = -1;
    if (t->keep && curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        t->options->max_body && static_cast<std::uint64_t>(length) > *t->options->max_body) {
      t->too_large = true;  // announced too long: not a byte is kept
      return 0;
    }
    if (t->keep && length > 0 && length <= (curl_off_t{1} << 30)) {
      t->body->reserve(static_cast<std::size_t>(length));  // one allocation for the whole body
    }
  }
  if (t->keep) {
    if (t->options->max_body && t->body->size() + n > *t->options->max_body) {
      t->too_large = true;
      return 0;  // ends the transfer
    }
    const auto before = std::chrono::steady_clock::now();
    if (!pass_speed_limit(n, t->options->cancel)) {
      t->cancelled = true;
      return 0;  // ends the transfer
    }
    t->paced += std::chrono::steady_clock::now() - before;
    t->body->insert(t->body->end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
    if (t->options->on_chunk) t->options->on_chunk(n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->deadline && std::chrono::steady_clock::now() - t->paced >= *t->deadline) {
    t->timed_out = true;
    return 1;
  }
  return t->options->cancel != nullptr && t->options->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HeaderMap HeaderMap::from_list(const HeaderList& headers) {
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
  for (auto& entry : entries_) {
    if (entry.first == lower) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(lower), std::move(value));
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  std::string lower = to_lower_ascii(name);
  for (const auto& entry : entries_) {
    if (entry.first == lower) return entry.second;
  }
  return std::nullopt;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  return std::string(parsed->hostname());
}

CredentialScope CredentialScope::for_url(std::string_view url) { return CredentialScope{http_origin(url)}; }

bool CredentialScope::covers(std::string_view url) const { return !origin.empty() && http_origin(url) == origin; }

std::string status_text(long status) {
  std::string_view reason = canonical_reason(static_cast<int>(status));
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// Connections stay open between the requests, each of which has an easy
// handle of its own (mivo/curl_session.hpp).
struct HttpClient::Handle {
  CurlShare share;
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

Expected<HttpResponse, HttpFailure> HttpClient::get(const std::string& url, const HeaderMap& headers,
                                                    const CredentialScope& scope, const HttpOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  std::string current = url;
  for (int hop = 0; hop <= 10; ++hop) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return fail(HttpFailure{std::string(kTimedOut)});

    // Credential headers go only to the origin they were captured for, and
    // each redirect hop is judged again.
    const bool credentials = scope.covers(current);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers.entries()) {
      if (!credentials && is_credential_header(name)) continue;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }

    // Declared before the handle, which may still report into it as it goes.
    char errbuf[CURL_ERROR_SIZE] = {0};
    const CurlEasy easy(&handle_->share);
    if (!easy) {
      curl_slist_free_all(list);
      return fail(HttpFailure{"curl_easy_init failed"});
    }
    CURL* curl = easy.get();
    HttpResponse response;
    Transfer transfer{curl, &response.body, &options};
    std::string range;
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (global_limiter() != nullptr) {
      transfer.deadline = Clock::now() + remaining;
    } else {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    if (options.range) {
      const ByteRange& r = *options.range;
      // The last byte of a range must lie below 2^64; the sum is never
      // formed otherwise.
      if (r.length == 0 || r.offset > UINT64_MAX - (r.length - 1)) {
        curl_slist_free_all(list);
        return fail(HttpFailure{fmt::format("invalid byte range {}@{}", r.length, r.offset)});
      }
      range = fmt::format("{}-{}", r.offset, r.offset + (r.length - 1));
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    }
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(list);

    if (rc != CURLE_OK) {
      HttpFailure failure;
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      failure.in_body = status >= 200 && status <= 299;
      if (transfer.too_large) {
        failure.message = fmt::format("response body larger than {} bytes", *options.max_body);
      } else if (transfer.cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && !transfer.timed_out)) {
        failure.message = "cancelled";
      } else if (rc == CURLE_OPERATION_TIMEDOUT || transfer.timed_out) {
        failure.message = std::string(kTimedOut);
      } else {
        failure.message = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      }
      return fail(std::move(failure));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (is_redirect(response.status)) {
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr && *location != 0) {
        current = location;
        continue;
      }
    }
    response.url = current;
    return response;
  }
  return fail(HttpFailure{"too many redirects"});
}

}  // namespace mivo::m3u8
