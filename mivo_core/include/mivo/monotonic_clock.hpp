// Monotonic time and sleeping behind a small interface, so code that paces
// or waits can be tested on a clock the test moves itself.
#pragma once

#include <chrono>

namespace mivo {

class MonotonicClock {
 public:
  using duration = std::chrono::steady_clock::duration;

  virtual ~MonotonicClock() = default;
  // Time since an arbitrary fixed point; never goes backwards.
  virtual duration now() = 0;
  // Blocks the calling thread for `d`.
  virtual void sleep_for(duration d) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for. Thread-safe.
MonotonicClock& system_monotonic_clock();

}  // namespace mivo
