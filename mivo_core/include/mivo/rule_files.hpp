// Rule files: JSON files of a folder that map site hosts to plugins, and
// the look-up of the entry that serves a URL's host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/json_record.hpp"
#include "mivo/result.hpp"

namespace mivo {

struct RuleEntry {
  std::string host;
  std::string plugin_id;
  std::string rule_id;
  std::optional<std::string> require_extension;

  bool operator==(const RuleEntry&) const = default;
};

// The accepted entries of every file matching "{dir}/*.json" (the folder
// text is a pattern itself), files in byte order of their names, entries in
// file order. The first unreadable file or invalid JSON ends it with that
// message; an invalid pattern or a folder that cannot be listed likewise.
Result<std::vector<RuleEntry>> read_rule_files(std::string_view dir);

// The accepted entries of one rule file's JSON text (an array of entries,
// or an object whose "rules" is one); the JSON reader's message when the
// text is not JSON.
Result<std::vector<RuleEntry>> rule_entries_from_json(std::string_view text);

// The entry that serves a URL, as the interface receives it.
struct RuleHit {
  std::string plugin_id;
  std::optional<std::string> require_extension;
  std::string rule_id;
};

constexpr auto json_shape(json::Type<RuleHit>) {
  using json::field;
  return json::record<RuleHit>("RuleHit", field("plugin_id", &RuleHit::plugin_id),
                               field("require_extension", &RuleHit::require_extension),
                               field("rule_id", &RuleHit::rule_id));
}

// The compact RuleHit for `url` of the first entry matching its host, then
// each parent domain, exactly; "{}" without a hit or without a host.
std::string rule_hit_json(const std::vector<RuleEntry>& rules, std::string_view url);

}  // namespace mivo
