/*
 * Posts work to a MainQueue from other threads and from running work, then iterates the queue's
 * GLib context on the test thread and checks where and in what order the work ran. Each test makes
 * its own context, and the queue's block ends before the context is released. The result vectors
 * need no lock, because only work run by the test thread writes to them.
 */
#include "main_queue.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {
using mivo_shell::MainQueue;

// Runs `context` until `done` holds or five seconds pass.
bool iterate_until(GMainContext* context, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking, so the deadline is still checked when nothing is
    // pending.
    g_main_context_iteration(context, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(MainQueue, work_runs_on_the_context_thread_in_posting_order) {
  GMainContext* context = g_main_context_new();
  std::vector<int> seen;
  std::thread::id runner;
  {
    MainQueue queue(context);
    std::thread poster([&] {
      for (int i = 0; i < 500; ++i)
        queue.post([&seen, &runner, i] {
          seen.push_back(i);
          runner = std::this_thread::get_id();
        });
    });
    // Joining first means that all 500 items are queued before any of them runs.
    poster.join();
    ASSERT_TRUE(iterate_until(context, [&] { return seen.size() == 500; }));
  }
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
  // The work must have run on the thread that iterates the context, not on the one that posted it.
  EXPECT_EQ(runner, std::this_thread::get_id());
  g_main_context_unref(context);
}

TEST(MainQueue, each_posting_thread_keeps_its_own_order_while_the_queue_drains) {
  GMainContext* context = g_main_context_new();
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::pair<int, int>> seen;  // (thread, sequence); touched on this thread only
  {
    MainQueue queue(context);
    // Holds the posters back until all of them exist, so that their posts overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) queue.post([&seen, t, i] { seen.emplace_back(t, i); });
      });
    go = true;
    // Drain while the posters are still posting.
    ASSERT_TRUE(iterate_until(context, [&] { return seen.size() == kThreads * kEach; }));
    // The last item can run before its post call has returned, so the posters must be joined while
    // the queue still exists.
    for (auto& p : posters) p.join();
  }
  std::vector<int> next(kThreads, 0);
  // next[t] is the number due from thread t. Threads may interleave freely: (0,0), (3,0), (0,1)
  // passes, while (0,1) before (0,0) fails.
  for (auto [t, i] : seen) ASSERT_EQ(i, next[t]++) << "thread " << t;
  g_main_context_unref(context);
}

TEST(MainQueue, work_posted_by_work_runs_after_what_was_queued_before_it) {
  GMainContext* context = g_main_context_new();
  std::vector<std::string> seen;
  {
    MainQueue queue(context);
    // Nothing runs until the context is iterated, so "b" is already queued when "a" posts "c". The
    // post also comes from inside running work, which must not deadlock.
    queue.post([&] {
      seen.push_back("a");
      queue.post([&] { seen.push_back("c"); });
    });
    queue.post([&] { seen.push_back("b"); });
    ASSERT_TRUE(iterate_until(context, [&] { return seen.size() == 3; }));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  g_main_context_unref(context);
}

}  // namespace
