/*
 * Turns selected failures into rows of diagnostic_packs and reads them back. Inserts and deletions
 * leave here as messages through a DbSender, with the result of the send dropped, while listing
 * opens the database itself and queries it directly. URL, message and headers go through the
 * sanitizers before they enter the message. On the way back, a row that cannot be read is left out
 * and the others are still listed.
 */
#include "mivo/diagnostic.hpp"

#include <limits>

#include "mivo/sqlite.hpp"
#include "mivo/time.hpp"
#include "mivo/uuid.hpp"

namespace mivo {

namespace {

constexpr std::int64_t kPackLifetimeSeconds = 259'200;  // three days

// read_pack takes the columns by position, so this order and its indexes 0 to 11 must change
// together.
constexpr const char* kListPacks =
    "SELECT id, created_at, platform, url, error_domain, error_kind, error_code, error_message, http_status, "
    "engine, os_type, headers_json FROM diagnostic_packs ORDER BY created_at DESC";

// A failed column read passes through with its own error, and 2147483648 fails here instead of
// wrapping to a negative number.
Result<std::int32_t> narrow(Result<std::int64_t> value) {
  if (!value) return fail(std::move(value).error());
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return fail("integer out of 32-bit range");
  }
  return static_cast<std::int32_t>(*value);
}

// One row, or nothing when a column does not hold the expected type.
std::optional<DiagnosticPack> read_pack(const sqlite::Statement& s) {
  DiagnosticPack pack;
  bool readable = true;
  // A bad column only clears the flag; the reads go on and the row is judged once, at the end.
  auto take = [&](auto column, auto& into) {
    if (column)
      into = std::move(*column);
    else
      readable = false;
  };
  std::optional<std::int64_t> http;
  take(s.text(0), pack.id);
  take(s.integer(1), pack.created_at);
  take(s.text(2), pack.platform);
  take(s.text(3), pack.url);
  take(s.text(4), pack.error_domain);
  take(s.text(5), pack.error_kind);
  take(narrow(s.integer(6)), pack.error_code);
  take(s.text(7), pack.error_message);
  take(s.optional_integer(8), http);
  take(s.text(9), pack.engine);
  take(s.text(10), pack.os_type);
  take(s.optional_text(11), pack.headers_json);
  // An empty status leaves the row readable, while one beyond 32 bits drops it.
  if (http) take(narrow(*http), pack.http_status);
  if (!readable) return std::nullopt;
  return pack;
}

}  // namespace

bool qualifies_for_diagnostic(const ErrorReport& report) {
  switch (report.domain) {
    case ErrorDomain::Network:
    case ErrorDomain::Manifest:
      return true;
    case ErrorDomain::Http: {
      const auto status = report.http_status;
      // The first test keeps an absent status from being dereferenced; a 404 gives false.
      return status && (*status == 403 || *status == 429 || *status == 451 || *status == 503);
    }
    default:
      return false;
  }
}

void record_diagnostic_if_needed(const DbSender& db, const ErrorReport& report, std::string_view url,
                                 std::string_view engine, const std::optional<nlohmann::json>& headers) {
  if (!qualifies_for_diagnostic(report)) return;
  DbMsg::InsertDiagnosticPack pack;
  pack.id = uuid_v4();
  pack.created_at = unix_now();
  pack.platform = extract_platform(url);
  pack.url = sanitize_url(url);
  pack.error_domain = std::string(domain_name(report.domain));
  pack.error_kind = report.kind;
  pack.error_code = report.code;
  // Messages quote the URLs they failed on; those lose their tokens too.
  pack.error_message = sanitize_urls_in_text(report.message);
  if (report.http_status) pack.http_status = static_cast<std::int32_t>(*report.http_status);
  pack.engine = std::string(engine);
  // The operating system the pack was made on.
  pack.os_type = "linux";
  if (headers) pack.headers_json = sanitize_headers_json(*headers);
  (void)db.send(std::move(pack));
}

std::vector<DiagnosticPack> list_diagnostic_packs(const std::string& db_path) {
  std::vector<DiagnosticPack> packs;
  auto db = sqlite::Database::open(db_path);
  // To the caller, a database that does not open looks the same as an empty table.
  if (!db) return packs;
  auto s = db->prepare(kListPacks);
  if (!s) return packs;
  for (;;) {
    auto row = s->step();
    // A failed step ends the loop just as the last row does, so the packs read so far are
    // returned.
    if (!row || !*row) break;
    if (auto pack = read_pack(*s)) packs.push_back(std::move(*pack));
  }
  return packs;
}

// With unix_now() at 1,000,000 the cutoff sent is 740,800.
void cleanup_expired_diagnostic_packs(const DbSender& db) {
  (void)db.send(DbMsg::DeleteDiagnosticPacksBefore{unix_now() - kPackLifetimeSeconds});
}

}  // namespace mivo
