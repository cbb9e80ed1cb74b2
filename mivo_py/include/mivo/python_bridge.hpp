// The bridge to the managed Python runtime that resolves web pages with
// yt-dlp: its error type, the interface, the stand-in used while no
// runtime is laid out, and the choice between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mivo/result.hpp"

namespace mivo {

// The error of every bridge operation: one of six kinds with its text.
class PyError {
 public:
  enum class Kind { Bridge, Setup, Spawn, Execution, Timeout, Io };

  static PyError bridge(std::string text);
  static PyError setup(std::string text);
  static PyError spawn(std::string text);
  static PyError execution(std::int32_t code, std::string text);
  static PyError timeout(std::uint64_t seconds);
  static PyError io(std::error_code error);

  Kind kind() const { return kind_; }
  // The exit code of an execution error (0 otherwise).
  std::int32_t code() const { return code_; }
  // The text, the seconds or the system message of the error.
  const std::string& detail() const { return detail_; }

  // "bridge error: {}", "setup error: {}", "spawn error: {}",
  // "execution error (code {}): {}", "timeout after {} seconds" or
  // "io error: {}".
  std::string display() const;

  bool operator==(const PyError&) const = default;

 private:
  PyError(Kind kind, std::int32_t code, std::string detail) : kind_(kind), code_(code), detail_(std::move(detail)) {}
  Kind kind_;
  std::int32_t code_;
  std::string detail_;
};

template <class T>
using PyResult = Expected<T, PyError>;

// What a program run through the bridge printed and how it ended.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;  // -1 when ended by a signal
};

using PyHeaders = std::vector<std::pair<std::string, std::string>>;

// Resolves pages through the managed runtime. Implementations hold no
// mutable state and may be used from several threads at once.
class PythonBridge {
 public:
  virtual ~PythonBridge() = default;

  // The information record of the page as JSON text.
  virtual PyResult<std::string> resolve_job(std::string_view url) const = 0;
  // The same, with request headers for the resolver's own requests.
  virtual PyResult<std::string> resolve_job_with_headers(std::string_view url, const PyHeaders& headers) const = 0;
  // Runs an allow-listed program.
  virtual PyResult<CommandOutput> execute_cmd(std::string_view program,
                                              const std::vector<std::string>& args) const = 0;
  // Declared for scripts in the runtime; no implementation runs them.
  virtual PyResult<std::string> execute_script(std::string_view script) const = 0;
  // The same as resolve_job.
  virtual PyResult<std::string> resolve_yt(std::string_view url) const = 0;
};

// The stand-in while no runtime is there: every resolution answers the
// one-file job {"files":[{"url":URL}],"version":1} without running anything.
class StubBridge final : public PythonBridge {
 public:
  PyResult<std::string> resolve_job(std::string_view url) const override;
  PyResult<std::string> resolve_job_with_headers(std::string_view url, const PyHeaders& headers) const override;
  // Fails with setup "Python environment not initialized".
  PyResult<CommandOutput> execute_cmd(std::string_view program, const std::vector<std::string>& args) const override;
  // Fails with bridge "execute_script not implemented".
  PyResult<std::string> execute_script(std::string_view script) const override;
  PyResult<std::string> resolve_yt(std::string_view url) const override;
};

// The paths of the managed runtime in the support folder of one bundle
// identifier.
struct PythonEnv {
  std::filesystem::path python_bin;    // python/bin/python3.11
  std::filesystem::path wrapper_path;  // the wrapper in site-packages
  std::filesystem::path site_packages; // python/lib/python3.11/site-packages
  std::filesystem::path python_home;   // python

  // Fails with setup "Cannot find data directory" when there is no
  // application-data folder. Creates nothing.
  static PyResult<PythonEnv> from_app_support(std::string_view app_id);

  // The interpreter, the wrapper and site-packages all exist.
  bool is_initialized() const;
};

// The bridge for the runtime of `app_id`. Until the subprocess bridge is
// part of the build this is always the stub, also for a laid-out runtime.
std::unique_ptr<PythonBridge> default_bridge(std::string_view app_id);

}  // namespace mivo
