// The managed tools in the per-user support folder.
#include <optional>
#include <string>

#include "bodies.hpp"
#include "mivo/app_binary.hpp"
#include "mivo/plugin_process.hpp"
#include "mivo/tool_install.hpp"
#include "mivo/text.hpp"

namespace mivo::plugin::bodies {
namespace {

constexpr std::string_view kAppId = "app.corvalent.mivo";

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

Answer ffmpeg_status(Call&) {
  auto found = find_app_binary(kAppId, "ffmpeg");
  if (!found) return nlohmann::json{{"installed", false}, {"path", nullptr}, {"version", nullptr}};
  const std::string path = found->string();
  auto version = tool_version(path);
  return nlohmann::json{{"installed", true},
                        {"path", utf8_lossy(path)},
                        {"version", version ? nlohmann::json(*version) : nlohmann::json(nullptr)}};
}

Answer install_ffmpeg(Call&) {
  auto installed = download_and_install(kAppId);
  if (!installed) return fail(std::move(installed).error());
  return nlohmann::json{{"installed", true}, {"path", utf8_lossy(installed->string())}};
}

}  // namespace mivo::plugin::bodies
