// The real tools behind the members of UrlRunEnvironment left empty.
#pragma once

#include "mivo/url_runner.hpp"

namespace mivo::runner_tools {

// `env` with the real tools (the managed ffmpeg and yt-dlp, the HLS remux)
// in the members it leaves empty.
UrlRunEnvironment with_real_tools(UrlRunEnvironment env);

}  // namespace mivo::runner_tools
