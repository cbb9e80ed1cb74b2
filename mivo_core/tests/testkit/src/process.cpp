/*
 * Process helpers for the tests, in two kinds. run_command waits for a program and returns its
 * output and exit code, while ChildProcess keeps a background program whose pid it owns. A
 * positive pid_ means a child that has not been reaped yet; start() sets it, and running() or
 * stop() resets it to -1 after collecting the exit status.
 */
#include "mivo_test/process.hpp"

#include "mivo/app_binary.hpp"
#include "mivo/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mivo_test {
namespace fs = std::filesystem;
namespace {

// The pointers borrow from argv, which must outlive the result. The closing null marks the end of
// the list for the spawn call.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// A signal that interrupts the wait leads to another try. Death by signal gives -1, as does a
// failed wait.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view program) { return mivo::find_on_path(program); }

bool link_managed_tools(const fs::path& app_data) {
  const fs::path bin = app_data / std::string(mivo::kAppBundleId) / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    auto found = find_on_path(tool);
    if (!found) return false;
    std::error_code ec;
    // The error is dropped, so a link left by an earlier call does not make this one fail.
    fs::create_symlink(*found, bin / tool, ec);
  }
  return true;
}

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  auto program = find_on_path(argv.front());
  if (!program) {
    result.err = "spawn failed";
    return result;
  }
  mivo::ProcessSpec spec;
  spec.program = *program;
  spec.args.assign(argv.begin() + 1, argv.end());
  auto ran = mivo::run_process(std::move(spec));
  if (!ran) {
    result.err = "spawn failed";
    return result;
  }
  result.out = std::move(ran->out);
  result.err = std::move(ran->err);
  result.exit_code = ran->exit.signaled ? -1 : ran->exit.code;
  return result;
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const fs::path& log_file) {
  ChildProcess child;
  if (argv.empty()) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // This must follow the open of descriptor 1: it points standard error at the same log file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = c_argv(argv);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) child.pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The source gives up its pid, or its destructor would stop the child that now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // waitpid has reaped the child, and the system may reuse its pid. Forgetting it keeps stop()
  // from signalling an unrelated process.
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The child gets two seconds to leave after SIGTERM, checked every 10 ms. After that SIGKILL
  // ends it and a blocking wait reaps it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  wait_exit(pid_);
  pid_ = -1;
}

}  // namespace mivo_test
