#include "mivo/app_binary.hpp"

#include <mutex>
#include <set>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

#include "mivo/files.hpp"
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

// Runs `tool -version` with its output discarded: whether it started and passed.
bool passes_version_probe(const fs::path& tool) {
  auto ran =
      run_process({.program = tool, .args = {"-version"}, .out = ChildOutput::Discard, .err = ChildOutput::Discard});
  return ran && ran->exit.success();
}

// The path and the identity of the file there (device, inode, size,
// modification and change times): another file put at the path since, by
// an install or an upgrade, differs in one of them. None when unreadable.
std::optional<std::string> file_identity(const fs::path& tool) {
  struct stat st {};
  if (::stat(tool.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}\n{} {} {} {}.{:09} {}.{:09}\n", tool.string(), st.st_dev, st.st_ino, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Answers `tool` when it is validated or validates now.
std::optional<fs::path> validated_tool(const fs::path& tool, const fs::path& checks) {
  ValidatedTools& tools = validated();
  {
    std::lock_guard lock(tools.mutex);
    if (tools.paths.count(tool) != 0) return tool;
  }
  // Running ffmpeg costs about 0.1 s of processor time, which every new
  // process would pay again: a passed check is kept in `checks`/name as the
  // identity of the file that passed.
  const std::optional<std::string> identity = file_identity(tool);
  if (!identity || read_file(checks / tool.filename()) != identity) {
    if (!passes_version_probe(tool)) return std::nullopt;  // a tool that cannot start is absent too
    // Kept only for the file that ran: not when another took its place meanwhile. Not
    // kept at all (no folder, a full disk): the next process checks again.
    if (identity && file_identity(tool) == identity && create_private_folders(checks)) {
      (void)replace_file_atomically(checks, tool.filename().string(), *identity);
    }
  }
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
  const fs::path app_dir = *data / std::string(*app_id);
  const fs::path tool = app_dir / "bin" / std::string(name);
  const fs::path checks = app_dir / "checked-tools";

  std::error_code ec;
  if (fs::exists(tool, ec)) return validated_tool(tool, checks);
  forget(tool);
  if (name != "ffmpeg" && name != "ffprobe") return std::nullopt;
  std::optional<fs::path> system = find_on_path(name);
  if (!system) return std::nullopt;
  if (!fs::exists(*system, ec)) {
    forget(*system);
    return std::nullopt;
  }
  return validated_tool(*system, checks);
}

std::optional<fs::path> find_ffmpeg(const std::optional<std::string_view>& app_id) {
  return find_app_binary(app_id, "ffmpeg");
}

std::optional<fs::path> find_ffprobe(const std::optional<std::string_view>& app_id) {
  return find_app_binary(app_id, "ffprobe");
}

bool is_available(const std::optional<std::string_view>& app_id) { return find_ffmpeg(app_id) && find_ffprobe(app_id); }

}  // namespace mivo
