// The download task runner: carries one URL task from its permit to its
// end through the HLS engine or the yt-dlp pipeline, and reports the
// outcome to the core (complete_task, fail_task or stop_task).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/core.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/sync.hpp"

namespace mivo::plugin {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The task's headers JSON read as [[name, value], ...] of texts; anything
// else (absent, not JSON, another shape) gives no headers.
HeaderPairs header_pairs_from_json(const std::optional<std::string>& headers_json);

// What a run reads of the task's meta JSON; a key of another JSON type
// counts as absent.
struct RunMeta {
  std::optional<std::string> name;
  bool audio_only = false;  // only the JSON value true
  std::optional<std::string> video_format_id;
  std::optional<std::string> audio_format_id;
  std::optional<std::vector<std::string>> subtitle_langs;  // text items in order
  std::optional<std::string> output_dir;
  std::optional<std::string> payload;
  std::optional<std::string> thumbnail;
};
RunMeta run_meta_from_json(const std::optional<std::string>& meta_json);

// Whether a meta thumbnail is a web address for the thumbnail side task
// (its first four bytes are "http").
bool is_web_thumbnail(std::string_view thumbnail);

// The HLS engine's progress callbacks turned into Progress events: "merging"
// reports 0.9 with speed 0; "downloading" with a total reports done/total x
// 0.9, the bytes so far as eta and a speed resampled at most every 0.5 s
// (0.7 old + 0.3 new). To keep the interface responsive, "downloading"
// reports go out at most once per `interval` (the setting
// progressUpdateMs; 0: every call), and a run never sends more reports,
// the merging one included, than intervals have passed since the reporter
// was made. A report held back goes out when its interval ends, unless a
// later one went out first: a download that stalls still shows what it
// has. Thread-safe: the engine calls it from its segment workers.
class HlsProgressReporter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  HlsProgressReporter(Core core, std::string task_id, std::chrono::milliseconds interval, Now now = {});

  void operator()(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes);

  // Ends the reports of this run: a held one is dropped and later calls
  // (from segment workers still winding down) report nothing. Call it once
  // the engine has returned, before the run's end is reported.
  void finish();

 private:
  struct Counts {
    std::uint64_t done = 0, total = 0, bytes = 0;
  };
  void send_locked(std::chrono::steady_clock::time_point now, Counts counts);
  void send_held();

  Core core_;
  std::string task_id_;
  std::chrono::milliseconds interval_;
  Now now_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_sample_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::uint64_t reports_ = 0;  // "downloading" reports sent
  double speed_ = 0.0;
  std::uint64_t bytes_at_sample_ = 0;
  std::optional<Counts> held_;  // the latest report the pace held back
  bool finished_ = false;
  // Last, so it stops (and a held report that is going out ends) before
  // the rest of the reporter goes.
  DeferredCall held_call_;
};

// Runs one URL task to its end on the calling thread: thumbnail side task,
// download permit, "Running" and TaskStarted, then the engine, then
// complete_task, stop_task (cancelled with the user-paused flag up) or
// fail_task; the permit is released after that report.
void run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                  std::optional<std::string> meta_json, SharedFlag cancel);

// Starts run_download on a detached thread and returns at once.
void start_run_download(Core core, std::string task_id, std::string url, std::optional<std::string> headers_json,
                        std::optional<std::string> meta_json, SharedFlag cancel);

// The download runner init_core installs in the core for resumed tasks.
DownloadRunner download_runner();

}  // namespace mivo::plugin
