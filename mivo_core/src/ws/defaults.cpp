// The real tools a browser request uses when its environment names none.
#include "request_defaults.hpp"

#include "mivo/app_binary.hpp"
#include "mivo/tool_install.hpp"

#ifdef MIVO_WS_WITH_YTDLP
#include "mivo/ytdlp_download.hpp"
#endif

namespace mivo::ws {

bool default_ffmpeg_available(const std::string& bundle_id) {
  return find_app_binary(std::string_view(bundle_id), "ffmpeg").has_value();
}

// Answers from the configuration of the tool sources alone; nothing is downloaded or looked up on
// disk.
bool default_ffmpeg_installable() { return tool_sources().configured(); }

Status default_install_ffmpeg(const std::string& bundle_id) {
  // Only success or the error is passed on; the value of a successful install is dropped, so
  // callers needing the binary have to look it up.
  auto installed = download_and_install(bundle_id);
  if (!installed) return fail(std::move(installed).error());
  return {};
}

// Support is chosen at compile time: without MIVO_WS_WITH_YTDLP the function still exists and
// links, but each call returns an error the caller must handle.
Result<YtdlpDone> default_download_ytdlp(const YtdlpCall& call) {
#ifdef MIVO_WS_WITH_YTDLP
  auto result = download_ytdlp(call.url, call.output_dir, call.bundle_id, call.headers, call.subtitle_langs,
                               std::optional<Core>(call.core), call.task_id, call.video_format_id, call.audio_format_id,
                               call.file_name, call.audio_only, call.cancel, call.retry_count);
  if (!result) return fail(std::move(result).error());
  return YtdlpDone{result->path, result->bytes};
#else
  (void)call;
  return fail("yt-dlp downloads are not available");
#endif
}

}  // namespace mivo::ws
