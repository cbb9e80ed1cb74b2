/*
 * Reads a URL task's stored metadata to find its name and output folder, falling back to a default
 * folder.
 */
#include "mivo/file_tags.hpp"

namespace mivo {

UrlTaskMeta spec_url_meta(const TaskSpec& spec) {
  const auto* url = spec.as_url();
  // Tasks of another kind get empty metadata, so spec_mvd_target finds no name and returns none.
  if (url == nullptr) return {};
  return read_url_task_meta(url->meta_json);
}

std::string output_folder(const UrlTaskMeta& meta, std::string_view download_dir) {
  return meta.output_dir.value_or(std::string(download_dir));
}

std::optional<std::pair<std::string, std::string>> spec_mvd_target(const TaskSpec& spec,
                                                                   std::string_view default_folder) {
  UrlTaskMeta meta = spec_url_meta(spec);
  if (!meta.name) return std::nullopt;
  return std::pair<std::string, std::string>(std::move(*meta.name), output_folder(meta, default_folder));
}

}  // namespace mivo
