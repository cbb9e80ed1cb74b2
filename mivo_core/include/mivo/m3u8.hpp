// The HLS engine's single entry: download_m3u8 turns one HLS playlist URL
// into one media file, through a resumable work folder beside the output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/body_limits.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/m3u8_http.hpp"
#include "mivo/m3u8_parser.hpp"
#include "mivo/m3u8_preview_server.hpp"
#include "mivo/m3u8_segments.hpp"
#include "mivo/result.hpp"

namespace mivo::m3u8 {

// (phase, done, total, bytes) with the phases "fetching_playlist",
// "downloading" and "merging". Called from several threads, after every
// received chunk: it must be cheap (the caller throttles).
using ProgressFn =
    std::function<void(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes)>;

// Receives the preview playlist URL, at most once per download.
using PreviewHook = std::function<void(const std::string& playlist_url)>;

// Advertisement detection hooks of one task.
struct AdHooks {
  std::string ffprobe_path;
  // The complete current list of advertisement ranges, each time it changes.
  std::function<void(const std::vector<AdRange>&)> on_ad_ranges;
  // Asked once before merging: cut the advertisements, and which ranges.
  std::function<std::pair<bool, std::vector<AdRange>>()> take_cut_decision;
};

struct M3u8Outcome {
  std::filesystem::path path;  // "{name}.mp4", or "{name}.ts" when no MP4 could be made
  std::uint64_t bytes = 0;     // bytes written by the concatenation
  // The download's preview server when one still runs; the caller keeps or
  // drops it. The engine stops its server before the segments it serves are
  // merged away, so a successful download hands none back.
  std::optional<HlsPreviewServer> preview;
  // The key of a warning the task card shows with the finished task
  // (kLivePartialWarning, kStreamGapsWarning); the caller hands it to
  // complete_task.
  std::optional<std::string> warning;
};

// A live or event stream (no EXT-X-ENDLIST) is saved as the segments its
// playlist listed: the file is only the part of the stream listed then.
inline constexpr std::string_view kLivePartialWarning = "warning.live_partial";
// The playlist marks some segments as missing on the server (EXT-X-GAP):
// the file leaves those parts out.
inline constexpr std::string_view kStreamGapsWarning = "warning.stream_gaps";

struct M3u8Request {
  std::string url;      // master or media playlist
  HttpHeaders headers;  // captured request headers
  std::filesystem::path output_dir;
  std::string name;   // output name without extension, used verbatim
  CancelFlag cancel;  // read by the engine; set by it when it gives a stream up
  // What every body keeps to (the core's); none: no limit.
  SharedSpeedLimit speed_limit;
  unsigned segment_concurrency = 3;
  ProgressFn progress;                 // empty: no progress calls
  std::optional<std::string> payload;  // the extension payload
  std::optional<AdHooks> ad_hooks;     // none: no advertisement detection
  PreviewHook preview_hook;            // empty: no preview server
  // Fetch the playlist again even when the work folder caches it, keeping
  // the finished segments of the same stream: a user's Retry, whose cached
  // segment URLs may have expired for any reason. (Without it, a run from
  // the cache does so by itself once the server refuses those URLs.)
  bool refresh_playlist = false;
  // Asked when the segments are fragmented MP4 and ffmpeg is not installed:
  // offers it to the user and answers whether it is installed now. Empty:
  // nothing is offered.
  std::function<bool()> offer_ffmpeg;
  // Stores the finished file's path with its task; called before the work
  // folder is removed, which stays when it answers false. Empty: nothing
  // is stored.
  std::function<bool(const std::filesystem::path&)> record_output;
};

// Finds a media tool ("ffmpeg", "ffprobe") by name; nothing when absent.
using ToolLookup = std::function<std::optional<std::filesystem::path>(std::string_view tool)>;

// What the engine takes from its surroundings; tests replace it.
struct M3u8Environment {
  ToolLookup find_tool;             // empty: the managed tools of the application
  MonotonicClock* clock = nullptr;  // system_monotonic_clock() when null
  // How long the playlist fetch races the extension payload.
  std::chrono::milliseconds payload_race_timeout{12000};
  // The most bytes one segment may have when its answer announces none.
  std::uint64_t max_segment_bytes = body_limit::kSegment;
  // The free space segment writes leave on the download's disk.
  std::uint64_t disk_reserve = kDiskReserve;
};

// The error of a stream whose audio is a separate rendition when ffmpeg,
// which joins the two, is not installed.
inline constexpr std::string_view kSeparateAudioNeedsFfmpeg =
    "ffmpeg not found — this stream's audio is separate from its video, and only ffmpeg can join them";

// The error of a stream of fragmented MP4 segments when ffmpeg, the only
// joiner of those into a file that plays, is not installed (after the
// offer, when there is one). The segments stay for a retry.
inline constexpr std::string_view kFragmentedMp4NeedsFfmpeg =
    "ffmpeg not found — this stream's segments are fragmented MP4, and only ffmpeg can join them into a file that "
    "plays";

// Downloads the stream into "{name}.mp4" (or ".ts") in `output_dir`, working
// in the folder "{name}.mp4.mvd" there, which stays for a resume after a
// failure or a cancel and is removed after success (once record_output
// took the file). Errors: "create output dir: {}", "create .mvd dir: {}"
// (disk kinds), "build client: {}", "cancelled" (Cancelled),
// kFragmentedMp4NeedsFfmpeg (ToolMissing) and the errors of the playlist
// source, the segment downloader and the merge, each with its kind.
// A variant whose audio is a separate rendition gets that rendition too,
// downloaded into the work folder's "audio" folder beside the video and
// joined with it into the MP4 (kSeparateAudioNeedsFfmpeg without ffmpeg).
// A run from the cached playlist whose segment URLs the server refuses
// (401, 403, 404, 410: "link expired", "content protected") fetches the
// playlist again (refresh_stream) and runs once more with its URLs; when
// that fetch fails, the refusal is the error.
Result<M3u8Outcome> download_m3u8(const M3u8Request& request, const M3u8Environment& env = {});

// True when the URL before its first "?" ends with ".m3u8" or ".m3u"
// (letter case counts).
bool is_m3u8_url(std::string_view url);

// The work folder "{name}.mp4.mvd" of a download and its entries.
std::filesystem::path work_dir_for(const std::filesystem::path& output_dir, std::string_view name);
inline constexpr std::string_view kPlaylistCacheFile = "playlist.json";
inline constexpr std::string_view kStalePlaylistFile = "playlist.stale.json";
inline constexpr std::string_view kSegmentsDir = "segments";

// Bytes of the finished segments ("*.ts", video and audio) an earlier run
// of `name` left in its work folder; 0 when there is none.
std::uint64_t kept_segment_bytes(const std::filesystem::path& output_dir, std::string_view name);

// The number of finished segment files ("*.ts") in a folder; 0 when it
// cannot be read. An entry that cannot be read is skipped.
std::uint64_t count_segment_files(const std::filesystem::path& folder);

// One step of reading a folder's entries.
struct FolderEntry {
  enum class Kind { Name, Unreadable, End };
  Kind kind = Kind::End;
  std::string name;  // raw bytes, for Kind::Name
};

// count_segment_files over the entries `next` gives until it gives End.
// Unreadable entries are skipped; after 64 of them in a row the folder
// counts as ending there (a reader stuck on one error).
std::uint64_t count_segment_entries(const std::function<FolderEntry()>& next);

}  // namespace mivo::m3u8
