// Diagnostic packs: small, sanitised records of notable download failures
// (a site or network problem), kept in the task store so that the user can
// review and send or dismiss them. A pack keeps the shape of a request, not
// its secrets: URLs lose user, password, port, query and fragment, and every
// header value is replaced by its length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/error.hpp"
#include "mivo/json_record.hpp"
#include "mivo/task_store.hpp"

namespace mivo {

// JSON form: keys in field order, "http_status" null when absent,
// "headers_json" left out when absent.
constexpr auto json_shape(json::Type<DiagnosticPack>) {
  using json::field;
  using P = DiagnosticPack;
  return json::record<P>("DiagnosticPack", field("id", &P::id), field("created_at", &P::created_at),
                         field("platform", &P::platform), field("url", &P::url),
                         field("error_domain", &P::error_domain), field("error_kind", &P::error_kind),
                         field("error_code", &P::error_code), field("error_message", &P::error_message),
                         field("http_status", &P::http_status), field("engine", &P::engine),
                         field("os_type", &P::os_type), field("headers_json", &P::headers_json).skip_if_none());
}

// True for the failures worth a pack: Network and Manifest errors, and
// HTTP statuses 403, 429, 451 and 503.
bool qualifies_for_diagnostic(const ErrorReport& report);

// Queues one InsertDiagnosticPack for a qualifying report (anything else is
// ignored): a fresh id, the current time, the URL's host as platform, the
// sanitised URL, the report's fields with every URL in its message
// sanitised, `engine` ("direct" or "m3u8"), "linux" (the system it runs on) and the sanitised
// headers. Never fails towards the caller; a closed queue loses the pack.
void record_diagnostic_if_needed(const DbSender& db, const ErrorReport& report, std::string_view url,
                                 std::string_view engine, const std::optional<nlohmann::json>& headers);

// scheme "://" host path of an absolute URL ("unknown" for a missing host),
// dropping user, password, port, query and fragment. Text that is no URL
// keeps what precedes its first "?".
std::string sanitize_url(std::string_view url);

// The URL's host, or "unknown".
std::string extract_platform(std::string_view url);

// `text` with every "scheme://..." URL in it passed through sanitize_url;
// punctuation that ends a sentence after a URL stays in place.
std::string sanitize_urls_in_text(std::string_view text);

// The compact JSON object mapping each header name (sorted by bytes) to
// "[len:{}]" with the byte length of its string value, or of the compact
// JSON text of any other value. Empty text for anything but an object.
std::string sanitize_headers_json(const nlohmann::json& headers);

// Every stored pack, newest first, read on a connection of its own; empty
// when the database cannot be read. Rows that cannot be read are left out.
std::vector<DiagnosticPack> list_diagnostic_packs(const std::string& db_path);

// Queues the deletion of every pack created 259,200 s (three days) or more
// before now.
void cleanup_expired_diagnostic_packs(const DbSender& db);

}  // namespace mivo
