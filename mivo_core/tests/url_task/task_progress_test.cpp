#include "mivo/task_progress.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SpeedEstimator, averages_over_the_last_three_seconds_and_reads_zero_once_the_bytes_stand_still) {
  mivo::SpeedEstimator w;
  const auto t0 = Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes, speed;
  } steps[] = {
      {0ms, 0, 0},                                                       // one sample
      {0ms, 0, 0},                                                       // no time passed
      {50ms, 500, 10000},                                                // 500 bytes in 50 ms
      {1000ms, 1000, 1000}, {2000ms, 3000, 1500}, {3100ms, 5000, 1904},  // the oldest left is t0+1 s: (5000-1000)/2.1
      {5000ms, 5000, 666},                                               // t0+2 s is still in the window: (5000-3000)/3
      {6200ms, 5000, 0},                                                 // nothing came for the whole window: a stall
  };
  for (const auto& s : steps) EXPECT_EQ(w.add(t0 + s.at, s.bytes), s.speed) << s.at.count();
}

struct Seen {
  std::uint64_t speed, bytes;
  double progress;
};

class Pacer : public ::testing::Test {
 protected:
  Clock::time_point start_ = Clock::now();
  std::chrono::milliseconds offset_{0};
  std::mutex mutex_;
  std::vector<Seen> seen_;

  mivo::HlsProgressPacer::Report report() {
    return [this](std::uint64_t speed, std::uint64_t bytes, double progress) {
      std::lock_guard lock(mutex_);
      seen_.push_back({speed, bytes, progress});
    };
  }
  mivo::HlsProgressPacer::Now clock() {
    return [this] { return start_ + offset_; };
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
};

// The reports of one run, the merging one included, never outnumber the
// intervals that have passed since the run began.
TEST_F(Pacer, downloading_reports_are_paced_and_a_run_never_sends_more_than_one_per_interval) {
  struct Case {
    const char* what;
    std::vector<int> at_ms;               // one "downloading" callback at each time
    std::vector<std::uint64_t> reported;  // the callbacks (1-based) that became reports
  } cases[] = {
      {"steady",
       {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000},
       {10, 15, 20}},
      {"short", {100, 400, 900}, {}},
      {"stall then burst", {1000, 4000, 4010, 4020, 4030, 4600}, {1, 2, 6}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    offset_ = {};
    mivo::HlsProgressPacer pacer(report(), 500ms, clock());
    const std::uint64_t total = c.at_ms.size();
    for (std::size_t i = 0; i < c.at_ms.size(); ++i) {
      offset_ = std::chrono::milliseconds(c.at_ms[i]);
      pacer("downloading", i + 1, total, (i + 1) * 1000);
    }
    pacer("merging", 0, 0, 0);
    pacer.finish();
    std::vector<std::uint64_t> reported;
    for (const auto& s : seen())
      if (s.bytes != 0) reported.push_back(s.bytes / 1000);
    EXPECT_EQ(reported, c.reported) << c.what;
    ASSERT_FALSE(seen().empty());
    EXPECT_EQ(seen().back().progress, 0.9) << c.what;  // the merging report
    EXPECT_EQ(seen().back().speed, 0u) << c.what;
  }
}

TEST_F(Pacer, a_stalled_download_reads_zero_bytes_per_second) {
  mivo::HlsProgressPacer pacer(report(), 0ms, clock());
  offset_ = 1000ms;
  pacer("downloading", 1, 10, 1'000'000);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].speed, 1'000'000u);
  // Nothing more arrives: once the estimator's window has passed, the card
  // is told the transfer stands still.
  offset_ = 5000ms;
  const auto until = Clock::now() + 10s;
  while (seen().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1].speed, 0u);
  EXPECT_EQ(seen()[1].bytes, 1'000'000u);
  EXPECT_DOUBLE_EQ(seen()[1].progress, 0.09);
}

TEST_F(Pacer, a_resumed_run_counts_on_from_the_bytes_on_disk_and_never_shows_fewer) {
  mivo::HlsProgressPacer pacer(report(), 0ms, clock());
  pacer.start_from(5'000'000);
  offset_ = 1000ms;
  pacer("downloading", 6, 10, 100'000);
  offset_ = 1500ms;
  pacer("downloading", 7, 10, 50'000);  // a worker's older count, overtaken
  offset_ = 2000ms;
  pacer("downloading", 8, 10, 300'000);
  const auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].bytes, 5'100'000u);
  EXPECT_EQ(s[1].bytes, 5'100'000u);
  EXPECT_EQ(s[2].bytes, 5'300'000u);
  EXPECT_EQ(s[0].speed, 100'000u);  // the speed is this run's own
}

}  // namespace
