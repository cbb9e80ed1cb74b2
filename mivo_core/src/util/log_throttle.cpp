#include "mivo/log_throttle.hpp"

namespace mivo {

std::optional<std::uint64_t> LogThrottle::pass(Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const std::uint64_t held = held_back_;
  held_back_ = 0;
  return held;
}

}  // namespace mivo
