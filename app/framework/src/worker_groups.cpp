/*
 * Scans /proc for the direct children of a process that lead their own process group, and signals
 * those groups when the application ends.
 */
#include "worker_groups.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mivo_shell {

std::vector<pid_t> worker_groups_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  // With the error code, an unreadable /proc gives an empty result instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (command) state ppid pgrp ...": the command may hold blanks and
    // parentheses, so the fields are read after its last ")".
    const std::size_t close = stat.rfind(')');
    // A process that ended since the listing reads as empty text and is skipped here.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    // For parent 50, "120 (a) b) S 50 120" matches; with pgrp 50 it would not.
    if (ppid == parent && pgrp == pid && state != 'Z') found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

void end_worker_groups() {
  // A negative pid makes kill() address the whole group.
  for (pid_t group : worker_groups_of(getpid())) ::kill(-group, SIGTERM);
}

}  // namespace mivo_shell
