/*
 * Serves one process-wide steady clock whose sleep can be cut short by a flag.
 */
#include "mivo/monotonic_clock.hpp"

#include <algorithm>
#include <thread>

namespace mivo {
namespace {

class SystemMonotonicClock final : public MonotonicClock {
 public:
  duration now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void sleep_for(duration d, const std::atomic<bool>* cancel) override {
    if (cancel == nullptr) return std::this_thread::sleep_for(d);
    const auto until = std::chrono::steady_clock::now() + d;
    while (!cancel->load(std::memory_order_relaxed)) {
      const duration left = until - std::chrono::steady_clock::now();
      if (left <= duration::zero()) return;
      // Sleeps in slices of at most 50 ms so the flag is seen soon: 120 ms left becomes about 50,
      // 50 and 20.
      std::this_thread::sleep_for(std::min<duration>(left, std::chrono::milliseconds(50)));
    }
  }
};

}  // namespace

MonotonicClock& system_monotonic_clock() {
  static SystemMonotonicClock clock;
  return clock;
}

}  // namespace mivo
