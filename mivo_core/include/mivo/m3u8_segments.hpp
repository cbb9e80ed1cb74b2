// The segment downloader of the HLS engine: every segment of a media
// playlist into one folder, several at once and resumably, with retries,
// a download-wide throttle when failures pile up, early recognition of a
// dead or protected stream, AES-128 decryption and a final one-by-one sweep
// of the failed segments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/body_limits.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/m3u8_http.hpp"
#include "mivo/m3u8_parser.hpp"
#include "mivo/monotonic_clock.hpp"
#include "mivo/result.hpp"

namespace mivo::m3u8 {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Slows every request of one download down when failures pile up: each
// fourth segment in a row that fails completely pauses new requests for 4 s,
// at most 15 times per download. Thread-safe.
class Throttle {
 public:
  explicit Throttle(MonotonicClock& clock);
  void on_failure();
  void on_success();
  // Milliseconds since the throttle was made.
  std::uint64_t now_ms() const;
  std::uint64_t pause_until_ms() const { return pause_until_ms_.load(); }
  std::uint64_t penalty_ms() const { return penalty_ms_.load(); }

 private:
  MonotonicClock& clock_;
  MonotonicClock::duration started_;
  std::atomic<std::uint64_t> pause_until_ms_{0};
  std::atomic<std::uint64_t> consecutive_failures_{0};
  std::atomic<std::uint64_t> penalty_ms_{0};
};

// The pause before attempt `attempt` + 1 of segment `index`: 2 s, 6 s or
// 18 s, plus a jitter fixed per index below half of that.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt, std::uint64_t index);

// How many protected failures (401, 403, 404) give a stream of `total`
// segments up: max(3, total / 20).
std::uint64_t dead_link_threshold(std::uint64_t total);

// True for an HTTP status failure of 401, 403 or 404: a refusal that, many
// times over, means a dead or protected stream.
bool is_protected_http_error(const Failure& failure);

// The upstream address a segment URL carries in its query parameter "e"
// (unpadded URL-safe Base64 of JSON {"u": "http..."}); only one on the same
// host as the segment counts.
std::optional<std::string> upstream_url(std::string_view segment_url);

// True when the data begins as an MP4 box ("ftyp", "styp", "moof", "sidx",
// "emsg", "moov", "mdat" or "free"): fragmented MP4 or its init section.
bool starts_with_mp4_box(std::span<const std::uint8_t> data);

// Drops bytes before the first MPEG-TS packet when the data starts with
// neither a sync byte nor an MP4 box.
Bytes strip_leading_junk(Bytes data);

// AES-128-CBC with PKCS#7 padding of one segment. With an empty `iv` the IV
// is `sequence` as a 128-bit big-endian number; a shorter IV is padded with
// zeros, a longer one cut to 16 bytes. Errors: "decrypt config: invalid key
// length: expected 16, got {}", "decrypt segment {}: decryption failed:
// UnpadError" (the segment index in the braces).
Result<Bytes> decrypt_aes128_cbc(const Bytes& data, const Bytes& key, const Bytes& iv, std::uint64_t sequence,
                                 std::uint64_t index);

// Callables of one download; each is optional and is called from several
// threads at once.
struct SegmentCallbacks {
  // (segments done, segment total, bytes received by this call)
  std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)> progress;
  // (segment index, discontinuity index, file): the first finished media
  // segment of each discontinuity group.
  std::function<void(std::uint64_t, std::uint64_t, const std::filesystem::path&)> first_of_group;
  // (segment index): its file is complete, also when it was already on disk.
  std::function<void(std::uint64_t)> segment_ready;
};

// The separate audio rendition of a stream, downloaded beside its video
// playlist into a folder of its own.
struct AudioTrack {
  const MediaPlaylist* playlist = nullptr;
  std::filesystem::path folder;
};

struct SegmentJob {
  const MediaPlaylist* playlist = nullptr;
  HttpHeaders headers;
  CredentialScope scope;  // the origin the headers were captured for
  std::filesystem::path folder;
  unsigned concurrency = 3;
  CancelFlag cancel;
  SharedSpeedLimit speed_limit;  // none: no limit
  SegmentCallbacks callbacks;
  MonotonicClock* clock = nullptr;  // for the retry pauses; system_monotonic_clock() when null
  // The connect time-out and the stall rule of every segment request; a
  // segment has no whole-request bound, so a slow line never cuts one that
  // still arrives.
  TransferLimits limits;
  // The most a segment without an announced length may bring
  // (mivo/body_limits.hpp); past it the download fails as TooLarge.
  std::uint64_t max_segment_bytes = body_limit::kSegment;
  // What segment writes leave free on the folder's file system
  // (mivo/disk_room.hpp); below it the download fails as DiskFull.
  std::uint64_t disk_reserve = kDiskReserve;
  // Fetched by the same tasks, interleaved with the video segments by
  // playing time, under the same concurrency, retries, throttle, dead-link
  // rule and sweep. Progress counts the segments of both; the other two
  // callbacks see only the video playlist's.
  std::optional<AudioTrack> audio;
};

// The files of both playlists, each list in index order.
struct StreamFiles {
  std::vector<std::filesystem::path> video;
  std::vector<std::filesystem::path> audio;  // empty without an audio track
};

// Downloads every segment of the playlist but its gaps (EXT-X-GAP, never
// requested) into the folder as "{:06}.ts" (written into ".part" as it
// arrives, decrypted on the way, and renamed), skipping non-empty files
// already there, and answers the files in index order. Errors, each with
// its kind: "create output dir: {}" (disk), "content protected" (Protected,
// also for a method other than AES-128), "link expired" (LinkExpired),
// "cancelled", "join: {}" and the first unrecovered segment error ("GET {}
// returned {}" (HttpStatus), "GET {}: {}", "read {}: {}" (the transport's),
// "write {}: {}", "finalize {}: {}" (disk), "decrypt ..."). A disk failure
// (DiskFull below the reserve among them) or a segment past its ceiling
// ("the server sent more than {} bytes for segment {}", TooLarge) ends the
// download at once, its part file removed. Sets the cancel flag when it
// gives the stream up. A segment that fails leaves no part file.
Result<std::vector<std::filesystem::path>> download_segments(const SegmentJob& job);

// The segments of a playlist that are fetched: all but its gaps.
std::uint64_t fetched_segment_count(const MediaPlaylist& playlist);

// The finished segment files an earlier run left in the job's folders,
// each playlist's counted up to its fetched segments.
std::uint64_t segments_on_disk(const SegmentJob& job);

// download_segments of a job with an audio track: both playlists' files.
Result<StreamFiles> download_stream_segments(const SegmentJob& job);

// The bytes of a segment's byte range in a whole resource answered by a
// server that ignored the Range header; an error when the range does not
// lie inside the body.
Result<Bytes> slice_byte_range(Bytes body, const ByteRange& range);

}  // namespace mivo::m3u8
