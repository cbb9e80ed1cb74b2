#include "mivo/file_tags.hpp"

#include <nlohmann/json.hpp>

namespace mivo {

std::optional<std::string> spec_meta_str(const TaskSpec& spec, std::string_view key) {
  const auto* url = spec.as_url();
  if (url == nullptr || !url->meta_json) return std::nullopt;
  const auto meta = nlohmann::json::parse(*url->meta_json, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return std::nullopt;
  const auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::pair<std::string, std::string>> spec_mvd_target(const TaskSpec& spec,
                                                                   std::string_view default_folder) {
  auto name = spec_meta_str(spec, "name");
  if (!name) return std::nullopt;
  auto folder = spec_meta_str(spec, "output_dir");
  return std::pair<std::string, std::string>(std::move(*name),
                                             folder ? std::move(*folder) : std::string(default_folder));
}

}  // namespace mivo
