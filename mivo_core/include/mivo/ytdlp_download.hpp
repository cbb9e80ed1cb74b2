// The yt-dlp download pipeline: yt-dlp (through the managed Python runtime)
// only describes the page; this pipeline chooses the formats and subtitles,
// fetches every stream itself (byte ranges, DASH fragments or, for a
// format whose protocol is HLS, the HLS engine), and assembles one file with ffmpeg or by moving the single
// stream into place. Intermediate files live in the work folder
// "{base}.{ext}.mvd" beside the output: a run that fails or is cancelled
// leaves it, and the next run of the task continues every stream from what
// it holds; it is removed once the file is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/python_bridge.hpp"
#include "mivo/result.hpp"
#include "mivo/task_records.hpp"

namespace mivo {

// The outcome of one yt-dlp download.
struct YtdlpResult {
  std::filesystem::path path;      // the final file in the output folder
  std::uint64_t bytes = 0;         // bytes fetched for all streams (not the final file's size)
  std::string title;               // the display name used
  std::optional<double> duration;  // the media duration in seconds
};

// What the pipeline takes from its surroundings; tests replace parts.
struct YtdlpEnvironment {
  // Makes the resolver for a bundle identifier; empty: default_bridge.
  std::function<std::unique_ptr<PythonBridge>(std::string_view bundle_id)> make_bridge;
  // Finds "ffmpeg" / "ffprobe"; empty: the application's managed tools.
  m3u8::ToolLookup find_tool;
};

// One download of the media of a page.
struct YtdlpRequest {
  std::string url;                          // the page given to yt-dlp
  std::filesystem::path output_dir;         // created when missing
  std::string bundle_id;                    // locates the managed runtime ("app.corvalent.mivo")
  HttpHeaders headers;                      // request headers for the resolution
  std::vector<std::string> subtitle_langs;  // wanted subtitle languages, in order of preference
  // With a core an existing final file is only replaced after the user
  // accepted the "file_exists" prompt; with `task_id` too, the task's name,
  // thumbnail and size are set once (the size again when a server tells a
  // larger one), progress is reported, and the finished file is stored
  // against the task before the work folder is removed (kept when the
  // store does not take it in time).
  std::optional<Core> core;
  std::optional<std::string> task_id;
  // The user's choice; an id that matches nothing falls back to the
  // automatic choice.
  std::optional<std::string> video_format_id;
  std::optional<std::string> audio_format_id;
  std::optional<std::string> file_name;  // a name used instead of the media title
  bool audio_only = false;               // fetch no video
  SharedFlag cancel;                     // the task's cancel flag (only read)
  std::uint32_t retry_count = 0;         // attempts per range or fragment (0 and 1: one)
};

// Downloads the media of one page into its output folder: resolves it,
// chooses the formats, names the file, fetches every stream into the work
// folder, fetches the subtitles and assembles the file.
// Errors (texts): "create output dir: {}", "yt-dlp resolve failed: {}",
// "JSON parse error: {}", "Empty playlist", "No formats found",
// "cancelled", "no downloadable format found",
// "skipped — file already exists", "build client: {}",
// "create .mvd dir: {}", the transfer texts, "no files downloaded",
// "move to downloads: {}" and the ffmpeg mux texts.
// Blocking: runs on the caller's thread.
Result<YtdlpResult> download_ytdlp(const YtdlpRequest& request, const YtdlpEnvironment& env = {});

}  // namespace mivo
