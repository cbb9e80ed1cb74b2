// find_app_binary: the managed tools of the per-user support folder.
#include "mivo/app_binary.hpp"

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mivo/platform.hpp"

extern char** environ;

namespace mivo {

namespace fs = std::filesystem;

namespace {

struct ValidatedTools {
  // Guards paths, which holds the tools whose version probe passed during this process.
  std::mutex mutex;
  std::set<fs::path> paths;
};

// Lives as long as the process; never destroyed under a running look-up.
ValidatedTools& validated() {
  static ValidatedTools* tools = new ValidatedTools;
  return *tools;
}

// NotStarted is kept apart from Failed because find_app_binary still returns the path for it.
enum class Probe { Passed, Failed, NotStarted };

// Runs `tool -version` with its output discarded.
Probe probe_version(const fs::path& tool) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string program = tool.string();
  std::string flag = "-version";
  char* argv[] = {const_cast<char*>(program.c_str()), flag.data(), nullptr};
  pid_t pid = -1;
  // Reports failure through its return value, not errno. The program is taken as a path, with no
  // search through PATH.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Probe::NotStarted;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR only means waiting again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Probe::Failed;
  }
  // A tool ended by a signal has no exit status and counts as Failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Probe::Passed : Probe::Failed;
}

}  // namespace

std::optional<fs::path> find_app_binary(const std::optional<std::string_view>& app_id, std::string_view name) {
  if (!app_id) return std::nullopt;
  std::optional<fs::path> data = application_data_dir();
  if (!data) return std::nullopt;
  const fs::path tool = *data / std::string(*app_id) / "bin" / std::string(name);

  ValidatedTools& tools = validated();
  std::error_code ec;
  // Checked ahead of the cache so that a removed tool is forgotten and probed afresh if it comes
  // back. An error from the check counts as missing too.
  if (!fs::exists(tool, ec)) {
    std::lock_guard lock(tools.mutex);
    tools.paths.erase(tool);
    return std::nullopt;
  }
  {
    // The lock ends with this block, before the probe, so a slow tool does not hold up other
    // look-ups. Two threads may then probe the same tool, and the second insert changes nothing.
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
      // Returned without being recorded, so the next look-up tries the probe again.
      return tool;
  }
  return std::nullopt;
}

}  // namespace mivo
