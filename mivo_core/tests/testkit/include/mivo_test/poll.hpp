// Waiting for a condition in tests: checks it every few milliseconds until
// it holds or the deadline passes, so a test waits as long as a loaded
// machine needs and no longer, instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace mivo_test {

// True as soon as `done()` is true; false when `limit` passed without it.
template <typename Condition>
bool poll_until(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace mivo_test
