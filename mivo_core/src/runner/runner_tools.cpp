// The real tools a URL task uses when its environment names none.
#include "runner_tools.hpp"

#include "mivo/app_binary.hpp"
#include "mivo/python_bridge.hpp"
#include "mivo/python_setup.hpp"
#include "mivo/tool_install.hpp"
#include "mivo/ytdlp_download.hpp"

namespace mivo::runner_tools {

bool ffmpeg_available(const std::string& bundle_id) {
  return find_app_binary(std::string_view(bundle_id), "ffmpeg").has_value();
}

bool ytdlp_ready(const std::string& bundle_id) {
  auto env = PythonEnv::from_app_support(bundle_id);
  if (!env || !env->is_initialized()) return false;
  auto setup = PythonSetup::create(bundle_id);
  return setup && setup->installed_ytdlp_version().has_value();
}

bool ffmpeg_installable() { return tool_sources().configured(); }

Status install_ffmpeg(const std::string& bundle_id) {
  auto installed = download_and_install(bundle_id);
  if (!installed) return fail(std::move(installed).error());
  return {};
}

Result<YtdlpDone> download_ytdlp(const YtdlpCall& call) {
  auto result = mivo::download_ytdlp({.url = call.url,
                                      .output_dir = call.output_dir,
                                      .bundle_id = call.bundle_id,
                                      .headers = call.headers,
                                      .subtitle_langs = call.subtitle_langs,
                                      .core = call.core,
                                      .task_id = call.task_id,
                                      .video_format_id = call.video_format_id,
                                      .audio_format_id = call.audio_format_id,
                                      .file_name = call.file_name,
                                      .audio_only = call.audio_only,
                                      .cancel = call.cancel,
                                      .retry_count = call.retry_count});
  if (!result) return fail(std::move(result).error());
  return YtdlpDone{result->path, result->bytes};
}

}  // namespace mivo::runner_tools
