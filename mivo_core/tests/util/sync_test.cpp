/*
 * Exercises the thread building blocks: a closable queue, a single-use reply channel, counted
 * permits, a launcher that tracks live bodies, a delayed call and a growing thread pool. Tests
 * force an order between threads with queues, promises and joins where they can, and use short
 * sleeps where a thread has to be seen blocked. Waits that should succeed mostly have generous
 * limits, so a slow machine does not fail them. Counters and flags are read after a join, under a
 * lock or as atomics.
 */
#include "mivo/sync.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivo/fault.hpp"

namespace {

using namespace std::chrono_literals;

TEST(MpscQueue, delivers_every_item_of_several_producers_in_their_order_then_ends_at_close) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto q = std::make_shared<mivo::MpscQueue<std::pair<int, int>>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([q, p] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q->push({p, i}));
    });
  }
  // Holds the next number due from each producer. Only the consumer thread touches it, so it needs
  // no lock. Items of different producers may mix, but those of one must arrive as 0, 1, 2 and so
  // on.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  std::thread consumer([&] {
    // An empty result ends the loop, and that comes only once the queue is closed and drained.
    while (auto item = q->pop()) {
      auto [p, i] = *item;
      EXPECT_EQ(i, next[p]) << "producer " << p;
      next[p] = i + 1;
      ++received;
    }
  });
  for (auto& t : producers) t.join();
  // Closing must wait for the producers, since a push after close is refused and its item would be
  // missing from the 4 * 2000 = 8000 expected.
  q->close();
  consumer.join();
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_FALSE(q->push({0, 0}));
  EXPECT_FALSE(q->pop());
  EXPECT_TRUE(q->is_closed());
}

TEST(MpscQueue, close_keeps_queued_items_and_wakes_a_blocked_consumer) {
  mivo::MpscQueue<int> q;
  // On an open, empty queue try_pop returns at once and pop_for gives up after its time; neither
  // closes it.
  EXPECT_FALSE(q.try_pop());
  EXPECT_FALSE(q.pop_for(20ms));
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  q.close();
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.try_pop(), 2);
  EXPECT_FALSE(q.pop());

  mivo::MpscQueue<int> idle;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_FALSE(idle.pop());
    woke = true;
  });
  // Gives the waiter time to block in pop(). If it starts later than that, it finds the queue
  // closed and the test still passes.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  idle.close();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(OneShot, value_sent_from_another_thread_wakes_the_waiter) {
  auto [tx, rx] = mivo::one_shot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send("reply"));
    // A successful send uses the sender up, so the second one reports failure.
    EXPECT_FALSE(tx.valid());
    EXPECT_FALSE(tx.send("second"));
  });
  EXPECT_EQ(rx.wait(), "reply");
  sender.join();
  EXPECT_FALSE(rx.wait_for(1ms));  // taken once only
}

TEST(OneShot, wait_for_times_out_and_a_late_send_after_the_waiter_left_reports_no_one) {
  auto [tx, rx] = mivo::one_shot<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.wait_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  { auto gone = std::move(rx); }  // the waiter gives up
  // With the receiver gone, send tells the caller that nobody will get the value.
  EXPECT_FALSE(tx.send(5));
}

TEST(OneShot, dropped_sender_ends_the_wait_at_once) {
  auto [tx, rx] = mivo::one_shot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    // Moved into a local, the sender is destroyed as the body ends, without having sent anything.
    auto drop = std::move(tx);
  });
  auto start = std::chrono::steady_clock::now();
  // Returning in under 30 s shows that the dropped sender ended the wait, not the 60 s limit.
  EXPECT_FALSE(rx.wait_for(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  dropper.join();

  auto [tx2, rx2] = mivo::one_shot<int>();
  EXPECT_TRUE(tx2.send(9));  // the receiver exists, so it is delivered
  EXPECT_EQ(rx2.wait(), 9);
}

TEST(Semaphore, counts_permits_and_returns_them_when_released) {
  auto sem = mivo::Semaphore::create(2);
  EXPECT_EQ(sem->total(), 2u);
  auto a = sem->acquire();
  auto b = sem->try_acquire();
  ASSERT_TRUE(b);
  EXPECT_EQ(sem->available(), 0u);
  EXPECT_FALSE(sem->try_acquire());
  EXPECT_FALSE(sem->try_acquire_for(10ms));
  b->release();
  EXPECT_FALSE(b->held());
  b->release();  // harmless twice
  EXPECT_EQ(sem->available(), 1u);
  {
    // A move hands the permit over without returning it: one stays free while `moved` holds the
    // other, and the end of the block brings the count to 2.
    auto moved = std::move(a);
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(sem->available(), 1u);
  }
  EXPECT_EQ(sem->available(), 2u);
}

TEST(Semaphore, acquire_blocks_until_another_thread_releases) {
  auto sem = mivo::Semaphore::create(1);
  auto held = sem->acquire();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto p = sem->acquire();
    got = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  held.release();
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter's own permit went back when its body ended, before the join returned.
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, permits_and_waiters_stay_with_their_semaphore_after_a_swap) {
  std::shared_ptr<mivo::Semaphore> slot = mivo::Semaphore::create(1);
  std::weak_ptr<mivo::Semaphore> old_weak = slot;

  auto running = slot->acquire();  // a body that started on the old semaphore
  std::atomic<bool> waiter_started{false};
  // The capture copies the pointer, so the thread stays with the old semaphore when `slot` is
  // replaced below.
  std::thread waiter([sem = slot, &waiter_started] {  // waits on the old one
    auto p = sem->acquire();
    waiter_started = true;
  });

  slot = mivo::Semaphore::create(3);  // the limit changes
  EXPECT_FALSE(old_weak.expired());   // kept alive by the permit and the waiter
  EXPECT_EQ(running.semaphore(), old_weak.lock());
  EXPECT_EQ(slot->available(), 3u);

  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter_started);  // the new semaphore's permits do not help it
  running.release();             // back to the old semaphore
  waiter.join();
  EXPECT_TRUE(waiter_started);
  EXPECT_EQ(slot->available(), 3u);
  // The permit object is still in scope, so a released permit must no longer keep its semaphore
  // alive.
  EXPECT_TRUE(old_weak.expired());
}

TEST(TaskLauncher, counts_live_bodies_until_they_end_also_by_a_fault) {
  auto reports = std::make_shared<mivo::MpscQueue<std::string>>();
  // The hook collects fault messages in a queue, because they arrive on the thread of the failing
  // body.
  mivo::set_fault_hook([reports](const mivo::FaultReport& r) { reports->push(r.message); });
  mivo::TaskLauncher launcher;
  auto gate = std::make_shared<mivo::MpscQueue<int>>();
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 6; ++i) {
    launcher.launch("body.cpp:1:1", [gate, finished, i] {
      // Each body blocks here until a number is pushed, so all 6 are alive for the checks below.
      // The number itself is not used.
      gate->pop();
      if (i == 0) throw std::runtime_error("body failed");
      ++*finished;
    });
  }
  EXPECT_EQ(launcher.alive(), 6u);
  EXPECT_FALSE(launcher.wait_idle(20ms));

  const mivo::TaskLauncher copy = launcher;  // copies share one count
  // Capturing starts before the bodies are let go, or the fault line could be printed too early to
  // be caught.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) gate->push(i);
  EXPECT_TRUE(copy.wait_idle(30s));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(launcher.alive(), 0u);
  // Body 0 throws before its increment, which leaves 6 - 1 = 5, yet it still counts as ended.
  EXPECT_EQ(*finished, 5);
  EXPECT_EQ(reports->pop_for(10s), "body failed");
  EXPECT_EQ(err, "[mivo] PANIC: body failed at body.cpp:1:1\n");
  // Faults in later tests must not go on feeding this test's queue.
  mivo::set_fault_hook({});
}

TEST(TaskLauncher, body_captures_are_released_before_it_counts_as_ended) {
  mivo::TaskLauncher launcher;
  auto capture = std::make_shared<int>(1);
  std::weak_ptr<int> watch = capture;
  // The move leaves the body as the only owner of the value, so `watch` expires exactly when the
  // body's captures are destroyed.
  launcher.launch([capture = std::move(capture)] { EXPECT_EQ(*capture, 1); });
  ASSERT_TRUE(launcher.wait_idle(30s));
  // If the count dropped before the captures were destroyed, wait_idle could return while the
  // value was still alive.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(launcher.wait_idle(0ms));
}

// The held call runs once its delay has passed; a later hold takes its place.
TEST(DeferredCall, runs_the_latest_held_call_once_its_delay_has_passed) {
  mivo::DeferredCall deferred;
  std::mutex mutex;
  std::condition_variable ran;
  std::vector<int> calls;
  auto record = [&](int n) {
    return [&, n] {
      {
        std::lock_guard lock(mutex);
        calls.push_back(n);
      }
      // Notifying after the lock is released lets the woken thread take the mutex at once.
      ran.notify_all();
    };
  };
  deferred.hold(200ms, record(1));
  deferred.hold(20ms, record(2));  // replaces the first, and its time
  {
    std::unique_lock lock(mutex);
    // The predicate also covers a call that ran before this wait began, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(ran.wait_for(lock, 5s, [&] { return !calls.empty(); }));
  }
  deferred.hold(10ms, record(3));  // the waiter serves later holds too
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ran.wait_for(lock, 5s, [&] { return calls.size() >= 2; }));
  }
  // Close waits for a running call, and the calls take this mutex, so it has to come before the
  // lock below.
  deferred.close();
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, (std::vector<int>{2, 3}));
}

// Neither a cancelled call nor one that waits at close ever runs, and a
// hold after close is refused; close waits for a call that is running.
TEST(DeferredCall, cancel_and_close_take_a_waiting_call_back) {
  // Declared outside the block so that it outlives the deferred call and can be checked after it
  // is gone.
  std::atomic<int> runs{0};
  {
    mivo::DeferredCall deferred;
    deferred.hold(50ms, [&] { ++runs; });
    deferred.cancel();
    deferred.hold(50ms, [&] { ++runs; });
    deferred.close();
    deferred.hold(0ms, [&] { ++runs; });
  }
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    mivo::DeferredCall deferred;
    deferred.hold(0ms, [&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    while (!started) std::this_thread::yield();
    // The flag was seen before this, so the call is inside its 100 ms sleep or just past it, and
    // close must not return until it is done.
    deferred.close();
    EXPECT_TRUE(finished) << "close returned while the call ran";
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, 0);
}

TEST(ThreadPool, a_blocked_body_does_not_hold_up_the_ones_after_it) {
  mivo::ThreadPool pool("test pool", 8, 1);
  std::promise<void> release;
  // The first body waits on a promise that only the second fulfils, so the pool has to start
  // another thread while one is blocked.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_done;
  // The first body waits for the second; with a fixed single thread this
  // would never finish.
  pool.submit([&] {
    released.wait();
    first_done.set_value();
  });
  pool.submit([&] { release.set_value(); });
  EXPECT_EQ(first_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(pool.thread_count(), 2u);
}

TEST(ThreadPool, never_grows_past_its_limit_and_queues_the_rest) {
  mivo::ThreadPool pool("test pool", 2);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> running{0}, peak{0}, finished{0};
  for (int i = 0; i < 6; ++i)
    pool.submit([&] {
      int now = ++running;
      int p = peak.load();
      // Raises the peak without a lock. A failed exchange reloads p and the test runs again: with
      // now = 2 and p = 1 it stores 2, but if another thread stored 2 first, p becomes 2 and the
      // loop ends.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Keeps the running bodies in place, so 2 hold the threads while the other 4 have to queue.
      gate.wait();
      --running;
      ++finished;
    });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_EQ(finished.load(), 0);
  open.set_value();
  deadline = std::chrono::steady_clock::now() + 10s;
  while (finished < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), 6);
  // Checked after all 6 have run, so it also covers the queued bodies that started once the gate
  // was open.
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(ThreadPool, a_body_that_throws_ends_alone_and_the_thread_goes_on) {
  mivo::ThreadPool pool("test pool", 1, 1);
  // The limit is one thread, so the next body can only run if the pool survives this exception.
  pool.submit([] { throw std::runtime_error("body fault"); });
  std::promise<int> after;
  pool.submit([&] { after.set_value(7); });
  auto f = after.get_future();
  // Waiting with a limit first makes a stuck pool fail the test here instead of blocking forever
  // in get().
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ThreadPool, queued_work_finishes_before_the_pool_is_gone) {
  std::atomic<int> done{0};
  {
    // The bodies take at least 1 ms each on a single thread, so work is likely still queued when
    // the block ends and the pool's destructor has to see it through.
    mivo::ThreadPool pool("test pool", 1, 1);
    for (int i = 0; i < 20; ++i)
      pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(ThreadPool, run_hands_back_the_result_or_what_the_body_threw) {
  mivo::ThreadPool pool("test pool", 2);
  std::future<int> answer = pool.run([] { return 42; });
  // The return type is spelled out because a body that only throws would be deduced as void, and
  // the future would not be a future<int>. The exception travels in the future and is thrown again
  // by get().
  std::future<int> fault = pool.run([]() -> int { throw std::runtime_error("lookup fault"); });
  EXPECT_EQ(answer.get(), 42);
  EXPECT_THROW(fault.get(), std::runtime_error);
}

}  // namespace
