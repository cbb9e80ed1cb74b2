// The two operations, the credentials they share and the retry rule.
#include "mivo/operations.hpp"

#include <limits>

#include <fmt/format.h>

#include "mivo/prompts.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

namespace mivo {

// Every cancelled path below ends in this one report. is_retried and the runner tell it from a
// failure by its domain and kind, so no path should build its own.
ErrorReport cancelled_report() { return error::cancelled("cancelled"); }

// Folds the three outcomes of a download into one result: the byte count when done, the shared
// cancelled report when stopped, and otherwise the failure's own report.
OperationResult run_download(const DirectDownload& request) {
  DownloadOutcome outcome = download_to_file_cancellable(request);
  if (auto* done = std::get_if<download::Done>(&outcome)) return done->bytes;
  if (std::holds_alternative<download::Cancelled>(outcome)) return fail(cancelled_report());
  return fail(std::move(std::get<download::Failed>(outcome).report));
}

// A later call for the same URL replaces the earlier credentials. The lock is needed because plans
// on several threads share one store.
void JobCredentials::remember(const std::string& url, BasicCredentials credentials) {
  std::lock_guard lock(mutex_);
  by_url_.insert_or_assign(url, std::move(credentials));
}

// The match is on the exact URL text. The entry is returned as a copy, so it stays valid after the
// lock is released and after a later remember replaces it.
std::optional<BasicCredentials> JobCredentials::lookup(const std::string& url) const {
  std::lock_guard lock(mutex_);
  auto it = by_url_.find(url);
  if (it == by_url_.end()) return std::nullopt;
  return it->second;
}

namespace {

constexpr std::uint64_t kPromptTimeoutMs = 30000;

// The cancelled flag is looked at first, so a stop by the user is not reported as a network error.
ErrorReport transfer_report(const TransferFailure& failure) {
  if (failure.cancelled) return cancelled_report();
  return error::from_failure(failure.failure());
}

bool is_plain_http(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && parsed->scheme() == "http";
}

}  // namespace

// Asks for the headers of the URL and succeeds with 0 bytes on any 2xx status. Only a 401 leads to
// the prompt, and the request is then repeated once with the answer; a second 401 is an ordinary
// failure and does not prompt again.
OperationResult run_probe(const Core& core, const std::string& url, const std::optional<nlohmann::json>& headers,
                          JobCredentials* credentials, const SharedFlag& cancel, const TransferLimits& limits) {
  auto client = HttpTransfer::create();
  if (!client) return fail(error::from_failure(client.error()));
  TransferRequest request{.url = url, .cancel = cancel.get(), .limits = limits};
  apply_headers(request.headers, headers);

  auto first = client->head(request);
  if (!first) return fail(transfer_report(first.error()));
  if (first->status >= 200 && first->status <= 299) return std::uint64_t{0};
  if (first->status != 401) return fail(http_status_report(first->status));

  CredentialPrompt prompt;
  prompt.url = url;
  // The user is told when the credentials would travel unencrypted.
  if (is_plain_http(url)) prompt.insecure = true;
  // Blocks the calling thread until the answer arrives or the wait of 30000 ms ends in an error.
  auto reply = core.emit_blocking(prompt, kPromptTimeoutMs);
  if (!reply) return fail(error::from_failure(reply.error()));
  auto answer = answer_of<CredentialAnswer>(*reply);
  if (!answer.username || !answer.password) return fail(error::missing_credentials("missing credentials"));
  BasicCredentials given{std::move(*answer.username), std::move(*answer.password)};

  request.credentials = given;
  auto second = client->head(request);
  if (!second) return fail(transfer_report(second.error()));
  if (second->status < 200 || second->status > 299) return fail(http_status_report(second->status));
  // Stored only after the server accepted them with a 2xx status, so a later download never picks
  // up a rejected pair.
  if (credentials) credentials->remember(url, std::move(given));
  return std::uint64_t{0};
}

// Only Network and Http reports qualify. Within those, the report's own retryable mark or a status
// from 500 up is enough: a 503 is retried even when it is not marked.
bool is_retried(const ErrorReport& report) {
  if (report.domain != ErrorDomain::Network && report.domain != ErrorDomain::Http) return false;
  return report.retryable || (report.http_status && *report.http_status >= 500);
}

// Doubles the base for each attempt, caps it, then adds jitter. With attempt 3, base 500, ceiling
// 3000, jitter 50 and clock 0: 500 * 8 = 4000 is cut to 3000, s is 93, 93 % 50 = 43, and the
// result is 3043.
std::uint64_t retry_delay_ms(std::uint32_t attempt, std::uint64_t base_ms, std::uint64_t ceiling_ms,
                             std::uint64_t jitter_ms, std::uint64_t clock_ns) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Stopping the exponent at 10 keeps the factor at 1024 or less and the shift within 64 bits,
  // however large the attempt number is.
  const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint32_t>(attempt, 10);
  // The division tests for overflow before multiplying; a product that would wrap to a small delay
  // becomes the maximum instead.
  std::uint64_t delay = base_ms > kMax / factor ? kMax : base_ms * factor;
  delay = std::min(delay, ceiling_ms);
  // Jitter comes after the ceiling, so the result may pass it by up to jitter_ms - 1. A jitter of
  // 0 must skip the block, as the remainder would divide by zero.
  if (jitter_ms > 0) {
    const std::uint64_t s = clock_ns + 31u * static_cast<std::uint64_t>(attempt);
    const std::uint64_t x = s ^ (s >> 17);
    const std::uint64_t extra = x % jitter_ms;
    delay = delay > kMax - extra ? kMax : delay + extra;
  }
  return delay;
}

}  // namespace mivo
