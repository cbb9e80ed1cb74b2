// Task progress shared by every URL-task runner: one speed estimator and one
// pacer that turns the HLS engine's callbacks into Progress reports.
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

#include "mivo/monotonic_clock.hpp"
#include "mivo/sync.hpp"

namespace mivo {

// Bytes per second over the last 3 s of (time, cumulative bytes) samples;
// 0 until a second sample, later in time, came, and 0 again once the bytes
// stood still for the whole window (a stalled transfer reads 0 B/s, not
// the speed it last had).
class SpeedEstimator {
 public:
  static constexpr std::chrono::milliseconds kWindow{3000};

  std::uint64_t add(std::chrono::steady_clock::time_point now, std::uint64_t cumulative);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// The HLS engine's progress callbacks turned into reports: "merging" reports
// 0.9 with speed 0 and eta 0; "downloading" with a total reports done/total
// x 0.9, the bytes so far (an earlier run's included, never fewer than an
// earlier report showed) as eta and the estimator's speed; the count of
// finished segments never goes below one a call has told. Reports go out at most once per
// `interval` (0: every call), and a run never sends more of them, the
// merging one included, than intervals have passed since the pacer was
// made; a report held back goes out when its interval ends unless a later
// one went out first. While nothing arrives the last report is repeated
// each estimator window with the speed it then reads, so a stall shows
// 0 B/s. Thread-safe: the engine calls it from its segment workers.
class HlsProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Report = std::function<void(std::uint64_t speed, std::uint64_t bytes, double progress)>;

  // `clock` (which must outlive the pacer) gives the times of the reports.
  HlsProgressPacer(Report report, std::chrono::milliseconds interval, MonotonicClock& clock = system_monotonic_clock());
  ~HlsProgressPacer();
  HlsProgressPacer(const HlsProgressPacer&) = delete;
  HlsProgressPacer& operator=(const HlsProgressPacer&) = delete;

  void operator()(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes);

  // Bytes an earlier run left on disk (the engine counts only what this run
  // fetches): every report's count adds them.
  void start_from(std::uint64_t bytes);
  // A count an earlier report of the task showed: no report shows fewer.
  void show_at_least(std::uint64_t bytes);

  // Ends the reports of this run: a held one is dropped and later calls
  // report nothing. Call it once the engine has returned.
  void finish();

 private:
  struct Counts {
    std::uint64_t done = 0, total = 0, bytes = 0;
  };
  void send_locked(Clock::time_point now, Counts counts);
  void send_held();
  void send_stalled();
  Clock::time_point clock_now() const { return Clock::time_point(clock_.now()); }

  Report report_;
  std::chrono::milliseconds interval_;
  MonotonicClock& clock_;
  SpeedEstimator speed_;
  std::mutex mutex_;
  Clock::time_point started_;
  std::optional<Clock::time_point> last_report_;
  std::uint64_t reports_ = 0;
  std::uint64_t base_bytes_ = 0;
  std::uint64_t shown_bytes_ = 0;  // the most a report has shown
  std::uint64_t most_done_ = 0;    // the most finished segments a call has told
  Counts last_;                    // the counts of the last report
  std::optional<Counts> held_;
  bool finished_ = false;
  // Last, so it stops before the rest of the pacer goes.
  DeferredCall held_call_;
};

}  // namespace mivo
