// The transfers of a yt-dlp download, one at a time on the pipeline's
// thread: one file in 10 MiB byte ranges, a DASH stream fragment by
// fragment into one file, the chosen subtitle files; and the progress
// reporters that turn their counts into the task's Progress events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/body_limits.hpp"
#include "mivo/core.hpp"
#include "mivo/task_progress.hpp"
#include "mivo/http_transfer.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/result.hpp"
#include "mivo/ytdlp_media.hpp"

namespace mivo::ytdlp {

// The one client of a download. Its requests are bounded by the connect
// time-out and the stall rule (file_transfer_limits), never as a whole.
Result<HttpTransfer> make_stream_client();
TransferLimits stream_limits();

// Request headers from a text map; a name or value that HTTP does not
// allow (control characters other than tab, or DEL; a name that is not a
// token) is skipped.
HttpHeaders request_headers(const HeaderMap& headers);

// Pauses, report spacing and the ceiling of the transfers; tests shorten
// them.
struct TransferPacing {
  std::chrono::milliseconds retry_pause{500};  // times (attempt + 1)
  std::chrono::milliseconds report_interval{350};
  std::chrono::seconds stall_window{30};  // under 1 KiB/s this long fails a request
  // The most a fragment may bring when its answer announces no length (a
  // stream sent whole is bounded by its size where one is known, else by the
  // disk's reserve alone).
  std::uint64_t item_ceiling = body_limit::kSegment;
  // The user's speed limit, which every body keeps to; none: no limit.
  SharedSpeedLimit speed_limit;
};

// `file_total`: the size of the file as far as known (the probe's, else the
// first answer's Content-Range or Content-Length), 0 while unknown.
using DirectReporter = std::function<void(std::uint64_t bytes, std::uint64_t file_total)>;
using DashReporter = std::function<void(std::uint64_t fragments_done, std::uint64_t bytes)>;

// The total after "/" in the "content-range" of a "bytes=0-0" request,
// whatever the status; none when it is missing or not a number.
std::optional<std::uint64_t> probe_content_length(HttpTransfer& client, const std::string& url,
                                                  const HttpHeaders& headers);

// Fetches `url` into `dest` in 10 MiB ranges through the range loop
// (fetch_ranges: resume with If-Range, the disk's reserve, a cancel) and
// answers the file's size. An answer to a range is bounded by the range
// (its Content-Range's span, never past the known total), a whole answer by
// the total: past it, TooLarge ("the server sent more than {} for range
// {}", "... for the stream"). A failed request, a status outside 2xx, a
// stall or a cut body is retried while `attempts` last. A 416 for a start
// equal to the known total ends the file; a 206 whose Content-Range starts
// elsewhere, or a byte count other than a known total, fails; a whole
// answer after earlier ranges starts the file over. The reporter is called
// once with the bytes kept before the first range is asked for, then at
// most once per report interval, and once at the end.
Result<std::uint64_t> download_direct(HttpTransfer& client, const std::string& url, const HttpHeaders& headers,
                                      const std::filesystem::path& dest, const std::atomic<bool>* cancel,
                                      std::uint32_t attempts, const DirectReporter& reporter,
                                      const TransferPacing& pacing = {});

// Appends each fragment's body to `dest`, in order, as it arrives: no
// fragment is held in memory. A fragment brings at most its announced
// length, else the item ceiling; past it the transfer fails as TooLarge
// ("the server sent more than {} for fragment {}"). A write that would leave
// the folder's disk without its reserve fails as DiskFull. Either way, and
// on every other failure or cancel, the bytes of a fragment that did not
// end whole are cut off again. The whole fragments an earlier call left in
// `dest` (after a pause, a failure or a restart) are kept: a record beside
// the file (write_fragment_record of range_resume.hpp), written after each
// fragment, says how many and how many bytes; the call goes on after them,
// the file cut back to those bytes. A record of another fragment count, or
// a file shorter than recorded, starts the file over. A cancel or a failure
// leaves the file and its record; a complete file keeps a record of every
// fragment whole, so it is not fetched again. The reporter is called once
// with what was kept before the first fragment is asked for, then at most
// once per report interval and after the last fragment.
Result<std::uint64_t> download_dash_segments(HttpTransfer& client, const std::vector<std::string>& fragments,
                                             const HttpHeaders& headers, const std::filesystem::path& dest,
                                             const std::atomic<bool>* cancel, std::uint32_t attempts,
                                             const DashReporter& reporter, const TransferPacing& pacing = {});

// One GET, no retry. A body that is an HLS playlist (a subtitle rendition)
// is fetched as the stream it is: its WebVTT segments, each fetched once,
// joined into one WebVTT file (join_webvtt_segments); a rendition that
// cannot be joined fails with "HLS subtitles: {}" instead of leaving the
// playlist text. A subtitle is held in memory, under body_limit::kSubtitle
// (a rendition's segments together too); past it: TooLarge, "the server
// sent more than 64 MiB for the subtitle". Errors: "fetch: {}", "HTTP {}",
// "read: {}", "empty body", "write: {}", "HLS subtitles: {}", "cancelled".
Status download_subtitle(HttpTransfer& client, const std::string& url, const HttpHeaders& headers,
                         const std::filesystem::path& dest, const std::atomic<bool>* cancel = nullptr,
                         const TransferPacing& pacing = {});

// The tracks chosen for `wanted`, each fetched into "sub_{i}_{lang}.{ext}"
// in `work_dir`; failures are logged and skipped, a cancel or a failure of
// the disk (no room left, say) stops early.
std::vector<std::pair<std::filesystem::path, SubtitleTrack>> download_selected_subtitles(
    HttpTransfer& client, const std::vector<SubtitleTrack>& offered, const std::vector<std::string>& wanted,
    const std::filesystem::path& work_dir, const std::optional<VideoFormat>& video, const std::atomic<bool>* cancel,
    const TransferPacing& pacing = {});

// What every reporter of one download shares.
struct ProgressTarget {
  Core core;
  std::string task_id;
  std::shared_ptr<std::atomic<std::uint64_t>> downloaded;  // the download's counter
};

// Every reporter shows no fewer bytes than the task's card shows already
// (Core::task_downloaded), so a resumed task's card never steps back.
//
// eta carries the cumulative byte count (for DASH); progress is fragments
// done over the download's fragment total, never below the task's progress
// when the reporter is made. Its first call gives the
// fragments already on disk (download_dash_segments' first report): they
// count, but not toward the speed.
DashReporter dash_reporter(ProgressTarget target, std::uint64_t fragments_before, std::uint64_t fragment_total);
// eta carries the seconds left. A file total that makes the download larger
// than `total_bytes` replaces it and is announced as the task's size. Its
// first call gives the bytes already on disk (download_direct's first
// report): they count, but not toward the speed.
DirectReporter direct_reporter(ProgressTarget target, std::uint64_t total_bytes);
// For the HLS engine (thread-safe): only "downloading" calls, at most one
// per 500 ms unless the stream is complete. `kept_bytes`, the finished
// segments an earlier run left (which the engine does not count), count
// from the first call on, which shows them at once at 0 B/s.
m3u8::ProgressFn stream_reporter(ProgressTarget target, std::uint64_t total_bytes, std::uint64_t kept_bytes = 0);

}  // namespace mivo::ytdlp
