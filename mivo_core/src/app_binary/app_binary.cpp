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
  auto ran = run_process({.program = tool, .args = {"-version"}, .out = ChildOutput::Discard, .err = ChildOutput::Discard});
  if (!ran) return Probe::NotStarted;
  return ran->exit.success() ? Probe::Passed : Probe::Failed;
}

}  // namespace

std::optional<fs::path> find_app_binary(const std::optional<std::string_view>& app_id, std::string_view name) {
  if (!app_id) return std::nullopt;
  std::optional<fs::path> data = application_data_dir();
  if (!data) return std::nullopt;
  const fs::path tool = *data / std::string(*app_id) / "bin" / std::string(name);

  ValidatedTools& tools = validated();
  std::error_code ec;
  if (!fs::exists(tool, ec)) {
    std::lock_guard lock(tools.mutex);
    tools.paths.erase(tool);
    return std::nullopt;
  }
  {
    std::lock_guard lock(tools.mutex);
    if (tools.paths.count(tool) != 0) return tool;
  }
  switch (probe_version(tool)) {
    case Probe::Passed: {
      std::lock_guard lock(tools.mutex);
      tools.paths.insert(tool);
      return tool;
    }
    case Probe::Failed:
      return std::nullopt;
    case Probe::NotStarted:
      return tool;
  }
  return std::nullopt;
}

}  // namespace mivo
