// PyError texts, the stub bridge, the runtime's paths and default_bridge.
#include "mivo/python_bridge.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "mivo/json_writer.hpp"
#include "mivo/platform.hpp"
#include "mivo/text.hpp"

namespace mivo {

namespace fs = std::filesystem;

PyError PyError::bridge(std::string text) { return PyError(Kind::Bridge, 0, std::move(text)); }
// The kind is Bridge, so the text reads "bridge error: cancelled"; FailureKind::Cancelled is what
// sets it apart from other bridge errors.
PyError PyError::cancelled() { return PyError(Kind::Bridge, 0, "cancelled", FailureKind::Cancelled); }
PyError PyError::setup(std::string text) { return PyError(Kind::Setup, 0, std::move(text)); }
PyError PyError::spawn(std::string text) { return PyError(Kind::Spawn, 0, std::move(text)); }
// SubprocessBridge passes -1 as the code for a program ended by a signal, which has no exit code.
PyError PyError::execution(std::int32_t code, std::string text) {
  return PyError(Kind::Execution, code, std::move(text));
}
// The seconds are kept as text in detail_, which display() puts into its sentence: 30 gives
// "timeout after 30 seconds".
PyError PyError::timeout(std::uint64_t seconds) {
  return PyError(Kind::Timeout, 0, std::to_string(seconds), FailureKind::TimedOut);
}
// os_error_text takes an errno value. In another category the same number means something else, so
// there the category's own message is used.
PyError PyError::io(std::error_code error) {
  const bool os = error.category() == std::system_category() || error.category() == std::generic_category();
  return PyError(Kind::Io, 0, os ? os_error_text(error.value()) : error.message());
}

// The switch has no default, so a compiler can warn when a new Kind lacks a text. The return after
// it serves values outside the enum.
std::string PyError::display() const {
  switch (kind_) {
    case Kind::Bridge:
      return fmt::format("bridge error: {}", detail_);
    case Kind::Setup:
      return fmt::format("setup error: {}", detail_);
    case Kind::Spawn:
      return fmt::format("spawn error: {}", detail_);
    case Kind::Execution:
      return fmt::format("execution error (code {}): {}", code_, detail_);
    case Kind::Timeout:
      return fmt::format("timeout after {} seconds", detail_);
    case Kind::Io:
      return fmt::format("io error: {}", detail_);
  }
  return detail_;
}

// The Kind and code survive only inside the text; the failure kind and HTTP status travel as
// fields, so callers needn't parse the message.
Failure PyError::failure() const {
  Failure out(failure_kind_, display());
  out.http_status = http_status_;
  return out;
}

// Callable on a temporary, as in PyError::execution(...).said(...). It changes the classification
// and leaves the kind, code and text alone.
PyError PyError::said(FailureKind kind, std::optional<std::uint16_t> http_status) && {
  failure_kind_ = kind;
  http_status_ = http_status;
  return std::move(*this);
}

PyResult<std::string> PythonBridge::execute_script(std::string_view /*script*/) const {
  return fail(PyError::bridge("execute_script not implemented"));
}

namespace {

// append_string adds the quotes and escapes, so a URL containing a quote still gives valid JSON.
std::string one_file_job(std::string_view url) {
  std::string out = "{\"files\":[{\"url\":";
  json::append_string(out, url);
  out += "}],\"version\":1}";
  return out;
}

}  // namespace

// Needs no Python: the URL itself is returned as the job's single file, and the headers are not
// used.
PyResult<std::string> StubBridge::resolve_job_with_headers(std::string_view url, const HttpHeaders& /*headers*/) const {
  return one_file_job(url);
}

PyResult<CommandOutput> StubBridge::execute_cmd(std::string_view /*program*/,
                                                const std::vector<std::string>& /*args*/) const {
  return fail(PyError::setup("Python environment not initialized"));
}

// Unlike resolve_job_with_headers, this fails, with the same text SubprocessBridge gives for a
// runtime that isn't laid out.
PyResult<std::string> StubBridge::resolve_cancellable(std::string_view /*url*/, const HttpHeaders& /*headers*/,
                                                      const std::atomic<bool>* /*cancel*/) const {
  return fail(PyError::setup("Python environment not initialized"));
}

// Only works out paths; nothing is created or checked. They must match what
// PythonSetup::initialize lays out.
PyResult<PythonEnv> PythonEnv::from_app_support(std::string_view app_id) {
  std::optional<fs::path> data = application_data_dir();
  if (!data) return fail(PyError::setup("Cannot find data directory"));
  const fs::path home = *data / std::string(app_id) / "python";
  PythonEnv env;
  env.python_bin = home / "bin" / "python3.11";
  env.site_packages = home / "lib" / "python3.11" / "site-packages";
  env.wrapper_path = env.site_packages / "yt_dlp_wrapper.cpython-311.pyc";
  env.python_home = home;
  return env;
}

// An error while looking counts as missing. The yt_dlp package and the standard library are not
// looked at, so true doesn't promise that a resolution will work.
bool PythonEnv::is_initialized() const {
  std::error_code ec;
  return fs::exists(python_bin, ec) && fs::exists(wrapper_path, ec) && fs::exists(site_packages, ec);
}

std::vector<std::pair<std::string, std::string>> PythonEnv::env_vars() const {
  std::vector<std::pair<std::string, std::string>> vars;
  vars.emplace_back("PYTHONHOME", utf8_lossy(python_home.string()));
  vars.emplace_back("PYTHONPATH", utf8_lossy(site_packages.string()));
  constexpr std::array<const char*, 2> kBundles = {"/etc/ssl/cert.pem", "/usr/local/etc/openssl/cert.pem"};
  std::error_code ec;
  // The first bundle that exists wins. With neither present, SSL_CERT_FILE is left out instead of
  // naming a missing file.
  const auto bundle = std::ranges::find_if(kBundles, [&](const char* path) { return fs::exists(path, ec); });
  if (bundle != kBundles.end()) vars.emplace_back("SSL_CERT_FILE", *bundle);
  if (auto home = home_dir()) vars.emplace_back("HOME", utf8_lossy(home->string()));
  return vars;
}

// The choice is made once per call: a StubBridge obtained before the runtime was laid out stays a
// stub, so ask again after PythonSetup::initialize.
std::unique_ptr<PythonBridge> default_bridge(std::string_view app_id, std::chrono::seconds timeout) {
  auto env = PythonEnv::from_app_support(app_id);
  if (env && env->is_initialized()) return std::make_unique<SubprocessBridge>(std::move(*env), timeout);
  return std::make_unique<StubBridge>();
}

}  // namespace mivo
