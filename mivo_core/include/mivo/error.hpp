// The engine's structured error: a domain, a CamelCase kind, a stable
// numeric code, the message and three flags that tell the interface whether
// a retry can help, whether the user must act and whether the cause passes
// by itself. A failure carries its kind from where it happened
// (mivo/failure.hpp); from_failure makes its report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/failure.hpp"
#include "mivo/json_record.hpp"

namespace mivo {

enum class ErrorDomain {
  Network,
  Http,
  Filesystem,
  Auth,
  Plugin,
  Bridge,
  Js,
  Db,
  Manifest,
  Scheduler,
  Protocol,
  Unknown,
};

constexpr auto json_shape(json::Type<ErrorDomain>) {
  using json::variant;
  return json::enumeration<ErrorDomain>(
      "ErrorDomain", variant("Network", ErrorDomain::Network), variant("Http", ErrorDomain::Http),
      variant("Filesystem", ErrorDomain::Filesystem), variant("Auth", ErrorDomain::Auth),
      variant("Plugin", ErrorDomain::Plugin), variant("Bridge", ErrorDomain::Bridge), variant("Js", ErrorDomain::Js),
      variant("Db", ErrorDomain::Db), variant("Manifest", ErrorDomain::Manifest),
      variant("Scheduler", ErrorDomain::Scheduler), variant("Protocol", ErrorDomain::Protocol),
      variant("Unknown", ErrorDomain::Unknown));
}

// The domain's name ("Network"), its text and JSON form.
constexpr std::string_view domain_name(ErrorDomain domain) { return json::shape_of<ErrorDomain>.name_of(domain); }

struct ErrorReport {
  ErrorDomain domain = ErrorDomain::Unknown;
  std::string kind;
  std::int32_t code = -1;
  std::string message;
  bool retryable = false;
  bool requires_user_action = false;
  bool transient = false;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> source;
  std::optional<std::string> op_url;
  std::optional<std::string> path;  // the local file or folder of a disk failure

  bool operator==(const ErrorReport&) const = default;
};

// JSON form: "domain", "kind", "code", "message", "retryable",
// "requires_user_action", "transient", then "http_status", "source",
// "op_url" and "path" only when set.
constexpr auto json_shape(json::Type<ErrorReport>) {
  using json::field;
  return json::record<ErrorReport>(
      "ErrorReport", field("domain", &ErrorReport::domain), field("kind", &ErrorReport::kind),
      field("code", &ErrorReport::code), field("message", &ErrorReport::message),
      field("retryable", &ErrorReport::retryable), field("requires_user_action", &ErrorReport::requires_user_action),
      field("transient", &ErrorReport::transient), field("http_status", &ErrorReport::http_status).skip_if_none(),
      field("source", &ErrorReport::source).skip_if_none(), field("op_url", &ErrorReport::op_url).skip_if_none(),
      field("path", &ErrorReport::path).skip_if_none());
}

namespace error {

// Classifies an error text by its words (trimmed of Unicode white space,
// which also becomes the message): "link expired", "content protected",
// "cancelled", timeouts, "missing credentials", the usual file-system
// messages and "http status {code} ..."; anything else is
// Unknown/"Other"/-1. Only for texts from engines that do not yet say what
// their failures are: what a failure is is decided where it happens.
ErrorReport from_message(std::string message);

// The report of a failure by the kind decided where it happened; a failure
// of no known kind is Unknown/"Other", whatever its text says. Beside the
// kinds above: Network/"CannotConnect" 10001, Http/"TooLarge" 20007,
// Http/"BadAnswer" 20008, Plugin/"ToolMissing" 50003, Filesystem/"ReadOnly"
// 30006 and "NotAFolder" 30007, Manifest/"NoMedia" 80002 and
// Scheduler/"Skipped" 90002; a disk failure carries its path.
ErrorReport from_failure(Failure failure);

// Http/"Status", code 20000 + status, with http_status set.
ErrorReport http_status(std::uint16_t status, std::string message);
// Filesystem/"Open", 30001.
ErrorReport filesystem_open(std::string message);
// Filesystem/"Write", 30002.
ErrorReport filesystem_write(std::string message);
// Filesystem/"Permission", 30003.
ErrorReport filesystem_permission(std::string message);
// Filesystem/"NoSpace", 30004.
ErrorReport filesystem_no_space(std::string message);
// Filesystem/"NotFound", 30005.
ErrorReport filesystem_not_found(std::string message);
// Auth/"MissingCredentials", 40001.
ErrorReport missing_credentials(std::string message);
// Plugin/"Spawn", 50001.
ErrorReport plugin_spawn(std::string message);
// Plugin/"NotFound", 50002.
ErrorReport plugin_not_found(std::string message);
// Plugin/"ExitNonZero", code 50010 + exit code.
ErrorReport plugin_exit_non_zero(std::int32_t exit_code, std::string message);
// Manifest/"Empty", 80001: a job with nothing planned, plugin output
// without usable segments.
ErrorReport manifest_empty(std::string message);
// Scheduler/"Cancelled", 90001.
ErrorReport cancelled(std::string message);
// Unknown/"Other", -1.
ErrorReport report(std::string message);
// The report with op_url set to `url`, replacing any earlier one.
ErrorReport with_op_url(ErrorReport report, std::string url);

}  // namespace error
}  // namespace mivo
