// The parts every URL-task runner shares: which engine a URL goes to, the
// name of a stream that came without one, and the guard that ends every
// run with a recorded outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/core.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/error.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/result.hpp"
#include "mivo/sync.hpp"

namespace mivo {

// The engine of a URL task.
enum class UrlRoute {
  Hls,     // the HLS engine
  Ytdlp,   // the yt-dlp pipeline: web pages and what cannot be told
  Direct,  // the direct downloader: a single file
};

// The route an answer's head asks for: an attachment, or a type that is
// neither a web page (text/html, application/xhtml+xml) nor a playlist
// (the mpegurl types, DASH), is a single file; a playlist type is HLS
// (DASH stays with yt-dlp); a page, no type at all or an answer outside
// 200..299 goes to yt-dlp.
UrlRoute route_of_answer(const ResponseHead& head);

// True when the URL before its first "?" ends with ".mpd" (letter case
// counts): a DASH manifest, which yt-dlp takes.
bool is_dash_manifest_url(std::string_view url);

// What one cheap request told of a URL: its route, and the head of the
// answer that decided it (none when nothing was asked or answered).
struct UrlProbe {
  UrlRoute route = UrlRoute::Ytdlp;
  std::optional<ResponseHead> head;
};

// The route of a URL that is not an HLS address by its name: a DASH
// manifest by its name goes to yt-dlp unasked; any other from one cheap
// request: a HEAD, or, when the server refuses HEAD (an answer outside
// 200..299 or none), a GET of its first byte whose body is not read. A URL
// that cannot be asked at all goes to yt-dlp, which reports its own error.
UrlProbe probe_url(const std::string& url, const HttpHeaders& headers, const std::atomic<bool>* cancel);

// The file name (without extension) of a stream: the title when one is
// given, else the playlist's file name without its extension, else, for a
// generic playlist name (index, playlist, master, ...), the nearest folder
// of the URL's path that says something (not a generic name, a number, a
// resolution or a bitrate), else the URL's host (without "www."), else
// "download". Cleaned by the name rule.
std::string stream_task_name(std::optional<std::string_view> title, std::string_view url);

// The file name of a single file as its server gives it: the file name of
// the answer's Content-Disposition (disposition_file_name), else the URL's
// last path piece, else "download", through the name rule; a name without
// an extension takes the one the answer's Content-Type maps to, when it
// maps to one (application/x-tar: "7731" gives "7731.tar").
std::string single_file_name(std::string_view url, const std::optional<ResponseHead>& head = std::nullopt);

// Makes the folder a run writes into when it is missing, and checks that
// it can be written to. A failure names the folder and is of the kind of
// its trouble: NotAFolder when a file stands in its place (or in the place
// of a folder above it), ReadOnly, NoPermission, DiskFull.
Status prepare_output_folder(const std::filesystem::path& folder);

// Runs `run`, which records the task's end itself; when it throws instead,
// the task ends Failed with the exception's text (the user's pause or
// removal still ends it Stopped), so no run leaves its task "Running".
void guard_url_run(Core& core, const std::string& task_id, const SharedFlag& cancel, const std::function<void()>& run);

// A run that failed with `error`: Stopped when the cancel flag is up and the
// user paused or removed the task, else Failed with the error; either way
// any preview server kept for the task is stopped first.
void end_url_run_failed(Core& core, const std::string& task_id, const SharedFlag& cancel, Failure error);

}  // namespace mivo
