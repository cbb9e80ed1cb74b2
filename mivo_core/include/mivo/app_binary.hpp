// Look-up of the managed tools (ffmpeg, ffprobe) in the per-user support
// folder, with a process-wide set of tools already validated.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mivo {

// The tool `name` in "bin" of the support folder named by `app_id` under
// the application-data folder. Nothing without an identifier, without an
// application-data folder or when the file is missing (which also forgets
// an earlier validation). A path validated before is answered at once;
// otherwise the tool is run once with "-version": exit status 0 validates
// and answers it, another status answers nothing, and a tool that cannot
// be started is answered without being validated.
std::optional<std::filesystem::path> find_app_binary(const std::optional<std::string_view>& app_id,
                                                     std::string_view name);

}  // namespace mivo
