// Running a plugin's program through the shared child-process utility:
// started directly (no shell) with an argument list, in a process group of
// its own, its standard output and standard error read through pipes to
// their end, standard input, working folder and environment inherited. A
// run can be cancelled: the program's group gets SIGTERM, then SIGKILL
// after a grace period.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mivo/process.hpp"
#include "mivo/result.hpp"

namespace mivo {

struct ProcessOptions {
  const std::atomic<bool>* cancel = nullptr;   // raised: stop the program
  std::chrono::milliseconds kill_grace{2000};  // SIGTERM to SIGKILL
};

// One line of a pipe: without its line feed and a carriage return before
// it, bytes that are not UTF-8 replaced by U+FFFD.
using LineSink = std::function<void(std::string line)>;

// Runs `program` with `args` and hands every line of standard output and
// standard error to its sink as it arrives (text after the last line feed
// counts as a last line). Returns after the program has ended and both
// pipes are drained. Error: the system's text when it cannot be started.
Result<ProcessExit> run_program_streamed(const std::string& program, const std::vector<std::string>& args,
                                         const LineSink& on_stdout, const LineSink& on_stderr,
                                         const ProcessOptions& options = {});

// Runs `program` with `args` and collects both pipes (raw bytes) in full
// while it runs.
Result<ProcessResult> run_program_collected(const std::string& program, const std::vector<std::string>& args,
                                            const ProcessOptions& options = {});

}  // namespace mivo
