#include "mivo/rate_limiter.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

double seconds_since(Clock::time_point start) { return Seconds(Clock::now() - start).count(); }

// Bounds are loose on purpose: the machine may be busy or sanitised. The
// lower bounds are what pacing guarantees; the upper ones catch a limiter
// that waits far too long.

TEST(RateLimiter, full_bucket_passes_then_chunks_follow_the_rate) {
  mivo::RateLimiter limiter(1'000'000);
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) limiter.consumed(100'000);
  EXPECT_LT(seconds_since(start), 0.2) << "one second of bytes should pass at once";

  // 1,100,000 bytes cannot pass before 0.1 s, whatever the scheduling.
  limiter.consumed(100'000);
  const double eleventh = seconds_since(start);
  EXPECT_GE(eleventh, 0.099);
  EXPECT_LT(eleventh, 0.5);

  for (int i = 0; i < 4; ++i) limiter.consumed(100'000);
  const double paced = seconds_since(start);
  EXPECT_GE(paced, 0.499);  // five chunks beyond the bucket at one per 0.1 s
  EXPECT_LT(paced, 1.5);
}

TEST(RateLimiter, idle_time_refills_at_most_one_second_of_bytes) {
  mivo::RateLimiter limiter(1'000'000);
  limiter.consumed(1'000'000);  // drain the initial bucket
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // 1.3 s idle: the bucket holds 1,000,000 bytes, not 1,300,000.
  const auto start = Clock::now();
  limiter.consumed(1'000'000);
  EXPECT_LT(seconds_since(start), 0.15);
  limiter.consumed(200'000);
  EXPECT_GE(seconds_since(start), 0.19);
}

TEST(RateLimiter, zero_bytes_and_zero_rate_complete_at_once) {
  mivo::RateLimiter unlimited(0);
  mivo::RateLimiter slow(10);
  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) unlimited.consumed(1'000'000'000);
  slow.consumed(10);  // drains it
  for (int i = 0; i < 1000; ++i) slow.consumed(0);
  EXPECT_LT(seconds_since(start), 0.2);
}

TEST(RateLimiter, request_larger_than_the_rate_completes_and_is_repaid) {
  mivo::RateLimiter limiter(4'000'000);
  // A request of 2.5 s worth on a full bucket passes and leaves a debt.
  auto big = std::async(std::launch::async, [&] { limiter.consumed(10'000'000); });
  ASSERT_EQ(big.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // The debt of 6,000,000 bytes (1.5 s) is repaid before the next bytes pass.
  const auto start = Clock::now();
  auto next = std::async(std::launch::async, [&] { limiter.consumed(400'000); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 1.4);
  EXPECT_LT(waited, 3.5);
}

TEST(RateLimiter, oversized_request_on_an_empty_bucket_waits_for_a_full_one) {
  mivo::RateLimiter limiter(2'000'000);
  limiter.consumed(2'000'000);
  const auto start = Clock::now();
  auto big = std::async(std::launch::async, [&] { limiter.consumed(5'000'000); });
  ASSERT_EQ(big.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 2.5);
}

TEST(RateLimiter, threads_sharing_one_limiter_keep_to_its_rate_together) {
  auto limiter = mivo::make_rate_limiter(2'000'000);
  constexpr int kThreads = 4;
  constexpr int kChunks = 15;
  constexpr std::uint64_t kChunk = 50'000;  // 3,000,000 bytes in all
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([limiter] {
      for (int i = 0; i < kChunks; ++i) limiter->consumed(kChunk);
    });
  }
  for (auto& t : threads) t.join();
  // 2,000,000 bytes of burst, the remaining 1,000,000 at 2,000,000 B/s.
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.49);
  EXPECT_LT(elapsed, 2.5);
}

TEST(GlobalLimiter, replacement_reaches_new_readers_while_old_copies_stay_valid) {
  mivo::update_global_limiter_static(mivo::make_rate_limiter(5'000'000));
  mivo::SharedRateLimiter running = mivo::global_limiter();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->rate(), 5'000'000u);

  mivo::update_global_limiter_static(nullptr);
  EXPECT_EQ(mivo::global_limiter(), nullptr);
  // The download that copied the old limiter keeps its limit.
  EXPECT_EQ(running->rate(), 5'000'000u);
  running->consumed(1'000);

  mivo::update_global_limiter_static(mivo::make_rate_limiter(7));
  ASSERT_NE(mivo::global_limiter(), nullptr);
  EXPECT_EQ(mivo::global_limiter()->rate(), 7u);
  EXPECT_NE(mivo::global_limiter(), running);
  mivo::update_global_limiter_static(nullptr);
}

TEST(GlobalLimiter, concurrent_readers_and_writers_always_see_a_whole_limiter) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 2000; ++i) {
      mivo::update_global_limiter_static(i % 3 == 0 ? nullptr : mivo::make_rate_limiter(i * 1000));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto l = mivo::global_limiter();
        if (l && (l->rate() == 0 || l->rate() % 1000 != 0)) ++bad;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  mivo::update_global_limiter_static(nullptr);
}

}  // namespace
