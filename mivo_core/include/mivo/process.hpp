// Child processes: a program started directly with posix_spawn, or fork and
// exec when the child needs a limit of its own (never through a shell) from an argument list, with optional additions
// to the inherited environment, its standard output and error collected to their end, and a time-out or a cancel flag
// that stops it. The engine's media tools (ffmpeg, ffprobe), the tool validation and the test fixtures all run their
// children through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "mivo/result.hpp"

namespace mivo {

// Where one output stream of the child goes.
enum class ChildOutput {
  Discard,  // /dev/null
  Capture,  // a pipe read by this process
  Inherit,  // this process's own stream
};

struct ProcessSpec {
  std::filesystem::path program{};  // started as given: no search path, no shell
  std::vector<std::string> args{};  // the arguments after argv[0] (which is `program`)
  // Set in the child's copy of this process's environment, replacing a
  // variable of the same name.
  std::vector<std::pair<std::string, std::string>> env{};
  ChildOutput out = ChildOutput::Capture;
  ChildOutput err = ChildOutput::Capture;
  // When set, each chunk of the captured stream goes here as it arrives
  // instead of being collected. Called on the waiting thread.
  std::function<void(std::string_view)> on_out{};
  std::function<void(std::string_view)> on_err{};
  // Standard input fed through ChildProcess::write_input; /dev/null otherwise.
  bool input = false;
  // Without `input`: this process's own standard input instead of /dev/null.
  bool inherit_input = false;
  // Counted from the start; when it passes, the child is stopped.
  std::optional<std::chrono::milliseconds> timeout{};
  const std::atomic<bool>* cancel = nullptr;  // raised: the child is stopped
  // Stopping sends SIGTERM and SIGKILL after this grace; 0 sends SIGKILL.
  std::chrono::milliseconds kill_grace{0};
  // The child leads a process group of its own, and stopping signals the
  // whole group (a program that starts programs of its own); what is left
  // of a stopped group once the child has ended gets SIGKILL.
  bool own_process_group = false;
  // The most address space the child may map (RLIMIT_AS, soft and hard),
  // set in the child before the program starts; an allocation past it
  // fails there. None: this process's own limit.
  std::optional<std::uint64_t> address_space_limit{};
};

// How a child ended.
struct ProcessExit {
  bool signaled = false;   // ended by a signal
  int code = -1;           // the exit code, or the signal's number
  bool timed_out = false;  // stopped because the time-out passed
  bool cancelled = false;  // stopped because the cancel flag was raised

  // Exited by itself with code 0.
  bool success() const { return !signaled && code == 0 && !timed_out && !cancelled; }
};

struct ProcessResult {
  ProcessExit exit;
  std::string out;  // the raw bytes of a collected standard output
  std::string err;  // the raw bytes of a collected standard error
};

// One running child. Moved, never copied; destroying it stops and reaps a
// child still running.
class ChildProcess {
 public:
  // Starts the program. Error: the system's text (for example "No such
  // file or directory (os error 2)") when it cannot be started, of the
  // kind its error names on the program's path (NotFound, NoPermission).
  static Result<ChildProcess> start(ProcessSpec spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const;

  // Writes all of `data` to the child's standard input (ProcessSpec::input).
  // False once the child has closed it, after close_input or
  // interrupt_input, or without input; never raises SIGPIPE.
  bool write_input(std::string_view data);
  // Writes `length` bytes of the open file `fd` from `offset` on to the
  // child's standard input without passing them through this process's
  // memory (sendfile); the same answers as write_input, never SIGPIPE.
  bool send_file_input(int fd, std::uint64_t offset, std::uint64_t length);
  // Ends the input: the child reads end of file.
  void close_input();
  // Thread-safe: makes a write_input blocked on a full pipe, and every later
  // one, return false.
  void interrupt_input();

  // Reads the captured streams to their end and reaps the child, stopping
  // it when the time-out passes or the cancel flag is raised.
  ProcessResult wait();
  // Stops the child at once (SIGTERM and the grace, or SIGKILL) and reaps it.
  ProcessResult stop();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the program and waits for its end: ChildProcess::start, then wait.
Result<ProcessResult> run_process(ProcessSpec spec);

// The first executable `program` in the folders of PATH; a name holding a
// "/" is checked as given. Nothing when none is found.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// Marks every descriptor from `first` up close-on-exec: none lives on in a
// program this process then execs, while a thread still using one keeps it
// until the exec (closing them at once would pull them from under it, and
// their numbers could be handed out again). Async-signal-safe.
void close_on_exec_from(int first);

}  // namespace mivo
