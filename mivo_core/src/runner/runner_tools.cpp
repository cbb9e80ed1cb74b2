// The real tools a URL task uses when its environment names none.
#include "runner_tools.hpp"

#include "mivo/app_binary.hpp"
#include "mivo/m3u8_merge.hpp"
#include "mivo/python_bridge.hpp"
#include "mivo/python_setup.hpp"
#include "mivo/tool_install.hpp"
#include "mivo/ytdlp_download.hpp"

namespace mivo::runner_tools {
namespace {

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
                                      .retry_count = call.retry_count,
                                      .speed_limit = call.core.speed_limit()});
  if (!result) return fail(std::move(result).error());
  return YtdlpDone{result->path, result->bytes};
}

}  // namespace

UrlRunEnvironment with_real_tools(UrlRunEnvironment env) {
  if (!env.ffmpeg_available) env.ffmpeg_available = ffmpeg_available;
  if (!env.ffmpeg_installable) env.ffmpeg_installable = ffmpeg_installable;
  if (!env.install_ffmpeg) env.install_ffmpeg = install_ffmpeg;
  if (!env.remux_to_mp4) env.remux_to_mp4 = [](const std::filesystem::path& ts) { return m3u8::try_remux_to_mp4(ts); };
  if (!env.download_ytdlp) env.download_ytdlp = download_ytdlp;
  if (!env.ytdlp_ready) env.ytdlp_ready = ytdlp_ready;
  return env;
}

}  // namespace mivo::runner_tools
