#include "mivo/rate_limiter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_test/manual_clock.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

using mivo_test::ManualClock;

// The clock's reading in seconds.
double seconds(ManualClock& clock) { return Seconds(clock.now()).count(); }

// Each wait may overshoot by the limiter's safety millisecond.
constexpr double kSlack = 0.0015;

TEST(RateLimiter, full_bucket_passes_then_chunks_follow_the_rate) {
  ManualClock clock;
  mivo::RateLimiter limiter(1'000'000, clock);
  const double start = seconds(clock);
  for (int i = 0; i < 10; ++i) limiter.consumed(100'000);
  EXPECT_EQ(clock.sleeps().size(), 0u) << "one second of bytes should pass at once";

  // 1,100,000 bytes cannot pass before 0.1 s.
  limiter.consumed(100'000);
  EXPECT_NEAR(seconds(clock) - start, 0.1, kSlack);

  for (int i = 0; i < 4; ++i) limiter.consumed(100'000);
  // Five chunks beyond the bucket at one per 0.1 s.
  EXPECT_GE(seconds(clock) - start, 0.5 - 1e-9);
  EXPECT_LE(seconds(clock) - start, 0.5 + 5 * kSlack);
}

TEST(RateLimiter, idle_time_refills_at_most_one_second_of_bytes) {
  ManualClock clock;
  mivo::RateLimiter limiter(1'000'000, clock);
  limiter.consumed(1'000'000);  // drain the initial bucket
  clock.advance(Seconds(1.3));
  // 1.3 s idle: the bucket holds 1,000,000 bytes, not 1,300,000.
  const double start = seconds(clock);
  limiter.consumed(1'000'000);
  EXPECT_EQ(clock.sleeps().size(), 0u);
  limiter.consumed(200'000);
  EXPECT_NEAR(seconds(clock) - start, 0.2, kSlack);
}

TEST(RateLimiter, zero_bytes_and_zero_rate_complete_at_once) {
  ManualClock clock;
  mivo::RateLimiter unlimited(0, clock);
  mivo::RateLimiter slow(10, clock);
  for (int i = 0; i < 1000; ++i) unlimited.consumed(1'000'000'000);
  slow.consumed(10);  // drains it
  for (int i = 0; i < 1000; ++i) slow.consumed(0);
  EXPECT_EQ(clock.sleeps().size(), 0u);
}

TEST(RateLimiter, request_larger_than_the_rate_completes_and_is_repaid) {
  ManualClock clock;
  mivo::RateLimiter limiter(4'000'000, clock);
  // A request of 2.5 s worth on a full bucket passes and leaves a debt.
  limiter.consumed(10'000'000);
  EXPECT_EQ(clock.sleeps().size(), 0u);

  // The debt of 6,000,000 bytes is repaid before the next 400,000 pass:
  // 6,400,000 bytes at 4,000,000 B/s.
  const double start = seconds(clock);
  limiter.consumed(400'000);
  EXPECT_NEAR(seconds(clock) - start, 1.6, kSlack);
}

TEST(RateLimiter, oversized_request_on_an_empty_bucket_waits_for_a_full_one) {
  ManualClock clock;
  mivo::RateLimiter limiter(2'000'000, clock);
  limiter.consumed(2'000'000);
  const double start = seconds(clock);
  limiter.consumed(5'000'000);
  EXPECT_NEAR(seconds(clock) - start, 1.0, kSlack);
}

TEST(RateLimiter, threads_sharing_one_limiter_keep_to_its_rate_together) {
  ManualClock clock;
  auto limiter = std::make_shared<mivo::RateLimiter>(2'000'000, clock);
  constexpr int kThreads = 4;
  constexpr int kChunks = 15;
  constexpr std::uint64_t kChunk = 50'000;  // 3,000,000 bytes in all
  const double start = seconds(clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([limiter] {
      for (int i = 0; i < kChunks; ++i) limiter->consumed(kChunk);
    });
  }
  for (auto& t : threads) t.join();
  // 2,000,000 bytes of burst, the remaining 1,000,000 at 2,000,000 B/s: at
  // least 0.5 s must have passed. (Sleeping threads all move this clock, so
  // it may show more.)
  EXPECT_GE(seconds(clock) - start, 0.5 - 1e-9);
}

TEST(RateLimiter, the_system_clock_paces_too) {
  // Only a lower bound: a busy machine can make this slower, never faster.
  mivo::RateLimiter limiter(1'000'000);
  const auto start = Clock::now();
  limiter.consumed(1'000'000);
  limiter.consumed(100'000);
  EXPECT_GE(Seconds(Clock::now() - start).count(), 0.099);
}

// A pause while the limiter holds a chunk: the wait is cut into sleeps of
// at most a tenth of a second, and the raised flag ends it without taking
// the bytes.
TEST(RateLimiter, a_raised_cancel_flag_ends_the_wait_within_a_tenth_of_a_second) {
  std::atomic<bool> cancel{false};
  struct PausingClock final : mivo::MonotonicClock {
    ManualClock inner;
    std::atomic<bool>* flag = nullptr;
    double longest = 0;
    duration now() override { return inner.now(); }
    void sleep_for(duration d, const std::atomic<bool>* cancel) override {
      longest = std::max(longest, Seconds(d).count());
      inner.sleep_for(d, cancel);
      flag->store(true);  // the user pauses during the first sleep
    }
  } clock;
  clock.flag = &cancel;
  mivo::RateLimiter limiter(1'000, clock);
  ASSERT_TRUE(limiter.consumed(1'000, &cancel));  // the full bucket passes at once
  EXPECT_FALSE(limiter.consumed(800, &cancel)) << "0.8 s of bytes passed after 0.1 s";
  EXPECT_EQ(clock.inner.sleeps().size(), 1u);
  EXPECT_LE(clock.longest, 0.1 + 1e-9);
  // Nothing was taken: after the bucket refills, 1,000 bytes pass at once.
  clock.inner.advance(Seconds(1));
  cancel = false;
  EXPECT_TRUE(limiter.consumed(1'000, &cancel));
  EXPECT_EQ(clock.inner.sleeps().size(), 1u);
}

// Downloads that read 256 KiB chunks share the limit with ones that read
// 16 KiB chunks (curl's usual size). Asked for whole, the large chunk
// needs 256 KiB in the bucket, which the small readers never leave: it
// would wait as long as they run.
TEST(RateLimiter, large_chunk_readers_get_their_share_beside_small_chunk_readers) {
  auto limiter = std::make_shared<mivo::RateLimiter>(1'000'000);
  limiter->consumed(1'000'000);  // the initial bucket is spent
  std::atomic<bool> stop{false};
  auto reader = [&](std::uint64_t chunk) {
    return std::async(std::launch::async, [&, chunk] {
      std::uint64_t passed = 0;
      while (mivo::pass_bytes(limiter.get(), chunk, &stop)) passed += chunk;
      return passed;
    });
  };
  const auto start = Clock::now();
  auto large = reader(256 * 1024);
  auto small = reader(16 * 1024);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  const double elapsed = Seconds(Clock::now() - start).count();
  const std::uint64_t large_bytes = large.get();
  const std::uint64_t small_bytes = small.get();
  const double total = static_cast<double>(large_bytes + small_bytes);
  EXPECT_GE(static_cast<double>(large_bytes), 0.2 * total) << large_bytes << " of " << total;
  EXPECT_LE(total, 1'000'000 * elapsed * 1.1) << "together they kept to the limit";
}

TEST(SpeedLimit, replacement_reaches_new_readers_while_old_copies_stay_valid) {
  mivo::SpeedLimit limit;
  EXPECT_EQ(limit.current(), nullptr) << "a new limit limits nothing";
  limit.set(5'000'000);
  mivo::SharedRateLimiter running = limit.current();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->rate(), 5'000'000u);

  limit.set(0);
  EXPECT_EQ(limit.current(), nullptr);
  // A copy in hand stays a whole, working limiter.
  EXPECT_EQ(running->rate(), 5'000'000u);
  running->consumed(1'000);

  limit.set(7);
  ASSERT_NE(limit.current(), nullptr);
  EXPECT_EQ(limit.current()->rate(), 7u);
  EXPECT_NE(limit.current(), running);
}

// Each owner keeps its own limit: setting one leaves the other as it was.
TEST(SpeedLimit, two_limits_are_independent) {
  const mivo::SharedSpeedLimit first = mivo::make_speed_limit(1'000);
  const mivo::SharedSpeedLimit second = mivo::make_speed_limit(0);
  second->set(9'000);
  ASSERT_NE(first->current(), nullptr);
  EXPECT_EQ(first->current()->rate(), 1'000u);
  first->set(0);
  EXPECT_EQ(first->current(), nullptr);
  ASSERT_NE(second->current(), nullptr);
  EXPECT_EQ(second->current()->rate(), 9'000u);
  EXPECT_EQ(first->receive_chunk_size(1 << 20), 1u << 20) << "no limit: the caller's chunk";
  EXPECT_EQ(second->receive_chunk_size(1 << 20), 16u * 1024) << "a limit: one slice";
}

TEST(SpeedLimit, concurrent_readers_and_writers_always_see_a_whole_limiter) {
  mivo::SpeedLimit limit;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 2000; ++i) limit.set(i % 3 == 0 ? 0 : i * 1000);
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto l = limit.current();
        if (l && (l->rate() == 0 || l->rate() % 1000 != 0)) ++bad;
        if (!limit.pass(1, nullptr)) ++bad;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
