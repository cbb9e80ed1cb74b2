// Joining that keeps pace with the segment download: as soon as the next
// segment in index order is on disk it is streamed into an ffmpeg remux to
// "{name}.mp4" or, without ffmpeg, appended to "{name}.ts", so that when the
// last segment arrives only the tail of the work is left. The result is
// what the concatenation followed by the remux of the whole TS file gives.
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

namespace mivo::m3u8 {

class LiveRemux {
 public:
  // Starts the feeder for the segments "{:06}.ts" in `segments_dir` of
  // `indices`, in that order (a stream's gaps have no file and are left out).
  // With ffmpeg it remuxes into `ts_path` with ".mp4" and writes no TS
  // file (the segments stay until the MP4 is made); without, it
  // concatenates into `ts_path`. The tools may still be being looked up:
  // the feeder waits for them once the first segment is there.
  LiveRemux(std::filesystem::path segments_dir, std::vector<std::uint64_t> indices, std::filesystem::path ts_path,
            std::shared_future<MediaTools> tools);
  // Stops the work and removes what it wrote, unless finish() came first.
  ~LiveRemux();

  // The segment file of `index` is complete. Thread-safe.
  void segment_ready(std::uint64_t index);

  struct Result {
    std::optional<std::filesystem::path> file;  // the MP4, or the TS file without ffmpeg; none when it failed
    std::uint64_t bytes = 0;                    // the segments' bytes that went into it
  };
  // Every segment is on disk: waits for the rest of the work. A failure
  // leaves nothing behind, and the segments are all still there.
  Result finish();

 private:
  void feed();
  bool wait_for(std::uint64_t index);
  bool start_ffmpeg(const std::filesystem::path& ffmpeg, bool hevc);
  std::optional<ChildProcess> take_ffmpeg();

  const std::filesystem::path segments_dir_;
  const std::filesystem::path ts_path_;
  const std::filesystem::path mp4_path_;
  const std::shared_future<MediaTools> tools_;

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::vector<std::uint64_t> indices_;
  std::vector<bool> ready_;  // by segment index
  bool aborted_ = false;

  std::optional<ChildProcess> ffmpeg_;  // the remux, fed through its standard input
  Result result_;
  bool finished_ = false;
  std::thread feeder_;
};

}  // namespace mivo::m3u8
