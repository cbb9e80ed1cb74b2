// Child processes for tests: run a tool to its end and collect its output
// (ffmpeg, ffprobe), or keep a server process running for the length of a
// test (nginx). Arguments are passed as a list, never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace mivo_test {

struct CommandResult {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string out;
  std::string err;

  bool ok() const { return exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no "/") with the other
// arguments and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

// The full path of a program on PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// The system's ffmpeg and ffprobe as the application's managed tools: linked
// into "bin" of its support folder under `app_data`. False when one of them
// is not on PATH.
bool link_managed_tools(const std::filesystem::path& app_data);

// A program running in the background with its standard output and error
// sent to `log_file`; stopped (SIGTERM, then SIGKILL after 2 s) and reaped
// when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  static ChildProcess start(const std::vector<std::string>& argv, const std::filesystem::path& log_file);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  // True while the process has not exited.
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace mivo_test
