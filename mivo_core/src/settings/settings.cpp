/*
 * Reads and writes the application settings as JSON text in "settings.json" of a given folder.
 * Neither loader passes on a read or parse failure: both then answer with a default AppSettings,
 * so a caller can go on without a file.
 */
#include "mivo/settings.hpp"

#include "mivo/files.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"

namespace mivo {

std::string default_queue_order() { return "top"; }

Result<AppSettings> settings_from_json(std::string_view text) { return json::read<AppSettings>(text); }

std::string settings_to_json(const AppSettings& settings) { return json::write_pretty(settings); }

AppSettings load_settings(const std::filesystem::path& folder) {
  const auto text = read_utf8_file(folder / "settings.json");
  if (!text) return AppSettings{};
  auto settings = settings_from_json(*text);
  return settings ? std::move(*settings) : AppSettings{};
}

// The second member is set only when the file was kept aside, which tells defaults after damage
// from defaults for a missing file; a good file returns before that step.
LoadedSettings load_settings_keeping_damaged(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "settings.json";
  if (const auto text = read_utf8_file(file)) {
    if (auto settings = settings_from_json(*text)) return {std::move(*settings), std::nullopt};
  }
  // Missing, it stays missing: keeping it aside fails and nothing is reported.
  auto kept = keep_damaged_file(file);
  return {AppSettings{}, kept ? std::optional(std::move(*kept)) : std::nullopt};
}

Status save_settings(const std::filesystem::path& folder, const AppSettings& settings) {
  // Trusted sites and folders are the user's own business.
  return replace_file_atomically(folder, "settings.json", settings_to_json(settings), 0600);
}

}  // namespace mivo
