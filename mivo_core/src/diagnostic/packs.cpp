#include "mivo/diagnostic.hpp"

#include <limits>

#include "mivo/sqlite.hpp"
#include "mivo/time.hpp"
#include "mivo/uuid.hpp"

namespace mivo {

namespace {

constexpr std::int64_t kPackLifetimeSeconds = 259'200;  // three days

constexpr const char* kListPacks =
    "SELECT id, created_at, platform, url, error_domain, error_kind, error_code, error_message, http_status, "
    "engine, os_type, headers_json FROM diagnostic_packs ORDER BY created_at DESC";

Result<std::int32_t> narrow(Result<std::int64_t> value) {
  if (!value) return fail(std::move(value).error());
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return fail("integer out of 32-bit range");
  }
  return static_cast<std::int32_t>(*value);
}

// One row, or nothing when a column does not hold the expected type.
std::optional<DiagnosticPack> read_pack(const sqlite::Statement& s) {
  auto id = s.text(0);
  auto created_at = s.integer(1);
  auto platform = s.text(2);
  auto url = s.text(3);
  auto domain = s.text(4);
  auto kind = s.text(5);
  auto code = narrow(s.integer(6));
  auto message = s.text(7);
  auto http = s.optional_integer(8);
  auto engine = s.text(9);
  auto os_type = s.text(10);
  auto headers = s.optional_text(11);
  if (!id || !created_at || !platform || !url || !domain || !kind || !code || !message || !http || !engine ||
      !os_type || !headers) {
    return std::nullopt;
  }
  std::optional<std::int32_t> http_status;
  if (*http) {
    auto narrowed = narrow(**http);
    if (!narrowed) return std::nullopt;
    http_status = *narrowed;
  }
  return DiagnosticPack{std::move(*id),
                        *created_at,
                        std::move(*platform),
                        std::move(*url),
                        std::move(*domain),
                        std::move(*kind),
                        *code,
                        std::move(*message),
                        http_status,
                        std::move(*engine),
                        std::move(*os_type),
                        std::move(*headers)};
}

}  // namespace

bool qualifies_for_diagnostic(const ErrorReport& report) {
  switch (report.domain) {
    case ErrorDomain::Network:
    case ErrorDomain::Manifest:
      return true;
    case ErrorDomain::Http: {
      const auto status = report.http_status;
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
  if (!db) return packs;
  auto s = db->prepare(kListPacks);
  if (!s) return packs;
  for (;;) {
    auto row = s->step();
    if (!row || !*row) break;
    if (auto pack = read_pack(*s)) packs.push_back(std::move(*pack));
  }
  return packs;
}

void cleanup_expired_diagnostic_packs(const DbSender& db) {
  (void)db.send(DbMsg::DeleteDiagnosticPacksBefore{unix_now() - kPackLifetimeSeconds});
}

}  // namespace mivo
