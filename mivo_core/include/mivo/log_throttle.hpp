// A log line that may repeat many times a second (an accept loop that keeps
// failing) is let through at most once per interval, with the number of
// lines held back since the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace mivo {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // The number of lines held back since the last one let through when the
  // line may be written at `now`; none when it is to be dropped. One thread.
  std::optional<std::uint64_t> pass(Clock::time_point now = Clock::now());

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace mivo
