// Look-up of the managed tools (ffmpeg, ffprobe) in the per-user support
// folder, with a process-wide set of tools already validated. On Linux,
// where users install ffmpeg with their package manager, a tool missing
// from the support folder is looked for on PATH and validated the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "mivo/platform.hpp"

namespace mivo {

// The tool `name` in "bin" of the support folder named by `app_id` under
// the application-data folder; when no file is there and the name is
// "ffmpeg" or "ffprobe", the first such program on PATH. Nothing without an
// identifier or an application-data folder, or when neither place has it (a
// missing file also forgets an earlier validation). A path validated before
// is answered at once; otherwise the tool is run once with "-version": exit
// status 0 validates and answers it; another status, or a tool that cannot
// be started at all, answers nothing (and is tried again next time).
std::optional<std::filesystem::path> find_app_binary(const std::optional<std::string_view>& app_id,
                                                     std::string_view name);

// find_app_binary for "ffmpeg" and "ffprobe".
std::optional<std::filesystem::path> find_ffmpeg(const std::optional<std::string_view>& app_id);
std::optional<std::filesystem::path> find_ffprobe(const std::optional<std::string_view>& app_id);

// ffmpeg and then ffprobe are found (ffprobe is not looked up without ffmpeg).
bool is_available(const std::optional<std::string_view>& app_id);

}  // namespace mivo
