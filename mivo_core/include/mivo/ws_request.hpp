// Download requests from the browser extension: each "request" or "retry"
// message becomes one HLS task or one yt-dlp task, after the duplicate check,
// the album and download questions and the name reservation, and is run by
// the one URL-task runner. The small rules a request is made of (handler,
// name, domain, headers) are here too, so they can be checked one by one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/url_runner.hpp"
#include "mivo/ws_protocol.hpp"

namespace mivo::ws {

class WsState;

// The capture-plugin ids of the extension that choose the handler.
inline constexpr std::string_view kHlsPluginId = "C6uWhU803u4z6HfHhCz6";
inline constexpr std::string_view kYtdlpPluginId = "JCOEp6e9ArqjLJ7Kpqn3";

// A request's task runs through the one URL-task runner, with its tools.
using RequestEnvironment = UrlRunEnvironment;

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
HttpHeaders download_headers(const std::vector<HeaderPair>& captured);

// "m3u8" or "yt-dlp" for a URL and the message's plugin id.
std::string choose_handler(std::string_view url, const std::optional<std::string>& plugin_id);

// The text between "//" and the next "/" and ":", without a leading
// "www."; none when that leaves nothing. Letter case is kept.
std::optional<std::string> extract_domain(std::string_view url);

}  // namespace mivo::ws
