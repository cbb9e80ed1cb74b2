// find_app_binary: the managed tools of the per-user support folder.
#include "mivo/app_binary.hpp"

#include <mutex>
#include <set>
#include <string>

#include "mivo/platform.hpp"
#include "mivo/process.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

struct ValidatedTools {
  std::mutex mutex;
  std::set<fs::path> paths;
};

// Lives as long as the process; never destroyed under a running look-up.
ValidatedTools& validated() {
  static ValidatedTools* tools = new ValidatedTools;
  return *tools;
}

enum class Probe { Passed, Failed, NotStarted };

// Runs `tool -version` with its output discarded.
Probe probe_version(const fs::path& tool) {
  auto ran =
      run_process({.program = tool, .args = {"-version"}, .out = ChildOutput::Discard, .err = ChildOutput::Discard});
  if (!ran) return Probe::NotStarted;
  return ran->exit.success() ? Probe::Passed : Probe::Failed;
}

// Answers `tool` when it is validated or validates now.
std::optional<fs::path> validated_tool(const fs::path& tool) {
  ValidatedTools& tools = validated();
  {
    std::lock_guard lock(tools.mutex);
    if (tools.paths.count(tool) != 0) return tool;
  }
  if (probe_version(tool) != Probe::Passed) return std::nullopt;  // a tool that cannot start is absent too
  std::lock_guard lock(tools.mutex);
  tools.paths.insert(tool);
  return tool;
}

void forget(const fs::path& tool) {
  ValidatedTools& tools = validated();
  std::lock_guard lock(tools.mutex);
  tools.paths.erase(tool);
}

}  // namespace

std::optional<fs::path> find_app_binary(const std::optional<std::string_view>& app_id, std::string_view name) {
  if (!app_id) return std::nullopt;
  std::optional<fs::path> data = application_data_dir();
  if (!data) return std::nullopt;
  const fs::path tool = *data / std::string(*app_id) / "bin" / std::string(name);

  std::error_code ec;
  if (fs::exists(tool, ec)) return validated_tool(tool);
  forget(tool);
  if (name != "ffmpeg" && name != "ffprobe") return std::nullopt;
  std::optional<fs::path> system = find_on_path(name);
  if (!system) return std::nullopt;
  if (!fs::exists(*system, ec)) {
    forget(*system);
    return std::nullopt;
  }
  return validated_tool(*system);
}

std::optional<fs::path> find_ffmpeg(const std::optional<std::string_view>& app_id) {
  return find_app_binary(app_id, "ffmpeg");
}

std::optional<fs::path> find_ffprobe(const std::optional<std::string_view>& app_id) {
  return find_app_binary(app_id, "ffprobe");
}

bool is_available(const std::optional<std::string_view>& app_id) { return find_ffmpeg(app_id) && find_ffprobe(app_id); }

}  // namespace mivo
