#include "mivo/monotonic_clock.hpp"

#include <thread>

namespace mivo {
namespace {

class SystemMonotonicClock final : public MonotonicClock {
 public:
  duration now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

MonotonicClock& system_monotonic_clock() {
  static SystemMonotonicClock clock;
  return clock;
}

}  // namespace mivo
