// Byte-rate pacing with a token bucket whose capacity is one second of
// transfer. One shared instance per limit: every download that must keep
// to the same limit holds the same RateLimiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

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

  // The same, but gives up once `cancel` (may be null) is raised: it never
  // sleeps longer than a tenth of a second before it reads the flag again.
  // False: cancelled before the bytes could pass; none were taken.
  bool consumed(std::uint64_t n, const std::atomic<bool>* cancel);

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

// Waits until `n` received bytes may pass `limiter` (null: at once). The
// bytes are asked for in slices of at most 16 KiB (and a tenth of the
// rate), so a transfer that reads large chunks gets its share beside ones
// that read small chunks instead of waiting for ever for a bucket they keep
// draining. False: `cancel` (may be null) was raised while waiting.
bool pass_bytes(RateLimiter* limiter, std::uint64_t n, const std::atomic<bool>* cancel);

// The user's speed limit, shared by every download it governs (a core owns
// one, as a session owns its bandwidth): set() swaps in a new limiter, and
// running transfers take it at their next chunk. Thread-safe.
class SpeedLimit {
 public:
  // Bytes per second; 0 lifts the limit.
  void set(std::uint64_t bytes_per_second);
  // The limiter in force now; empty when no limit is set.
  SharedRateLimiter current() const;

  // pass_bytes through the limit as it stands now.
  bool pass(std::uint64_t n, const std::atomic<bool>* cancel) const;

  // How many bytes a transfer starting now should take from its connection
  // at a time: one pass_bytes slice while a limit is in force, so that what
  // leaves the kernel keeps to the limit and not only what is passed on
  // after it; `unlimited` otherwise.
  std::size_t receive_chunk_size(std::size_t unlimited) const;

 private:
  mutable std::shared_mutex mutex_;
  SharedRateLimiter limiter_;
};

using SharedSpeedLimit = std::shared_ptr<SpeedLimit>;

// A new speed limit of `bytes_per_second` (0: none yet).
SharedSpeedLimit make_speed_limit(std::uint64_t bytes_per_second);

}  // namespace mivo
