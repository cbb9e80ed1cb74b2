#include "mivo/rate_limiter.hpp"

#include <algorithm>

namespace mivo {

RateLimiter::RateLimiter(std::uint64_t bytes_per_second, MonotonicClock& clock)
    : rate_(bytes_per_second), clock_(clock), tokens_(static_cast<double>(bytes_per_second)), last_refill_(clock.now()) {}

void RateLimiter::consumed(std::uint64_t n) {
  if (n == 0 || rate_ == 0) return;
  const double rate = static_cast<double>(rate_);
  const double need = static_cast<double>(n);
  // The bucket never holds more than `rate`, so a larger request is let
  // through once the bucket is full and the excess becomes debt.
  const double admit = std::min(need, rate);
  for (;;) {
    std::chrono::duration<double> wait{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = clock_.now();
      const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_refill_).count());
      if (elapsed > 0) {
        tokens_ = std::min(tokens_ + elapsed * rate, rate);
        last_refill_ = now;
      }
      if (tokens_ >= admit) {
        tokens_ -= need;
        return;
      }
      // The extra millisecond keeps a caller from waking a hair too early.
      wait = std::chrono::duration<double>((admit - tokens_) / rate + 0.001);
    }
    clock_.sleep_for(std::chrono::duration_cast<MonotonicClock::duration>(wait));
  }
}

SharedRateLimiter make_rate_limiter(std::uint64_t bytes_per_second) {
  return std::make_shared<RateLimiter>(bytes_per_second);
}

}  // namespace mivo
