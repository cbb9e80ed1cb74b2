// The bridge that runs the wrapper in the laid-out runtime.
#include "mivo/python_bridge.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "mivo/json_writer.hpp"
#include "mivo/process.hpp"
#include "mivo/text.hpp"
#include "mivo/ytdlp_failure.hpp"

namespace mivo {

std::string headers_json(const HttpHeaders& headers) {
  std::map<std::string, std::string> ordered;
  for (const auto& [name, value] : headers) ordered[name] = value;
  std::string out = "{";
  for (const auto& [name, value] : ordered) {
    if (out.size() > 1) out += ',';
    json::append_string(out, name);
    out += ':';
    json::append_string(out, value);
  }
  out += '}';
  return out;
}

SubprocessBridge::SubprocessBridge(PythonEnv env, std::chrono::seconds timeout)
    : env_(std::move(env)), timeout_(timeout) {}

PyResult<std::string> SubprocessBridge::resolve_job_with_headers(std::string_view url,
                                                                 const HttpHeaders& headers) const {
  return resolve_cancellable(url, headers, nullptr);
}

namespace {

constexpr std::uint64_t kMemoryLimitMiB = kChildMemoryLimit >> 20;

// A program that failed and said it could not get memory: the limit was hit.
bool failed_for_memory(const ProcessResult& ran) {
  constexpr std::array<std::string_view, 4> kSigns = {"MemoryError", "Cannot allocate memory", "std::bad_alloc",
                                                      "out of memory"};
  return !ran.exit.success() &&
         std::ranges::any_of(kSigns, [&](std::string_view sign) { return ran.err.find(sign) != std::string::npos; });
}

}  // namespace

PyResult<std::string> SubprocessBridge::resolve_cancellable(std::string_view url, const HttpHeaders& headers,
                                                            const std::atomic<bool>* cancel) const {
  if (!env_.is_initialized()) return fail(PyError::setup("Python environment not initialized"));
  ProcessSpec spec;
  spec.program = env_.python_bin;
  // The URL and its query (often a signature) go in on standard input:
  // the command line is in the process list for every local user to read.
  spec.args = {env_.wrapper_path.string()};
  spec.input = true;
  spec.env = env_.env_vars();
  if (!headers.empty()) spec.env.emplace_back("MIVO_HTTP_HEADERS", headers_json(headers));
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  spec.cancel = cancel;
  spec.own_process_group = true;
  spec.address_space_limit = kChildMemoryLimit;

  auto child = ChildProcess::start(std::move(spec));
  if (!child) return fail(PyError::spawn(child.error()));
  // A child that ends before reading it all fails below on its own terms.
  child->write_input(url);
  child->close_input();
  const ProcessResult ran = child->wait();
  const ProcessExit& exit = ran.exit;
  if (exit.cancelled) return fail(PyError::cancelled());
  if (exit.timed_out) return fail(PyError::timeout(static_cast<std::uint64_t>(timeout_.count())));

  const std::string out = utf8_lossy(ran.out);
  const std::string err = utf8_lossy(ran.err);
  if (exit.signaled || exit.code != 0) {
    const std::string code = exit.signaled ? "None" : fmt::format("Some({})", exit.code);
    std::fputs(fmt::format("[yt-dlp] Exit code: {}, stderr: {}, stdout: {}\n", code, err, out).c_str(), stderr);
    if (!exit.signaled && exit.code == kWrapperOutOfMemoryExit) {
      return fail(PyError::execution(
          exit.code, fmt::format("the page's description needs more memory than allowed ({} MiB)", kMemoryLimitMiB)));
    }
    // yt-dlp tells what went wrong only in words: they are read once, here.
    const ytdlp::SaidFailure said = ytdlp::failure_said(err);
    // The output section only when there is some: a failed run usually printed nothing.
    std::string text = fmt::format("stderr: {}", err);
    if (!out.empty()) text += fmt::format(", stdout: {}", out);
    return fail(PyError::execution(exit.signaled ? -1 : exit.code, std::move(text)).said(said.kind, said.http_status));
  }
  if (ran.out.empty()) return fail(PyError::execution(0, fmt::format("Empty output, stderr: {}", err)));
  return out;
}

namespace {

// Programs that may run through the bridge besides those of the runtime.
constexpr std::array<std::string_view, 12> kAllowedPrograms = {
    "/bin/sh",
    "/bin/zsh",
    "/bin/bash",
    "/bin/echo",
    "/usr/bin/env",
    "/usr/bin/ffmpeg",
    "/usr/bin/ffprobe",
    "/usr/bin/python3",
    "/usr/local/bin/ffmpeg",
    "/usr/local/bin/ffprobe",
    "/opt/homebrew/bin/ffmpeg",
    "/opt/homebrew/bin/ffprobe",
};

// Below `home`, compared component by component; a ".." anywhere could
// lead back out, so such a path is never inside.
bool lies_inside(const std::filesystem::path& program, const std::filesystem::path& home) {
  if (std::ranges::find(program, std::filesystem::path("..")) != program.end()) return false;
  const auto [p, h] = std::ranges::mismatch(program, home);
  return h == home.end() && p != program.end() && !p->empty();
}

bool is_allowed_program(std::string_view program, const std::filesystem::path& home) {
  if (!program.starts_with('/')) return false;
  if (std::ranges::find(kAllowedPrograms, program) != kAllowedPrograms.end()) return true;
  return !home.empty() && lies_inside(std::filesystem::path(program), home);
}

}  // namespace

PyResult<CommandOutput> SubprocessBridge::execute_cmd(std::string_view program,
                                                      const std::vector<std::string>& args) const {
  if (!is_allowed_program(program, env_.python_home)) {
    return fail(PyError::spawn(
        fmt::format("Command not allowed: {}. Only allowlisted absolute paths are permitted.", program)));
  }
  ProcessSpec spec;
  spec.program = std::string(program);
  spec.args = args;
  spec.env = {{"NSUnbufferedIO", "YES"}};
  // Like a resolution, a program that never ends gives up at the time-out.
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  spec.own_process_group = true;
  spec.address_space_limit = kChildMemoryLimit;

  auto ran = run_process(std::move(spec));
  if (!ran) return fail(PyError::spawn(ran.error()));
  if (ran->exit.timed_out) return fail(PyError::timeout(static_cast<std::uint64_t>(timeout_.count())));
  if (failed_for_memory(*ran)) {
    return fail(PyError::execution(ran->exit.signaled ? -1 : ran->exit.code,
                                   fmt::format("the command needs more memory than allowed ({} MiB), stderr: {}",
                                               kMemoryLimitMiB, utf8_lossy(ran->err))));
  }
  return CommandOutput{utf8_lossy(ran->out), utf8_lossy(ran->err), ran->exit.signaled ? -1 : ran->exit.code};
}

}  // namespace mivo
