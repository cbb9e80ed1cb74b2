// The real tools behind the members of RequestEnvironment left empty.
#pragma once

#include <string>

#include "mivo/result.hpp"
#include "mivo/ws_request.hpp"

namespace mivo::ws {

bool default_ffmpeg_available(const std::string& bundle_id);
bool default_ffmpeg_installable();
Status default_install_ffmpeg(const std::string& bundle_id);
Result<YtdlpDone> default_download_ytdlp(const YtdlpCall& call);

}  // namespace mivo::ws
