#include "mivo/rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mivo/files.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"

namespace mivo {

std::vector<Rule> default_rules() {
  auto site_rule = [](std::string id, std::string_view domain, std::string name) {
    return Rule{std::move(id), std::string(domain), std::move(name), "ytdlp", "page", std::nullopt, std::nullopt, true,
                true};
  };
  std::string short_id = fmt::format("default-{}", kVideoSiteShortDomain);
  std::ranges::replace(short_id, '.', '-');
  return {
      site_rule("default-youtube", kVideoSiteDomain, "YouTube"),
      site_rule(std::move(short_id), kVideoSiteShortDomain, "YouTube Short URL"),
      Rule{"default-m3u8", "*", "HLS Streams", "m3u8", "m3u8", "*.m3u8", std::nullopt, true, true},
  };
}

Result<Rule> rule_from_json(std::string_view text) { return json::read<Rule>(text); }

Result<std::vector<Rule>> rules_from_json(std::string_view text) { return json::read<std::vector<Rule>>(text); }

std::string rules_to_json(const std::vector<Rule>& rules) { return json::write_pretty(rules); }

std::vector<Rule> load_user_rules(const std::filesystem::path& folder) {
  const auto text = read_utf8_file(folder / "rules.json");
  if (!text) return {};
  auto rules = rules_from_json(*text);
  return rules ? std::move(*rules) : std::vector<Rule>{};
}

LoadedRules load_user_rules_keeping_damaged(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "rules.json";
  if (const auto text = read_utf8_file(file)) {
    if (auto rules = rules_from_json(*text)) return {std::move(*rules), std::nullopt};
  }
  // Missing, it stays missing: keeping it aside fails and nothing is reported.
  auto kept = keep_damaged_file(file);
  return {{}, kept ? std::optional(std::move(*kept)) : std::nullopt};
}

Status save_user_rules(const std::filesystem::path& folder, const std::vector<Rule>& rules) {
  return replace_file_atomically(folder, "rules.json", rules_to_json(rules), 0600);
}

std::vector<Rule> merged_rules(const std::filesystem::path& folder) { return merged_rules(load_user_rules(folder)); }

std::vector<Rule> merged_rules(std::vector<Rule> user) {
  std::vector<Rule> merged;
  for (auto& rule : default_rules()) {
    if (std::ranges::find(user, rule.domain, &Rule::domain) == user.end()) merged.push_back(std::move(rule));
  }
  merged.insert(merged.end(), std::make_move_iterator(user.begin()), std::make_move_iterator(user.end()));
  return merged;
}

}  // namespace mivo
