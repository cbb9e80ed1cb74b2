// Running a plugin's program: started directly (no shell) with an argument
// list, its standard output and standard error read through pipes to their
// end, standard input, working folder and environment inherited. A run can
// be cancelled: the program's process group gets SIGTERM, then SIGKILL
// after a grace period.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace mivo {

// How a program ended.
struct ProcessEnd {
  bool signaled = false;  // ended by a signal
  int code = 0;           // the exit code, or the signal's number
  bool cancelled = false; // stopped because the cancel flag was raised

  // Exited with code 0.
  bool success() const { return !signaled && code == 0; }
};

struct ProcessOptions {
  const std::atomic<bool>* cancel = nullptr;       // raised: stop the program
  std::chrono::milliseconds kill_grace{2000};       // SIGTERM to SIGKILL
};

// One line of a pipe: without its line feed and a carriage return before
// it, bytes that are not UTF-8 replaced by U+FFFD.
using LineSink = std::function<void(std::string line)>;

// Runs `program` with `args` and hands every line of standard output and
// standard error to its sink as it arrives (text after the last line feed
// counts as a last line). Returns after the program has ended and both
// pipes are drained. Error: the system's text when it cannot be started.
Result<ProcessEnd> run_program_streamed(const std::string& program, const std::vector<std::string>& args,
                                        const LineSink& on_stdout, const LineSink& on_stderr,
                                        const ProcessOptions& options = {});

struct CollectedOutput {
  ProcessEnd end;
  std::string out;  // raw bytes
  std::string err;  // raw bytes
};

// Runs `program` with `args` and collects both pipes in full while it runs.
Result<CollectedOutput> run_program_collected(const std::string& program, const std::vector<std::string>& args,
                                              const ProcessOptions& options = {});

}  // namespace mivo
