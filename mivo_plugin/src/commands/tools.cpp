// The managed tools in the per-user support folder.
#include "bodies.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "answer_records.hpp"
#include "mivo/app_binary.hpp"
#include "mivo/platform.hpp"
#include "mivo/plugin_process.hpp"
#include "mivo/tool_install.hpp"
#include "mivo/text.hpp"

namespace mivo::plugin::bodies {
namespace {

// The first line of what `tool -version` prints; none when it cannot be
// started or prints nothing. Its exit status is not looked at.
std::optional<std::string> tool_version(const std::string& tool) {
  auto run = run_program_collected(tool, {"-version"});
  if (!run || run->out.empty()) return std::nullopt;
  std::string line = utf8_lossy(run->out.substr(0, run->out.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Besides what is installed: "system", whether the ffmpeg found is the
// system's own (from PATH) rather than the one in the support folder, and
// "installable", whether this build has archives to install one from.
Answer ffmpeg_status(Call&) {
  const bool installable = tool_sources().configured();
  auto found = find_app_binary(kAppBundleId, "ffmpeg");
  if (!found) return record(FfmpegStatus{.installable = installable});
  const std::optional<std::filesystem::path> data = application_data_dir();
  const bool managed = data && found->parent_path() == *data / std::string(kAppBundleId) / "bin";
  const std::string path = found->string();
  return record(FfmpegStatus{.installable = installable,
                             .installed = true,
                             .path = utf8_lossy(path),
                             .system = !managed,
                             .version = tool_version(path)});
}

Answer install_ffmpeg(Call&) {
  auto installed = download_and_install(kAppBundleId);
  if (!installed) return fail(std::move(installed).error());
  return record(FfmpegInstalled{.path = utf8_lossy(installed->string())});
}

}  // namespace mivo::plugin::bodies
