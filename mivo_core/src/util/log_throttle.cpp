/*
 * Passes at most one call per interval and returns how many were held back since.
 */
#include "mivo/log_throttle.hpp"

#include <utility>

namespace mivo {

std::optional<std::uint64_t> LogThrottle::pass(Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_back_, 0);
}

}  // namespace mivo
