// The user's preferences (AppSettings) and their file "settings.json" in the
// folder that holds the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/json_record.hpp"
#include "mivo/result.hpp"

namespace mivo {

// A new "top": the default of `queueOrder`.
std::string default_queue_order();

// The 19 settings, in the order of their keys in the file. Every key is
// optional when read and takes the default given here.
struct AppSettings {
  std::string download_dir;                         // "downloadDir": empty means the data directory
  std::uint64_t concurrent_limit = 3;               // "concurrentLimit"
  std::uint64_t bandwidth_limit = 0;                // "bandwidthLimit": MB/s, 0 = none
  std::uint64_t progress_update_ms = 500;           // "progressUpdateMs"
  std::uint64_t default_segments = 8;               // "defaultSegments"
  bool auto_clear_completed = false;                // "autoClearCompleted"
  bool enable_notification = true;                  // "enableNotification"
  bool auto_update_check = true;                    // "autoUpdateCheck"
  bool resume_on_launch = true;                     // "resumeOnLaunch"
  bool auto_download_queued = true;                 // "autoDownloadQueued"
  std::uint32_t download_fail_retries = 3;          // "downloadFailRetries"
  std::string queue_order = default_queue_order();  // "queueOrder"
  bool auto_accept_plugin_request = false;          // "autoAcceptPluginRequest"
  std::uint32_t auto_remove_completed_days = 3;     // "autoRemoveCompletedDays": 0 = never
  std::vector<std::string> trusted_sites;           // "trustedSites"
  std::string locale;                               // "locale": empty means the system's
  std::uint8_t default_tag_color = 0;               // "defaultTagColor": 0 none, 1..7 a colour
  bool m3u8_ad_auto_cut = false;                    // "m3u8AdAutoCut"
  std::vector<std::string> default_subtitle_langs;  // "defaultSubtitleLangs"

  bool operator==(const AppSettings&) const = default;
};

constexpr auto json_shape(json::Type<AppSettings>) {
  using json::field;
  return json::record<AppSettings>("AppSettings", field("downloadDir", &AppSettings::download_dir),
                                   field("concurrentLimit", &AppSettings::concurrent_limit),
                                   field("bandwidthLimit", &AppSettings::bandwidth_limit),
                                   field("progressUpdateMs", &AppSettings::progress_update_ms),
                                   field("defaultSegments", &AppSettings::default_segments),
                                   field("autoClearCompleted", &AppSettings::auto_clear_completed),
                                   field("enableNotification", &AppSettings::enable_notification),
                                   field("autoUpdateCheck", &AppSettings::auto_update_check),
                                   field("resumeOnLaunch", &AppSettings::resume_on_launch),
                                   field("autoDownloadQueued", &AppSettings::auto_download_queued),
                                   field("downloadFailRetries", &AppSettings::download_fail_retries),
                                   field("queueOrder", &AppSettings::queue_order),
                                   field("autoAcceptPluginRequest", &AppSettings::auto_accept_plugin_request),
                                   field("autoRemoveCompletedDays", &AppSettings::auto_remove_completed_days),
                                   field("trustedSites", &AppSettings::trusted_sites),
                                   field("locale", &AppSettings::locale),
                                   field("defaultTagColor", &AppSettings::default_tag_color),
                                   field("m3u8AdAutoCut", &AppSettings::m3u8_ad_auto_cut),
                                   field("defaultSubtitleLangs", &AppSettings::default_subtitle_langs))
      .or_default();
}

// Reads a settings text strictly: one JSON object; unknown keys skipped,
// absent keys defaulted; any bad value, null or repeated key rejects the
// whole text with the reader's message (line and column included).
Result<AppSettings> settings_from_json(std::string_view text);

// The pretty text of the settings file: keys in record order, two-space
// indent, no newline at the end.
std::string settings_to_json(const AppSettings& settings);

// The settings of folder/"settings.json"; the defaults when the file is
// missing, unreadable, not UTF-8 or rejected. Never fails.
AppSettings load_settings(const std::filesystem::path& folder);

// The settings of folder/"settings.json" as load_settings reads them; a
// file that is there but cannot be read back is first kept as
// "settings.json.damaged" (keep_damaged_file), so the next save cannot
// write the defaults over it, and `damaged` says where it is.
struct LoadedSettings {
  AppSettings settings;
  std::optional<std::filesystem::path> damaged;
};
LoadedSettings load_settings_keeping_damaged(const std::filesystem::path& folder);

// Replaces folder/"settings.json" through "settings.json.tmp" (flushed to
// disk, then renamed), owner-only (0600), so the file is never half-written
// nor readable by other users. Errors:
// "write settings.json.tmp: {os error}", "rename settings.json: {os error}";
// the earlier file then stays as it was. Creates no folder.
Status save_settings(const std::filesystem::path& folder, const AppSettings& settings);

}  // namespace mivo
