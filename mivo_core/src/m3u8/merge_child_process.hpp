// Runs one media tool (ffmpeg, ffprobe) as a child process with an explicit
// argument list, never through a shell, and collects what it printed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mivo::m3u8 {

struct ToolOutput {
  int exit_code = -1;  // -1 when the tool died of a signal
  std::string out;     // empty unless captured
  std::string err;     // empty unless captured

  bool succeeded() const { return exit_code == 0; }
};

struct ToolStreams {
  bool capture_out = false;  // otherwise sent to /dev/null
  bool capture_err = false;  // otherwise sent to /dev/null
};

// Runs `program` with `args` (standard input from /dev/null) and waits for
// it. Nothing, with `spawn_error` set to the system's text, when it cannot
// be started.
std::optional<ToolOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   ToolStreams streams, std::string* spawn_error = nullptr);

}  // namespace mivo::m3u8
