// Byte-rate pacing with a token bucket whose capacity is one second of
// transfer. One shared instance per limit: every download that must keep
// to the same limit holds the same RateLimiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mivo/monotonic_clock.hpp"

namespace mivo {

class RateLimiter {
 public:
  // A limiter of `bytes_per_second`; it starts with a full bucket, so one
  // second of bytes passes at once. A rate of 0 limits nothing. `clock`
  // (which must outlive the limiter) gives the time and does the waiting.
  explicit RateLimiter(std::uint64_t bytes_per_second, MonotonicClock& clock = system_monotonic_clock());

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Blocks the calling thread until `n` bytes may pass, then takes them from
  // the bucket. A request larger than the bucket waits for a full bucket
  // and leaves it in debt, so later callers repay it and the average rate
  // holds. Never fails.
  void consumed(std::uint64_t n);

  // Bytes per second, fixed at creation.
  std::uint64_t rate() const { return rate_; }

 private:
  const std::uint64_t rate_;
  MonotonicClock& clock_;
  std::mutex mutex_;  // guards tokens_ and last_refill_
  double tokens_;
  MonotonicClock::duration last_refill_;
};

using SharedRateLimiter = std::shared_ptr<RateLimiter>;

// Builds a shared limiter of `bytes_per_second`.
SharedRateLimiter make_rate_limiter(std::uint64_t bytes_per_second);

// Replaces the process-wide limiter slot GLOBAL_LIMITER (empty for no
// limit). Downloads that copied the previous limiter keep it.
void update_global_limiter_static(SharedRateLimiter limiter);

// A copy of the process-wide limiter slot; empty when no limit is set.
SharedRateLimiter global_limiter();

}  // namespace mivo
