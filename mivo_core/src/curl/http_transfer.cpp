#include "mivo/http_transfer.hpp"

#include <charconv>

#include <curl/curl.h>
#include <fmt/format.h>

#include "mivo/curl_session.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

namespace mivo {

namespace {

constexpr long kBufferSize = 256 * 1024;
constexpr long kMaxRedirects = 10;

// The redirect answers a transfer follows, as a browser does.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The kind of a transport failure that ended a request (not a cancel).
FailureKind transport_kind(CURLcode code, bool in_body) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::CannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      // A line cut before any answer is as good as none; once a body flows
      // it is a transfer that broke.
      return in_body ? FailureKind::Other : FailureKind::CannotConnect;
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FailureKind::BadAnswer;
    default:
      return FailureKind::Other;
  }
}

// Why curl_easy_perform failed, in words a user can act on.
TransferFailure transport_failure(CURLcode code, const char* errbuf, bool in_body) {
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  // Every option was accepted before the request went out: this code now
  // means that curl refused what the server sent.
  if (code == CURLE_BAD_FUNCTION_ARGUMENT) detail = std::string(kMalformedAnswer);
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
  // Said so in the text too, for the logs and for readers of the text alone.
  if (timed_out && detail.find("timed out") == std::string::npos) detail = fmt::format("timed out: {}", detail);
  return TransferFailure{std::move(detail), false, timed_out, in_body, transport_kind(code, in_body)};
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What libcurl's callbacks work with during one request: the first, or a
// hop of its redirects.
struct Exchange {
  CURL* curl = nullptr;
  const TransferRequest& request;
  const HeadCallback& on_head;
  const BodyCallback& on_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  ResponseHead head;
  bool head_delivered = false;
  bool redirecting = false;  // a redirect that is followed: neither its head nor its body is the answer
  bool stopped = false;
  bool cancelled = false;  // raised while the speed limit held a chunk
  // Under the user's speed limit a whole-request bound is kept here rather
  // than by curl, so that the time the limit held the body does not count:
  // the limit, not the server, made the request long.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::steady_clock::duration paced{};
  bool past_deadline = false;

  bool deliver_head() {
    if (head_delivered) return !stopped;
    head_delivered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    if (is_followed_redirect(head.status) && head.header("Location")) {
      redirecting = true;
      return true;
    }
    if (on_head && !on_head(head)) stopped = true;
    return !stopped;
  }

  static size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // Every response of a redirect chain starts with its status line.
    if (line.starts_with("HTTP/")) {
      self->head.headers.clear();
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->head.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                      std::string(trim_blanks(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (!self->deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (self->redirecting) return n;
    if (self->request.speed_limit) {
      const auto before = std::chrono::steady_clock::now();
      if (!self->request.speed_limit->pass(n, self->request.cancel)) {
        self->cancelled = true;
        return CURL_WRITEFUNC_ERROR;
      }
      self->paced += std::chrono::steady_clock::now() - before;
    }
    if (self->on_body && !self->on_body(std::string_view(data, n))) {
      self->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  // Runs while data flows and about once a second while the line is idle.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Exchange*>(user);
    if (self->deadline && std::chrono::steady_clock::now() - self->paced >= *self->deadline) {
      self->past_deadline = true;
      return 1;
    }
    const auto* cancel = self->request.cancel;
    return cancel != nullptr && cancel->load(std::memory_order_acquire) ? 1 : 0;
  }
};

// One request of a transfer: the first, or a hop of its redirects.
struct Hop {
  std::string url;
  bool credentials = true;             // the credential headers and the login go along
  std::chrono::milliseconds spent{0};  // by the hops before it
};

struct HopAnswer {
  TransferResult result;
  std::optional<std::string> redirect;  // where a followed redirect points instead of a result
};

Expected<HopAnswer, TransferFailure> perform_hop(const CurlShare& share, const TransferRequest& request, const Hop& hop,
                                                 const HeadCallback& on_head, const BodyCallback& on_body) {
  CurlList lines;
  for (const auto& [name, value] : request.headers) {
    if (!hop.credentials && is_credential_header(name)) continue;
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    if (!lines.append(line)) return fail(TransferFailure{"out of memory", false});
  }
  // A time limit covers the whole transfer, redirects included.
  const std::chrono::milliseconds limit = request.head ? request.limits.head_timeout : request.limits.total_timeout;
  if (limit.count() > 0 && hop.spent >= limit) {
    return fail(TransferFailure{fmt::format("timed out after {} ms of redirects", hop.spent.count()), false, true,
                                false, FailureKind::TimedOut});
  }

  Exchange h{.request = request, .on_head = on_head, .on_body = on_body};
  // A fresh easy handle per request, never one reset and reused: why in
  // mivo/curl_session.hpp. The connections stay open in `share`.
  const CurlEasy easy(&share);
  if (!easy) return fail(TransferFailure{"failed to build the HTTP client", false});
  CURL* curl = h.curl = easy.get();
  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_BUFFERSIZE,
      static_cast<long>(request.speed_limit ? request.speed_limit->receive_chunk_size(kBufferSize) : kBufferSize));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect_timeout.count()));
  // The one stall rule of every transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.limits.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Exchange::on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &h);
  if (request.head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (limit.count() > 0) {
    const auto remaining = limit - hop.spent;
    if (request.speed_limit && request.speed_limit->current() != nullptr) {
      h.deadline = std::chrono::steady_clock::now() + remaining;
    } else {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    }
  }
  if (request.credentials && hop.credentials) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.credentials->username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.credentials->password.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  // An answer without body (HEAD, 204, an empty file) still has its head.
  if (code == CURLE_OK) h.deliver_head();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const bool in_body = !h.redirecting && status >= 200 && status <= 299;
  if (code == CURLE_OK && h.redirecting) {
    char* next = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr)
      return HopAnswer{{}, std::string(next)};
  }
  if (h.stopped) return HopAnswer{TransferResult{.head = std::move(h.head), .stopped = true}, std::nullopt};
  if (h.past_deadline) {
    return fail(TransferFailure{fmt::format("timed out after {} ms", limit.count()), false, true, in_body,
                                FailureKind::TimedOut});
  }
  if (code == CURLE_ABORTED_BY_CALLBACK || h.cancelled) {
    return fail(TransferFailure{"cancelled", true, false, false, FailureKind::Cancelled});
  }
  if (code != CURLE_OK) return fail(transport_failure(code, h.errbuf, in_body));
  return HopAnswer{TransferResult{.head = std::move(h.head)}, std::nullopt};
}

}  // namespace

void apply_headers(HttpHeaders& request, const std::optional<nlohmann::json>& headers) {
  if (!headers || !headers->is_object()) return;
  // nlohmann's objects iterate in key byte order.
  for (const auto& [name, value] : headers->items()) {
    if (value.is_string()) request.emplace_back(name, value.get<std::string>());
  }
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equals_ignore_ascii_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> header_u64(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  // Digits only, so no blank, sign or control byte passes.
  if (auto [stop, error] = std::from_chars(digits.data(), end, n); error != std::errc() || stop != end)
    return std::nullopt;
  return n;
}

Result<HttpTransfer> HttpTransfer::create() {
  auto share = std::make_unique<CurlShare>();
  if (!CurlEasy(share.get())) return fail("failed to build the HTTP client");
  return HttpTransfer(std::move(share));
}

HttpTransfer::HttpTransfer(std::unique_ptr<CurlShare> share) : share_(std::move(share)) {}
HttpTransfer::HttpTransfer(HttpTransfer&&) noexcept = default;
HttpTransfer& HttpTransfer::operator=(HttpTransfer&&) noexcept = default;
HttpTransfer::~HttpTransfer() = default;

Expected<TransferResult, TransferFailure> HttpTransfer::perform(const TransferRequest& request,
                                                                const HeadCallback& on_head,
                                                                const BodyCallback& on_body) {
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      return fail(TransferFailure{fmt::format("invalid request header `{}`", name), false});
    }
  }
  // Redirects are followed here rather than by curl, which would send the
  // request's own credential headers ("X-Api-Key", say) to any host.
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const std::string origin = request.credential_origin.value_or(http_origin(request.url));
  auto covered = [&origin](const std::string& url) { return !origin.empty() && http_origin(url) == origin; };
  Hop hop{request.url, covered(request.url), {}};
  for (long redirects = 0;; ++redirects) {
    auto answer = perform_hop(*share_, request, hop, on_head, on_body);
    if (!answer) return fail(std::move(answer).error());
    if (!answer->redirect) {
      answer->result.url = std::move(hop.url);
      return std::move(answer->result);
    }
    if (redirects == kMaxRedirects) {
      return fail(TransferFailure{fmt::format("Maximum ({}) redirects followed", kMaxRedirects), false});
    }
    hop.url = std::move(*answer->redirect);
    hop.credentials = covered(hop.url);
    hop.spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  }
}

Expected<ResponseHead, TransferFailure> HttpTransfer::head(const TransferRequest& request) {
  TransferRequest r = request;
  r.head = true;
  auto result = perform(r, {}, {});
  if (!result) return fail(std::move(result).error());
  return std::move(result->head);
}

}  // namespace mivo
