/*
 * Checks how failures become error reports: from loose text, from the fixed constructors, from
 * failures that already carry a kind, and finally how a report is written as JSON. Most tests are
 * tables whose rows pair an input with an Expect, and expect_report compares the two field by
 * field, labelling any mismatch. Text is classified by what it says, whereas a failure is
 * classified by its kind alone, so the same words can give different reports on the two paths. The
 * codes and kind names are spelled out as literals, so changing one in the library fails here.
 */
#include "mivo/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "mivo/json_writer.hpp"
#include "mivo/text.hpp"

namespace {

using mivo::ErrorDomain;
using mivo::ErrorReport;
namespace error = mivo::error;

// What a report should say apart from its message, which expect_report takes separately because
// one Expect serves many texts.
struct Expect {
  ErrorDomain domain;
  const char* kind;
  // For an HTTP status this is 20000 plus the status, so 404 gives 20404; for a plugin exit it is
  // 50010 plus the exit code.
  int code;
  // "r", "u", "t" for retryable, requires_user_action, transient.
  const char* flags;
  // Last and defaulted, so that rows without an HTTP status can leave it out; a status of 0 is
  // still a set value, distinct from nullopt.
  std::optional<std::uint16_t> http_status = std::nullopt;
};

// The fallback when nothing is recognised: code -1 and no flag set.
const Expect kOther{ErrorDomain::Unknown, "Other", -1, ""};
// Retryable and transient, shared because a timeout can be told from several texts, from an errno
// and from a failure kind.
const Expect kTimeout{ErrorDomain::Network, "Timeout", 10002, "rt"};
const Expect kCancelled{ErrorDomain::Scheduler, "Cancelled", 90001, ""};

// Compares without stopping, so one run shows every field that differs. The path is not compared
// here; tests that expect one check it themselves.
void expect_report(const ErrorReport& r, const Expect& e, const std::string& message, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(r.domain, e.domain);
  EXPECT_EQ(r.kind, e.kind);
  EXPECT_EQ(r.code, e.code);
  EXPECT_EQ(r.message, message);
  // An empty string finds no letter, so "" demands that all three flags are false rather than
  // leaving them unchecked.
  const std::string flags = e.flags;
  EXPECT_EQ(r.retryable, flags.find('r') != std::string::npos);
  EXPECT_EQ(r.requires_user_action, flags.find('u') != std::string::npos);
  EXPECT_EQ(r.transient, flags.find('t') != std::string::npos);
  EXPECT_EQ(r.http_status, e.http_status);
  // Classifying sets neither source nor op_url; the JSON test below adds them to a finished
  // report.
  EXPECT_EQ(r.source, std::nullopt);
  EXPECT_EQ(r.op_url, std::nullopt);
}

// The rows fix precedence as well as wording. A timeout wins over both a permission text and a
// status, so "http status 404 timed out" is a Timeout without an http_status. "cancelled" must be
// the whole trimmed text, though its case may vary, while "timed out" may stand anywhere but only
// in lower case.
TEST(FromMessage, classifies_each_kind_of_error_text) {
  struct Case {
    std::string input;
    std::string message;  // the trimmed text the report carries
    Expect expect;
  };
  // A status is read only at the start of the text and as a whole decimal word: "0451" gives 451
  // and code 20451, 65535 gives 85535, and 65536 or "404x" falls back to Other. "http status "
  // loses its last blank to trimming, so it no longer holds a status prefix and is Other too.
  const std::vector<Case> cases = {
      {" \n link expired\t", "link expired", {ErrorDomain::Http, "LinkExpired", 20006, "u"}},
      {"Link expired", "Link expired", kOther},
      {"content protected", "content protected", {ErrorDomain::Auth, "ContentProtected", 40002, "u"}},
      {"cancelled", "cancelled", kCancelled},
      {"CANCELLED", "CANCELLED", kCancelled},
      {"Cancelled", "Cancelled", kCancelled},
      {"\xE3\x80\x80"
       "cancelled\xC2\xA0",
       "cancelled", kCancelled},  // Unicode blanks are trimmed
      {"cancelled by user", "cancelled by user", kOther},
      {"missing credentials", "missing credentials", {ErrorDomain::Auth, "MissingCredentials", 40001, ""}},
      {"connect timeout", "connect timeout", kTimeout},
      {"read: operation timed out after 30s", "read: operation timed out after 30s", kTimeout},
      {"Permission denied, then timed out", "Permission denied, then timed out", kTimeout},
      {"http status 404 timed out", "http status 404 timed out", kTimeout},
      {"TIMED OUT", "TIMED OUT", kOther},
      {"Timeout", "Timeout", kOther},
      {"Device Full", "Device Full", {ErrorDomain::Filesystem, "NoSpace", 30004, ""}},
      {"write x: read-only file system",
       "write x: read-only file system",
       {ErrorDomain::Filesystem, "Permission", 30003, ""}},
      {"", "", kOther},
      {"   ", "", kOther},
      {"something odd", "something odd", kOther},
      // The status parse: first word after "http status ", digits with one
      // optional "+", at most 65535.
      {"http status 404", "http status 404", {ErrorDomain::Http, "Status", 20404, "", 404}},
      {"http status 503 Service Unavailable",
       "http status 503 Service Unavailable",
       {ErrorDomain::Http, "Status", 20503, "", 503}},
      {"http status +429", "http status +429", {ErrorDomain::Http, "Status", 20429, "", 429}},
      {"http status 0", "http status 0", {ErrorDomain::Http, "Status", 20000, "", 0}},
      {"http status 65535", "http status 65535", {ErrorDomain::Http, "Status", 85535, "", 65535}},
      {"http status  0451\tgone", "http status  0451\tgone", {ErrorDomain::Http, "Status", 20451, "", 451}},
      {"http status 403\xC2\xA0"
       "Forbidden",
       "http status 403\xC2\xA0"
       "Forbidden",
       {ErrorDomain::Http, "Status", 20403, "", 403}},
      {"http status 65536", "http status 65536", kOther},
      {"http status 99999999999999999999", "http status 99999999999999999999", kOther},
      {"http status abc", "http status abc", kOther},
      {"http status 404x", "http status 404x", kOther},
      {"http status -1", "http status -1", kOther},
      {"http status ++1", "http status ++1", kOther},
      {"http status +", "http status +", kOther},
      {"http status ", "http status", kOther},
      {"HTTP STATUS 404", "HTTP STATUS 404", kOther},
      {"fetch x: http status 404", "fetch x: http status 404", kOther},
  };
  // The untrimmed input is the label, which tells apart rows whose trimmed messages are equal.
  for (const Case& c : cases) expect_report(error::from_message(c.input), c.expect, c.message, c.input);
}

// Builds its texts with the library's own helpers instead of literals, so the classifier and the
// functions that word these errors cannot drift apart unnoticed.
TEST(FromMessage, reads_the_texts_of_os_errors_and_http_statuses_as_this_system_writes_them) {
  const Expect no_space{ErrorDomain::Filesystem, "NoSpace", 30004, ""};
  const Expect permission{ErrorDomain::Filesystem, "Permission", 30003, ""};
  const Expect not_found{ErrorDomain::Filesystem, "NotFound", 30005, ""};
  const Expect open{ErrorDomain::Filesystem, "Open", 30001, ""};
  // Text tells less than a kind does: EROFS comes out as Permission here, while
  // FailureKind::ReadOnly has a code of its own, 30006. EEXIST counts as a failure to open.
  const std::pair<int, Expect> os_cases[] = {
      {ENOSPC, no_space},  {EACCES, permission}, {EROFS, permission},
      {ENOENT, not_found}, {EEXIST, open},       {ETIMEDOUT, kTimeout},
  };
  for (const auto& [errnum, expect] : os_cases) {
    // The prefix shows that system error words are found after other text, unlike a status, which
    // must come first.
    const std::string text = "create output dir: " + mivo::os_error_text(errnum);
    expect_report(error::from_message(text), expect, text, text);
  }
  // The report depends on the number alone, so 200 is classed like a failure status, and 418 and
  // 599 like the common ones: 599 gives code 20599.
  for (int status : {200, 403, 404, 418, 429, 451, 503, 599}) {
    const std::string text = mivo::http_status_text(status);
    const auto s = static_cast<std::uint16_t>(status);
    expect_report(error::from_message(text), {ErrorDomain::Http, "Status", 20000 + status, "", s}, text, text);
  }
}

// The message "m" classifies as nothing, so domain, kind and code can only come from the
// constructor called.
TEST(ErrorConstructors, give_their_fixed_domain_kind_and_code) {
  struct Case {
    ErrorReport report;
    Expect expect;
  };
  // The two plugin exits show the sum: 2 gives 50012 and -1 gives 50009. The same sum on INT32_MAX
  // passes the top of the range, which the last check pins to INT32_MIN + 50009.
  const Case cases[] = {
      {error::http_status(404, "m"), {ErrorDomain::Http, "Status", 20404, "", 404}},
      {error::filesystem_open("m"), {ErrorDomain::Filesystem, "Open", 30001, ""}},
      {error::filesystem_write("m"), {ErrorDomain::Filesystem, "Write", 30002, ""}},
      {error::filesystem_permission("m"), {ErrorDomain::Filesystem, "Permission", 30003, ""}},
      {error::filesystem_no_space("m"), {ErrorDomain::Filesystem, "NoSpace", 30004, ""}},
      {error::filesystem_not_found("m"), {ErrorDomain::Filesystem, "NotFound", 30005, ""}},
      {error::missing_credentials("m"), {ErrorDomain::Auth, "MissingCredentials", 40001, ""}},
      {error::plugin_spawn("m"), {ErrorDomain::Plugin, "Spawn", 50001, ""}},
      {error::plugin_not_found("m"), {ErrorDomain::Plugin, "NotFound", 50002, ""}},
      {error::plugin_exit_non_zero(2, "m"), {ErrorDomain::Plugin, "ExitNonZero", 50012, ""}},
      {error::plugin_exit_non_zero(-1, "m"), {ErrorDomain::Plugin, "ExitNonZero", 50009, ""}},
      {error::manifest_empty("m"), {ErrorDomain::Manifest, "Empty", 80001, ""}},
      {error::cancelled("m"), kCancelled},
      {error::report("m"), kOther},
  };
  for (const Case& c : cases) expect_report(c.report, c.expect, "m", c.report.kind);

  // An extreme exit code wraps instead of overflowing.
  EXPECT_EQ(error::plugin_exit_non_zero(INT32_MAX, "m").code, INT32_MIN + 50009);
}

// Covers the path for failures whose kind was recorded where they happened. The first row says "m
// timed out" yet must stay CannotConnect.
TEST(FromFailure, a_known_kind_decides_the_report_whatever_its_text_says) {
  using mivo::Failure;
  using mivo::FailureKind;
  struct Case {
    Failure failure;
    Expect expect;
  };
  // Each text would classify otherwise (or not at all): the kind wins.
  const Case cases[] = {
      {Failure(FailureKind::CannotConnect, "m timed out"), {ErrorDomain::Network, "CannotConnect", 10001, "rt"}},
      {Failure(FailureKind::TimedOut, "m"), kTimeout},
      {Failure::http(503, "m"), {ErrorDomain::Http, "Status", 20503, "", 503}},
      {Failure(FailureKind::LinkExpired, "m"), {ErrorDomain::Http, "LinkExpired", 20006, "u"}},
      {Failure(FailureKind::TooLarge, "m"), {ErrorDomain::Http, "TooLarge", 20007, ""}},
      {Failure(FailureKind::BadAnswer, "m"), {ErrorDomain::Http, "BadAnswer", 20008, ""}},
      {Failure(FailureKind::Protected, "m"), {ErrorDomain::Auth, "ContentProtected", 40002, "u"}},
      {Failure(FailureKind::MissingCredentials, "m"), {ErrorDomain::Auth, "MissingCredentials", 40001, ""}},
      {Failure(FailureKind::ToolMissing, "m"), {ErrorDomain::Plugin, "ToolMissing", 50003, "u"}},
      {Failure(FailureKind::NotAVideo, "m"), {ErrorDomain::Manifest, "NoMedia", 80002, ""}},
      {Failure(FailureKind::Cancelled, "m"), kCancelled},
      {Failure(FailureKind::Skipped, "m"), {ErrorDomain::Scheduler, "Skipped", 90002, ""}},
      {Failure("m"), kOther},
  };
  // The report's message is the failure's text unchanged; only the classification comes from the
  // kind.
  for (const Case& c : cases) expect_report(error::from_failure(c.failure), c.expect, c.failure.text, c.expect.kind);
  // Its words decide nothing: what it is was not known where it happened.
  for (const char* words : {"link expired", "content protected", "cancelled", "http status 404 Not Found",
                            "connect: timed out", "No space left on device"}) {
    // from_message would recognise these words, for example "cancelled" as code 90001. A failure
    // built from text alone must remain Other.
    expect_report(error::from_failure(Failure(words)), kOther, words, words);
  }

  // Disk failures have their own table because they are built with a path, which the report has to
  // carry along.
  const struct {
    FailureKind kind;
    Expect expect;
  } disk[] = {
      {FailureKind::DiskFull, {ErrorDomain::Filesystem, "NoSpace", 30004, ""}},
      {FailureKind::NoPermission, {ErrorDomain::Filesystem, "Permission", 30003, ""}},
      {FailureKind::ReadOnly, {ErrorDomain::Filesystem, "ReadOnly", 30006, ""}},
      {FailureKind::NotAFolder, {ErrorDomain::Filesystem, "NotAFolder", 30007, ""}},
      {FailureKind::NotFound, {ErrorDomain::Filesystem, "NotFound", 30005, ""}},
  };
  for (const auto& d : disk) {
    const ErrorReport r = error::from_failure(Failure::disk(d.kind, "m", "/home/u/Downloads"));
    expect_report(r, d.expect, "m", d.expect.kind);
    // Checked here since expect_report leaves the path out.
    EXPECT_EQ(r.path, "/home/u/Downloads");
  }
}

// Compares whole strings, so key order and the absence of unset keys are part of what is checked.
TEST(ErrorReportJson, writes_seven_keys_then_only_the_optional_fields_that_are_set) {
  // An empty message is still written, as "", because it belongs to the seven fixed keys.
  EXPECT_EQ(mivo::json::write(error::from_message("")),
            R"({"domain":"Unknown","kind":"Other","code":-1,"message":"","retryable":false,)"
            R"("requires_user_action":false,"transient":false})");

  // The message holds a real quote and a real line break; the raw string below expects both as
  // JSON escapes.
  auto timeout = error::with_op_url(error::from_message("read \"x\"\ntimed out"), "https://a.test/first");
  // A second URL replaces the first, so the JSON must show v.mp4 and not first.
  timeout = error::with_op_url(std::move(timeout), "https://a.test/v.mp4");
  EXPECT_EQ(mivo::json::write(timeout),
            R"({"domain":"Network","kind":"Timeout","code":10002,"message":"read \"x\"\ntimed out",)"
            R"("retryable":true,"requires_user_action":false,"transient":true,"op_url":"https://a.test/v.mp4"})");

  // Two optional fields together fix their order: http_status before source.
  auto status = error::http_status(403, "http status 403 Forbidden");
  status.source = "probe";
  EXPECT_EQ(mivo::json::write(status),
            R"({"domain":"Http","kind":"Status","code":20403,"message":"http status 403 Forbidden",)"
            R"("retryable":false,"requires_user_action":false,"transient":false,"http_status":403,)"
            R"("source":"probe"})");

  EXPECT_EQ(mivo::json::write(
                error::from_failure(mivo::Failure::disk(mivo::FailureKind::NotAFolder, "m", "/home/u/Downloads"))),
            R"({"domain":"Filesystem","kind":"NotAFolder","code":30007,"message":"m","retryable":false,)"
            R"("requires_user_action":false,"transient":false,"path":"/home/u/Downloads"})");
}

}  // namespace
