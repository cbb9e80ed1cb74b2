// What the preview server's request handlers share with the download: the
// playlist's durations, the set of segments on disk and the wake-up of the
// requests that wait for one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/m3u8_preview_server.hpp"

namespace mivo::m3u8 {

struct PreviewState::Impl {
  std::optional<std::uint64_t> init_index;
  std::vector<double> durations;  // by segment index; 0 for indices not given
  std::set<std::uint64_t> gaps;   // indices the stream marks as missing
  std::filesystem::path segments_dir;

  mutable std::shared_mutex ready_mutex;
  std::set<std::uint64_t> ready;

  // Bumped (under its mutex) after every change a waiting request must see.
  std::mutex notify_mutex;
  std::condition_variable notify_cv;
  std::uint64_t generation = 0;

  std::atomic<bool> finalized{false};
  std::atomic<bool> stopping{false};  // the server is shutting down

  void notify_all();
  bool is_ready(std::uint64_t index) const;

  enum class Wait { Ready, Finalized, TimedOut, Stopping };
  // Waits until the segment is ready, the download is finalized, the
  // server stops or the deadline passes, whichever comes first.
  Wait wait_ready(std::uint64_t index, std::chrono::steady_clock::time_point deadline);

  // The VOD playlist; `segment_url` gives the address of one segment.
  std::string playlist_text(const std::function<std::string(std::uint64_t)>& segment_url) const;
  // {"ready":..,"total":..,"max_ready_seconds":..,"total_seconds":..,"finalized":..}
  std::string progress_json() const;
};

}  // namespace mivo::m3u8
