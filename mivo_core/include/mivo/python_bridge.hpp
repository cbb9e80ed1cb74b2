// The bridge to the managed Python runtime that resolves web pages with
// yt-dlp: its error type, the interface, the subprocess bridge that runs the
// wrapper in the laid-out runtime, the stand-in used while no runtime is
// laid out, and the choice between them.
//
// How a caller gets one, for each resolution:
//
//   std::unique_ptr<mivo::PythonBridge> bridge = mivo::default_bridge("app.corvalent.mivo");
//   auto json = bridge->resolve_cancellable(url, headers, &cancel_flag);
//   // json: yt-dlp's information record as JSON text, or a PyError;
//   // a raised flag ends the child's process group ("bridge error: cancelled"),
//   // and a child still running after the time-out (60 s) gives
//   // "timeout after 60 seconds".
//
// Or over a known runtime: `mivo::SubprocessBridge bridge(env);` with a
// PythonEnv from PythonEnv::from_app_support(app_id).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mivo/credential_headers.hpp"
#include "mivo/failure.hpp"
#include "mivo/result.hpp"

namespace mivo {

// The error of every bridge operation: one of six kinds with its text, and
// what kind of failure that is for the task it serves (a cancel, a time-out,
// or what yt-dlp said went wrong with the page).
class PyError {
 public:
  enum class Kind { Bridge, Setup, Spawn, Execution, Timeout, Io };

  static PyError bridge(std::string text);
  // Bridge "cancelled": the caller's cancel flag ended the resolution.
  static PyError cancelled();
  static PyError setup(std::string text);
  static PyError spawn(std::string text);
  static PyError execution(std::int32_t code, std::string text);
  static PyError timeout(std::uint64_t seconds);
  static PyError io(std::error_code error);
  PyError() : PyError(Kind::Bridge, 0, {}) {}

  Kind kind() const { return kind_; }
  // The exit code of an execution error (0 otherwise).
  std::int32_t code() const { return code_; }
  // The text, the seconds or the system message of the error.
  const std::string& detail() const { return detail_; }

  // "bridge error: {}", "setup error: {}", "spawn error: {}",
  // "execution error (code {}): {}", "timeout after {} seconds" or
  // "io error: {}".
  std::string display() const;

  // The error as a failure: display() with its kind. A time-out is
  // TimedOut, a cancelled resolution (bridge "cancelled") Cancelled, a
  // resolution yt-dlp ended with an error of the kind its words name
  // (ytdlp::failure_said); anything else Other.
  Failure failure() const;

  // This error, said by yt-dlp: of the kind `said` names.
  PyError said(FailureKind kind, std::optional<std::uint16_t> http_status) &&;

  bool operator==(const PyError&) const = default;

 private:
  PyError(Kind kind, std::int32_t code, std::string detail, FailureKind failure_kind = FailureKind::Other)
      : kind_(kind), code_(code), detail_(std::move(detail)), failure_kind_(failure_kind) {}
  Kind kind_;
  std::int32_t code_;
  std::string detail_;
  FailureKind failure_kind_;
  std::optional<std::uint16_t> http_status_;
};

template <class T>
using PyResult = Expected<T, PyError>;

// What a program run through the bridge printed and how it ended.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;  // -1 when ended by a signal
};

// Resolves pages through the managed runtime. Implementations hold no
// mutable state and may be used from several threads at once.
class PythonBridge {
 public:
  virtual ~PythonBridge() = default;

  // The information record of the page as JSON text.
  virtual PyResult<std::string> resolve_job(std::string_view url) const { return resolve_job_with_headers(url, {}); }
  // The same, with request headers for the resolver's own requests.
  virtual PyResult<std::string> resolve_job_with_headers(std::string_view url, const HttpHeaders& headers) const = 0;
  // Runs an allow-listed program and gives what it printed and its exit code.
  virtual PyResult<CommandOutput> execute_cmd(std::string_view program, const std::vector<std::string>& args) const = 0;
  // Declared for scripts in the runtime; no implementation runs them: fails
  // with bridge "execute_script not implemented".
  virtual PyResult<std::string> execute_script(std::string_view script) const;
  // The same as resolve_job.
  virtual PyResult<std::string> resolve_yt(std::string_view url) const { return resolve_job(url); }

  // resolve_job_with_headers that also ends when `cancel` (may be null) is
  // raised, with bridge "cancelled", and when the bridge's time-out passes,
  // with "timeout after {} seconds". The stand-in never waits.
  virtual PyResult<std::string> resolve_cancellable(std::string_view url, const HttpHeaders& headers,
                                                    const std::atomic<bool>* cancel) const {
    (void)cancel;
    return resolve_job_with_headers(url, headers);
  }
};

// The stand-in while no runtime is there: every resolution answers the
// one-file job {"files":[{"url":URL}],"version":1} without running anything.
class StubBridge final : public PythonBridge {
 public:
  PyResult<std::string> resolve_job_with_headers(std::string_view url, const HttpHeaders& headers) const override;
  // Fails with setup "Python environment not initialized".
  PyResult<CommandOutput> execute_cmd(std::string_view program, const std::vector<std::string>& args) const override;
  // A download needs a real description: fails with setup "Python
  // environment not initialized" instead of answering the one-file job.
  PyResult<std::string> resolve_cancellable(std::string_view url, const HttpHeaders& headers,
                                            const std::atomic<bool>* cancel) const override;
};

// The paths of the managed runtime in the support folder of one bundle
// identifier.
struct PythonEnv {
  std::filesystem::path python_bin;     // python/bin/python3.11
  std::filesystem::path wrapper_path;   // the wrapper in site-packages
  std::filesystem::path site_packages;  // python/lib/python3.11/site-packages
  std::filesystem::path python_home;    // python

  // Fails with setup "Cannot find data directory" when there is no
  // application-data folder. Creates nothing.
  static PyResult<PythonEnv> from_app_support(std::string_view app_id);

  // The interpreter, the wrapper and site-packages all exist.
  bool is_initialized() const;

  // The child's environment on top of the inherited one, in this order:
  // PYTHONHOME, PYTHONPATH (site-packages), SSL_CERT_FILE when
  // /etc/ssl/cert.pem or else /usr/local/etc/openssl/cert.pem exists, HOME
  // when known. Invalid UTF-8 in paths becomes U+FFFD.
  std::vector<std::pair<std::string, std::string>> env_vars() const;
};

// How long one run of the resolver may take unless a caller says otherwise.
inline constexpr std::chrono::seconds kBridgeTimeout{60};

// How much address space a resolver or command child may map: a page that
// inflates to more (a compressed bomb) fails instead of taking the machine.
inline constexpr std::uint64_t kChildMemoryLimit = std::uint64_t{2} << 30;

// The exit code by which the wrapper says that yt-dlp ran out of memory.
inline constexpr int kWrapperOutOfMemoryExit = 12;

// Runs the wrapper in the managed runtime: `python3.11 WRAPPER` with the URL
// on its standard input (never on its command line, which every local user
// can read), the environment of PythonEnv::env_vars and, when headers are
// given, MIVO_HTTP_HEADERS as one compact JSON object ordered by name (the
// last of equal names wins). The child leads its own process group, so a
// time-out or a cancel ends yt-dlp's helpers too, and runs under
// kChildMemoryLimit.
class SubprocessBridge final : public PythonBridge {
 public:
  explicit SubprocessBridge(PythonEnv env, std::chrono::seconds timeout = kBridgeTimeout);

  const PythonEnv& env() const { return env_; }
  std::chrono::seconds timeout() const { return timeout_; }

  // Setup "Python environment not initialized" without a runtime; spawn
  // with the system's text; a non-zero exit logs "[yt-dlp] Exit code: ..."
  // and gives execution (code, "stderr: {}, stdout: {}") of the kind its
  // standard error names (ytdlp::failure_said); empty output
  // gives execution (0, "Empty output, stderr: {}"); a wrapper that ran
  // out of memory gives execution (kWrapperOutOfMemoryExit, "the page's
  // description needs more memory than allowed ({} MiB)"). Otherwise the
  // standard output as it came (invalid UTF-8 replaced).
  PyResult<std::string> resolve_job_with_headers(std::string_view url, const HttpHeaders& headers) const override;
  PyResult<std::string> resolve_cancellable(std::string_view url, const HttpHeaders& headers,
                                            const std::atomic<bool>* cancel) const override;
  // Runs `program` with `args` (never through a shell), standard input from
  // /dev/null, NSUnbufferedIO=YES on top of the inherited environment, and
  // gives both outputs and the exit code (-1 after a signal); a non-zero
  // exit is no error. Only twelve absolute system paths (the shells, echo,
  // env, python3, ffmpeg and ffprobe) and programs inside the runtime's
  // home are allowed; anything else, and any path with "..", fails with
  // spawn "Command not allowed: {}. Only allowlisted absolute paths are
  // permitted.". Spawn with the system's text when it cannot start;
  // "timeout after {} seconds" when it runs past the bridge's time-out. The
  // program runs under kChildMemoryLimit; one that failed for want of memory
  // gives execution (its code, "the command needs more memory than allowed
  // ({} MiB), stderr: {}").
  PyResult<CommandOutput> execute_cmd(std::string_view program, const std::vector<std::string>& args) const override;

 private:
  PythonEnv env_;
  std::chrono::seconds timeout_;
};

// The compact JSON object of MIVO_HTTP_HEADERS: names in byte order, the
// last value of a repeated name.
std::string headers_json(const HttpHeaders& headers);

// The bridge for the runtime of `app_id`: a SubprocessBridge (time-out
// kBridgeTimeout unless `timeout` says otherwise) when its runtime is laid out
// (PythonEnv::is_initialized), otherwise the StubBridge. Decided once, when
// called. Never fails.
std::unique_ptr<PythonBridge> default_bridge(std::string_view app_id, std::chrono::seconds timeout = kBridgeTimeout);

}  // namespace mivo
