#include "mivo/rate_limiter.hpp"

#include <algorithm>
#include <utility>

namespace mivo {
namespace {

// The longest sleep between two looks at a cancel flag.
constexpr std::chrono::milliseconds kCancelCheck{100};
// The largest slice pass_bytes asks for: curl's usual chunk, so transfers
// that read larger chunks compete on equal terms.
constexpr std::uint64_t kLargestSlice = 16 * 1024;

}  // namespace

RateLimiter::RateLimiter(std::uint64_t bytes_per_second, MonotonicClock& clock)
    : rate_(bytes_per_second),
      clock_(clock),
      tokens_(static_cast<double>(bytes_per_second)),
      last_refill_(clock.now()) {}

void RateLimiter::consumed(std::uint64_t n) { (void)consumed(n, nullptr); }

bool RateLimiter::consumed(std::uint64_t n, const std::atomic<bool>* cancel) {
  if (n == 0 || rate_ == 0) return true;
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
        return true;
      }
      // The extra millisecond keeps a caller from waking a hair too early.
      wait = std::chrono::duration<double>((admit - tokens_) / rate + 0.001);
    }
    if (cancel != nullptr) {
      if (cancel->load(std::memory_order_acquire)) return false;
      wait = std::min<std::chrono::duration<double>>(wait, kCancelCheck);
    }
    clock_.sleep_for(std::chrono::duration_cast<MonotonicClock::duration>(wait), nullptr);
  }
}

SharedRateLimiter make_rate_limiter(std::uint64_t bytes_per_second) {
  return std::make_shared<RateLimiter>(bytes_per_second);
}

bool pass_bytes(RateLimiter* limiter, std::uint64_t n, const std::atomic<bool>* cancel) {
  if (limiter == nullptr || limiter->rate() == 0) return true;
  const std::uint64_t slice = std::min(kLargestSlice, std::max<std::uint64_t>(limiter->rate() / 10, 1));
  for (std::uint64_t left = n; left > 0;) {
    const std::uint64_t part = std::min(slice, left);
    if (!limiter->consumed(part, cancel)) return false;
    left -= part;
  }
  return true;
}

void SpeedLimit::set(std::uint64_t bytes_per_second) {
  SharedRateLimiter next = bytes_per_second > 0 ? make_rate_limiter(bytes_per_second) : nullptr;
  std::unique_lock write(mutex_);
  std::swap(limiter_, next);
  write.unlock();  // the previous limiter goes with `next`, outside the lock
}

SharedRateLimiter SpeedLimit::current() const {
  std::shared_lock read(mutex_);
  return limiter_;
}

bool SpeedLimit::pass(std::uint64_t n, const std::atomic<bool>* cancel) const {
  const SharedRateLimiter limiter = current();
  return pass_bytes(limiter.get(), n, cancel);
}

std::size_t SpeedLimit::receive_chunk_size(std::size_t unlimited) const {
  const SharedRateLimiter limiter = current();
  if (limiter == nullptr || limiter->rate() == 0) return unlimited;
  return std::min<std::size_t>(unlimited, kLargestSlice);
}

SharedSpeedLimit make_speed_limit(std::uint64_t bytes_per_second) {
  auto limit = std::make_shared<SpeedLimit>();
  limit->set(bytes_per_second);
  return limit;
}

}  // namespace mivo
