#include "mivo/error.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "mivo/text.hpp"

namespace mivo::error {

namespace {

// What may help: a retry, as the cause passes by itself, or a step the user takes.
enum class Remedy { None, Retry, UserAction };

ErrorReport make(ErrorDomain domain, std::string kind, std::int32_t code, std::string message,
                 Remedy remedy = Remedy::None) {
  ErrorReport r{.domain = domain, .kind = std::move(kind), .code = code, .message = std::move(message)};
  r.retryable = r.transient = remedy == Remedy::Retry;
  r.requires_user_action = remedy == Remedy::UserAction;
  return r;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The status of "http status {word} ...": the first white-space separated
// word after the prefix, digits with one optional leading "+", 0..65535.
std::optional<std::uint16_t> http_status_word(std::string_view rest) {
  std::string_view word = trim_unicode(rest);
  if (word.starts_with('+')) word.remove_prefix(1);
  const std::size_t digits = std::min(word.find_first_not_of("0123456789"), word.size());
  // The word must end there: at the end of the text or at white space.
  const std::string_view after = word.substr(digits);
  if (digits == 0 || (!after.empty() && trim_unicode(after).data() == after.data())) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + digits, value);
  if (ec != std::errc() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ErrorReport from_message(std::string message) {
  std::string t(trim_unicode(message));
  // The report of the failure the words name.
  const auto as = [&t](FailureKind kind) { return from_failure(Failure(kind, std::move(t))); };

  if (t == "link expired") return as(FailureKind::LinkExpired);
  if (t == "content protected") return as(FailureKind::Protected);
  if (equals_ignore_ascii_case(t, "cancelled")) return as(FailureKind::Cancelled);
  // Before the file-system rules on purpose: "timed out" anywhere wins.
  if (contains(t, "timeout") || contains(t, "timed out")) return as(FailureKind::TimedOut);
  if (t == "missing credentials") return as(FailureKind::MissingCredentials);

  // ASCII lower-casing is enough here: the only non-ASCII characters whose
  // lower case contains ASCII letters are the Kelvin sign ("k", absent from
  // every phrase) and the dotted capital I ("i" plus a combining dot, which
  // can never be followed by the next letter of a phrase).
  const std::string lower = to_lower_ascii(t);
  if (contains(lower, "no space left on device") || contains(lower, "device full")) return as(FailureKind::DiskFull);
  if (contains(lower, "permission denied") || contains(lower, "read-only file system")) {
    return as(FailureKind::NoPermission);
  }
  if (contains(lower, "no such file or directory")) return as(FailureKind::NotFound);
  if (contains(lower, "file exists")) return filesystem_open(std::move(t));

  constexpr std::string_view prefix = "http status ";
  if (std::string_view(t).starts_with(prefix)) {
    if (auto status = http_status_word(std::string_view(t).substr(prefix.size()))) {
      return http_status(*status, std::move(t));
    }
  }
  return report(std::move(t));
}

ErrorReport from_failure(Failure failure) {
  std::string text = std::move(failure.text);
  const auto on_disk = [&failure](ErrorReport r) {
    r.path = std::move(failure.path);
    return r;
  };
  switch (failure.kind) {
    case FailureKind::Other:
      break;
    case FailureKind::Cancelled:
      return cancelled(std::move(text));
    case FailureKind::CannotConnect:
      return make(ErrorDomain::Network, "CannotConnect", 10001, std::move(text), Remedy::Retry);
    case FailureKind::TimedOut:
      return make(ErrorDomain::Network, "Timeout", 10002, std::move(text), Remedy::Retry);
    case FailureKind::HttpStatus:
      if (failure.http_status) return http_status(*failure.http_status, std::move(text));
      return make(ErrorDomain::Http, "Status", 20000, std::move(text));
    case FailureKind::LinkExpired:
      return make(ErrorDomain::Http, "LinkExpired", 20006, std::move(text), Remedy::UserAction);
    case FailureKind::TooLarge:
      return make(ErrorDomain::Http, "TooLarge", 20007, std::move(text));
    case FailureKind::BadAnswer:
      return make(ErrorDomain::Http, "BadAnswer", 20008, std::move(text));
    case FailureKind::Protected:
      return make(ErrorDomain::Auth, "ContentProtected", 40002, std::move(text), Remedy::UserAction);
    case FailureKind::MissingCredentials:
      return missing_credentials(std::move(text));
    case FailureKind::NotAVideo:
      return make(ErrorDomain::Manifest, "NoMedia", 80002, std::move(text));
    case FailureKind::ToolMissing:
      return make(ErrorDomain::Plugin, "ToolMissing", 50003, std::move(text), Remedy::UserAction);
    case FailureKind::Skipped:
      return make(ErrorDomain::Scheduler, "Skipped", 90002, std::move(text));
    case FailureKind::DiskFull:
      return on_disk(filesystem_no_space(std::move(text)));
    case FailureKind::NoPermission:
      return on_disk(filesystem_permission(std::move(text)));
    case FailureKind::ReadOnly:
      return on_disk(make(ErrorDomain::Filesystem, "ReadOnly", 30006, std::move(text)));
    case FailureKind::NotAFolder:
      return on_disk(make(ErrorDomain::Filesystem, "NotAFolder", 30007, std::move(text)));
    case FailureKind::NotFound:
      return on_disk(filesystem_not_found(std::move(text)));
  }
  // Other: its words are not read, as what it is was not known where it happened.
  return report(std::move(text));
}

ErrorReport http_status(std::uint16_t status, std::string message) {
  auto r = make(ErrorDomain::Http, "Status", 20000 + static_cast<std::int32_t>(status), std::move(message));
  r.http_status = status;
  return r;
}

ErrorReport filesystem_open(std::string message) {
  return make(ErrorDomain::Filesystem, "Open", 30001, std::move(message));
}

ErrorReport filesystem_write(std::string message) {
  return make(ErrorDomain::Filesystem, "Write", 30002, std::move(message));
}

ErrorReport filesystem_permission(std::string message) {
  return make(ErrorDomain::Filesystem, "Permission", 30003, std::move(message));
}

ErrorReport filesystem_no_space(std::string message) {
  return make(ErrorDomain::Filesystem, "NoSpace", 30004, std::move(message));
}

ErrorReport filesystem_not_found(std::string message) {
  return make(ErrorDomain::Filesystem, "NotFound", 30005, std::move(message));
}

ErrorReport missing_credentials(std::string message) {
  return make(ErrorDomain::Auth, "MissingCredentials", 40001, std::move(message));
}

ErrorReport plugin_spawn(std::string message) { return make(ErrorDomain::Plugin, "Spawn", 50001, std::move(message)); }

ErrorReport plugin_not_found(std::string message) {
  return make(ErrorDomain::Plugin, "NotFound", 50002, std::move(message));
}

ErrorReport plugin_exit_non_zero(std::int32_t exit_code, std::string message) {
  // Wrapping addition: an exit code near the integer limits must not overflow.
  const auto code = static_cast<std::int32_t>(50010u + static_cast<std::uint32_t>(exit_code));
  return make(ErrorDomain::Plugin, "ExitNonZero", code, std::move(message));
}

ErrorReport manifest_empty(std::string message) {
  return make(ErrorDomain::Manifest, "Empty", 80001, std::move(message));
}

ErrorReport cancelled(std::string message) {
  return make(ErrorDomain::Scheduler, "Cancelled", 90001, std::move(message));
}

ErrorReport report(std::string message) { return make(ErrorDomain::Unknown, "Other", -1, std::move(message)); }

ErrorReport with_op_url(ErrorReport report, std::string url) {
  report.op_url = std::move(url);
  return report;
}

}  // namespace mivo::error
