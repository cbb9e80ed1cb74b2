// URL rules that tell the browser extension which sites it serves and how:
// three built-in rules, the user's own rules in "rules.json" beside the
// settings file, and their merge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/json_record.hpp"
#include "mivo/result.hpp"

namespace mivo {

struct Rule {
  std::string id;
  std::string domain;  // a bare host name, or "*" for every site
  std::string name;
  std::string handler;                     // "ytdlp" or "m3u8"
  std::string detect;                      // "page" or "m3u8"
  std::optional<std::string> url_pattern;  // e.g. "*.m3u8"
  std::optional<std::string> naming_rule;  // stored and passed on only
  bool enabled = true;
  bool is_default = false;

  bool operator==(const Rule&) const = default;
};

constexpr auto json_shape(json::Type<Rule>) {
  using json::field;
  return json::record<Rule>(
      "Rule", field("id", &Rule::id), field("domain", &Rule::domain), field("name", &Rule::name),
      field("handler", &Rule::handler), field("detect", &Rule::detect),
      field("urlPattern", &Rule::url_pattern).skip_if_none(), field("namingRule", &Rule::naming_rule).skip_if_none(),
      field("enabled", &Rule::enabled).or_default(), field("isDefault", &Rule::is_default).or_default());
}

// The two domains of the video site the built-in rules cover.
inline constexpr std::string_view kVideoSiteDomain = "youtube.com";
inline constexpr std::string_view kVideoSiteShortDomain = "youtu.be";

// A new list of the three built-in rules, in their fixed order.
std::vector<Rule> default_rules();

// Reads one rule from a JSON text; the reader's message on rejection.
Result<Rule> rule_from_json(std::string_view text);

// Reads a JSON array of rules; any bad rule rejects the whole text.
Result<std::vector<Rule>> rules_from_json(std::string_view text);

// The pretty text of the rules file: "[" and "]" on their own lines, one
// key per line, "[]" for no rules, no newline at the end.
std::string rules_to_json(const std::vector<Rule>& rules);

// The user rules of folder/"rules.json" in file order; an empty list when
// the file is missing, unreadable, not UTF-8 or invalid anywhere.
std::vector<Rule> load_user_rules(const std::filesystem::path& folder);

// The user rules as load_user_rules reads them; a file that is there but
// cannot be read back is first kept as "rules.json.damaged"
// (keep_damaged_file), so the next save cannot replace it unseen, and
// `damaged` says where it is.
struct LoadedRules {
  std::vector<Rule> rules;
  std::optional<std::filesystem::path> damaged;
};
LoadedRules load_user_rules_keeping_damaged(const std::filesystem::path& folder);

// Replaces folder/"rules.json" with `rules`, unchanged, through
// "rules.json.tmp", owner-only (0600). Errors: "write rules.json.tmp: {os error}",
// "rename rules.json: {os error}"; the earlier file then stays as it was.
Status save_user_rules(const std::filesystem::path& folder, const std::vector<Rule>& rules);

// The built-in rules whose domain no user rule has (compared byte for
// byte, disabled user rules included), then every user rule in file order.
std::vector<Rule> merged_rules(const std::filesystem::path& folder);
// The same merge of a list of user rules already read.
std::vector<Rule> merged_rules(std::vector<Rule> user);

}  // namespace mivo
