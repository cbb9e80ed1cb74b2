// The real tools behind the members of UrlRunEnvironment left empty.
#pragma once

#include <string>

#include "mivo/result.hpp"
#include "mivo/url_runner.hpp"

namespace mivo::runner_tools {

bool ffmpeg_available(const std::string& bundle_id);
bool ffmpeg_installable();
Status install_ffmpeg(const std::string& bundle_id);
Result<YtdlpDone> download_ytdlp(const YtdlpCall& call);
bool ytdlp_ready(const std::string& bundle_id);

}  // namespace mivo::runner_tools
