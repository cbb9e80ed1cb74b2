// Monotonic time and sleeping behind a small interface, so code that paces
// or waits (the speed limit, the retry pauses, the progress pacing) can be
// tested on a clock the test moves itself.
#pragma once

#include <atomic>
#include <chrono>

namespace mivo {

class MonotonicClock {
 public:
  using duration = std::chrono::steady_clock::duration;

  virtual ~MonotonicClock() = default;
  // Time since an arbitrary fixed point; never goes backwards.
  virtual duration now() = 0;
  // Blocks the calling thread for `d`, or less once `cancel` (may be null)
  // is raised.
  virtual void sleep_for(duration d, const std::atomic<bool>* cancel) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for, looking at a
// cancel flag every 50 ms. Thread-safe.
MonotonicClock& system_monotonic_clock();

}  // namespace mivo
