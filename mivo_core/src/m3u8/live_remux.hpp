// Concatenation and MP4 remux that keep pace with the segment download: as
// soon as the next segment in index order is on disk it is appended to
// "{name}.ts" and streamed into an ffmpeg remux, so that when the last
// segment arrives only the tail of the remux is left. The result is what
// the concatenation followed by the remux of the whole TS file gives.
// Internal to the pipeline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mivo/m3u8_merge.hpp"
#include "mivo/process.hpp"
#include "mivo/result.hpp"

namespace mivo::m3u8 {

class LiveRemux {
 public:
  // Starts the feeder for `count` segments "{:06}.ts" in `segments_dir`,
  // writing `ts_path` and remuxing into the same path with ".mp4". The
  // tools may still be being looked up: the feeder waits for them once the
  // first segment is there, and without ffmpeg it only concatenates.
  LiveRemux(std::filesystem::path segments_dir, std::uint64_t count, std::filesystem::path ts_path,
            std::shared_future<MediaTools> tools);
  // Stops the remux and removes what it wrote, unless finish() took it.
  ~LiveRemux();
  LiveRemux(const LiveRemux&) = delete;
  LiveRemux& operator=(const LiveRemux&) = delete;

  // The segment file of `index` is complete. Thread-safe.
  void segment_ready(std::uint64_t index);

  struct Result {
    mivo::Result<std::uint64_t> concatenated;  // bytes of the TS file, or the concatenation's error
    std::optional<std::filesystem::path> mp4;  // the remuxed file when ffmpeg made it
  };
  // Every segment is on disk: waits for the concatenation and the remux.
  Result finish();

 private:
  void feed();
  bool wait_for(std::uint64_t index);
  bool start_ffmpeg(bool hevc);
  void stop_ffmpeg();

  const std::filesystem::path segments_dir_;
  const std::filesystem::path ts_path_;
  const std::filesystem::path mp4_path_;
  const std::shared_future<MediaTools> tools_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> ready_;
  bool aborted_ = false;

  std::optional<ChildProcess> ffmpeg_;  // the remux, fed through its standard input
  mivo::Result<std::uint64_t> concatenated_{0};
  bool remux_ok_ = false;
  bool finished_ = false;
  std::thread feeder_;
};

}  // namespace mivo::m3u8
