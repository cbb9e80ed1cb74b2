// A clock that tests move themselves, for the code that paces or waits (the
// speed limit, the HLS engine's retry pauses, the progress pacing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "mivo/monotonic_clock.hpp"

namespace mivo_test {

// Time that passes only when someone sleeps or the test advances it, so the
// pauses and the pacing are checked exactly, however busy the machine is.
// With `real_pause` each sleep also takes a real millisecond, so the
// threads of a download keep their pace to each other.
class ManualClock final : public mivo::MonotonicClock {
 public:
  duration now() override { return duration(now_.load()); }
  void sleep_for(duration d, const std::atomic<bool>*) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
    now_ += d.count();
    if (real_pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    now_ += std::chrono::duration_cast<duration>(d).count();
  }
  void set(duration since_start) { now_ = (kStart + since_start).count(); }

  // Each sleep so far, in whole milliseconds.
  std::vector<std::uint64_t> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  bool real_pause = false;

 private:
  static constexpr duration kStart = std::chrono::seconds(1);
  std::atomic<duration::rep> now_{kStart.count()};
  std::mutex mutex_;
  std::vector<std::uint64_t> sleeps_;
};

}  // namespace mivo_test
