/*
 * Keeps one process-wide rate limiter behind a reader-writer lock: the setter swaps a new one in,
 * and readers copy the shared pointer out, so a limiter already handed out stays alive after a
 * later swap.
 */
#include "mivo/rate_limiter.hpp"

#include <shared_mutex>
#include <utility>

namespace mivo {
namespace {

struct GlobalLimiterSlot {
  std::shared_mutex lock;
  SharedRateLimiter limiter;
};

GlobalLimiterSlot& global_slot() {
  static GlobalLimiterSlot slot;
  return slot;
}

}  // namespace

void update_global_limiter_static(SharedRateLimiter limiter) {
  SharedRateLimiter previous;
  {
    std::unique_lock<std::shared_mutex> write(global_slot().lock);
    previous = std::exchange(global_slot().limiter, std::move(limiter));
  }
  // `previous` is released outside the lock.
}

SharedRateLimiter global_limiter() {
  std::shared_lock<std::shared_mutex> read(global_slot().lock);
  return global_slot().limiter;
}

}  // namespace mivo
