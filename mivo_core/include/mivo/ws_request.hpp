// Download requests from the browser extension: each "request" or "retry"
// message becomes one HLS task or one yt-dlp task, after the duplicate
// check, the album and download questions and the name reservation. The
// small rules a request is made of (handler, name, domain, headers) are
// here too, so they can be checked one by one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/core.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/result.hpp"
#include "mivo/sync.hpp"
#include "mivo/ws_protocol.hpp"

namespace mivo::ws {

class WsState;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The capture-plugin ids of the extension that choose the handler.
inline constexpr std::string_view kHlsPluginId = "C6uWhU803u4z6HfHhCz6";
inline constexpr std::string_view kYtdlpPluginId = "JCOEp6e9ArqjLJ7Kpqn3";
// The identifier that locates the managed tools when the core has none.
inline constexpr std::string_view kDefaultBundleId = "app.corvalent.mivo";

// What one yt-dlp download of a request is given.
struct YtdlpCall {
  Core core;
  std::string url;
  std::filesystem::path output_dir;
  std::string task_id;
  std::optional<std::string> file_name;
  bool audio_only = false;
  std::optional<std::string> video_format_id;
  std::optional<std::string> audio_format_id;
  std::vector<std::string> subtitle_langs;
  Headers headers;
  SharedFlag cancel;
  std::uint32_t retry_count = 0;
  std::string bundle_id;
};

// What a yt-dlp download gives back to a request.
struct YtdlpDone {
  std::filesystem::path path;  // the final file
  std::uint64_t bytes = 0;     // bytes fetched for all its streams
};

// The engines and tools a request uses; empty members take the real ones.
struct RequestEnvironment {
  m3u8::M3u8Environment hls;
  // Whether the managed ffmpeg is there for a bundle identifier.
  std::function<bool(const std::string& bundle_id)> ffmpeg_available;
  // Whether this build has archives to install ffmpeg from; without them
  // nothing offers an install the user could only see fail.
  std::function<bool()> ffmpeg_installable;
  // Installs the managed ffmpeg and ffprobe.
  std::function<Status(const std::string& bundle_id)> install_ffmpeg;
  // Remuxes a TS result to MP4 once ffmpeg is there.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& ts)> remux_to_mp4;
  std::function<Result<YtdlpDone>(const YtdlpCall& call)> download_ytdlp;
  // Where the interface can tell the user about ffmpeg (shown with the question).
  std::string ffmpeg_info_url = "https://ffmpeg.org/ffmpeg/ffmpeg-8.1.zip";
};

// What handle_download_request starts from: the frame of a "request" or
// "retry" message as the connection read it. The launcher reads the
// message's values ("id", "data", "payload", "pluginId") from it again, so
// what they take in memory is made and freed there and not on the
// connection's reader, whose heap the downloads' threads would otherwise
// contend for.
struct IncomingRequest {
  std::string frame;
  bool retry = false;
  std::uint64_t client_id = 0;
};

// Queues the request for the launcher thread, which announces it
// (BrowserRequest), settles its name, folder and domain and starts its
// request thread; returns at once.
void handle_download_request(Core core, std::shared_ptr<WsState> state, IncomingRequest request,
                             std::shared_ptr<const RequestEnvironment> env);

// Starts the launcher thread if it is not running yet, so the first request
// does not pay for it on the connection's reader.
void start_request_launcher();

// The captured headers without any accept-encoding (leading ":" and letter
// case ignored), followed by ("accept-encoding", "identity").
Headers download_headers(const std::vector<HeaderPair>& captured);

// The headers that may go to `target` when they were captured for `source`:
// all of them for the same host, none of the credential headers
// (is_credential_header) for another host or when either host cannot be
// read.
Headers headers_for_target(const Headers& headers, std::string_view source, std::string_view target);

// "m3u8" or "yt-dlp" for a URL and the message's plugin id.
std::string choose_handler(std::string_view url, const std::optional<std::string>& plugin_id);

// The text between "//" and the next "/" and ":", without a leading
// "www."; none when that leaves nothing. Letter case is kept.
std::optional<std::string> extract_domain(std::string_view url);

// True when the URL before its first "?" ends with ".mpd" (letter case counts).
bool is_dash_url(std::string_view url);

}  // namespace mivo::ws
