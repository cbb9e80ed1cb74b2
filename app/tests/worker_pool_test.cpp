/*
 * Exercises the pool's growth, its thread limit, its handling of a throwing body and its shutdown.
 * The tests hold bodies back with promises and shared futures, then watch from the test thread
 * through atomics, futures and time limits.
 */
#include "worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {
using mivo_shell::WorkerPool;
using namespace std::chrono_literals;

TEST(WorkerPool, a_blocked_body_does_not_hold_up_the_ones_after_it) {
  WorkerPool pool(1, 8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_done;
  // The first body waits for the second; with a fixed single thread this
  // would never finish.
  pool.submit([&] {
    released.wait();
    first_done.set_value();
  });
  pool.submit([&] { release.set_value(); });
  EXPECT_EQ(first_done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(pool.thread_count(), 2u);
}

TEST(WorkerPool, never_grows_past_its_limit_and_queues_the_rest) {
  WorkerPool pool(0, 2);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> running{0}, peak{0}, finished{0};
  for (int i = 0; i < 6; ++i)
    pool.submit([&] {
      int now = ++running;
      int p = peak.load();
      // Raises the peak to `now` unless another body has already recorded more. A failed exchange
      // reloads `p`, so with peak 1 and now 2 the loop retries until 2 is stored or a value of at
      // least 2 is seen.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      gate.wait();
      --running;
      ++finished;
    });
  // Gives the bodies time to start; the gate is still shut, so none can have finished.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_EQ(finished.load(), 0);
  open.set_value();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (finished < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), 6);
  EXPECT_LE(peak.load(), 2);
}

TEST(WorkerPool, a_body_that_throws_ends_alone_and_the_thread_goes_on) {
  // With a limit of one thread, the second body runs only if the throw doesn't cost the pool that
  // thread.
  WorkerPool pool(1, 1);
  pool.submit([] { throw std::runtime_error("body fault"); });
  std::promise<int> after;
  pool.submit([&] { after.set_value(7); });
  auto f = after.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

TEST(WorkerPool, queued_work_finishes_before_the_pool_is_gone) {
  std::atomic<int> done{0};
  {
    // The inner scope makes the pool's destructor run before the count is read, and `done`
    // outlives the threads that use it.
    WorkerPool pool(1, 1);
    for (int i = 0; i < 20; ++i)
      pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
