/*
 * Checks when a gate holds the threads that wait on it and what lets them go. Steps are holds that
 * end with their scope, and an announced set-up also holds waiters while no step is running. Each
 * waiter runs on its own thread and is observed through a future, so a test can change the gate,
 * the cancel flag or the readiness flag in between.
 */
#include "mivo/setup_gate.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using mivo::SetupGate;

// A waiter on its own thread; done once wait() has returned.
std::future<void> waiter(const std::shared_ptr<SetupGate>& gate, std::shared_ptr<std::atomic<bool>> cancel,
                         std::function<bool()> ready = {}) {
  // The future's destructor joins the thread, so a wait that never ends hangs the test after its
  // failed expectation. The captured pointers keep the gate and the flag alive for the thread.
  return std::async(std::launch::async, [gate, cancel, ready] { gate->wait(cancel, ready); });
}

// A success here costs the full 300 ms, while ends() returns as soon as the waiter does.
bool still_waiting(std::future<void>& f) { return f.wait_for(300ms) == std::future_status::timeout; }
bool ends(std::future<void>& f) { return f.wait_for(10s) == std::future_status::ready; }

TEST(SetupGate, a_waiter_passes_at_once_unless_a_step_runs_or_a_set_up_is_expected) {
  auto gate = SetupGate::create();
  EXPECT_FALSE(gate->running());
  auto open = waiter(gate, nullptr, [] { return false; });
  EXPECT_TRUE(ends(open)) << "nothing runs and nothing is expected";

  // Held in an optional so that reset() can end the step in the middle of the test.
  std::optional<SetupGate::Hold> step = gate->hold();
  EXPECT_TRUE(gate->running());
  auto held = waiter(gate, nullptr);
  EXPECT_TRUE(still_waiting(held)) << "a running step holds the waiter";
  step.reset();
  EXPECT_FALSE(gate->running());
  EXPECT_TRUE(ends(held));
}

// An expected set-up holds a waiter whose `ready` says no, until the last
// step has ended or `ready` says yes.
TEST(SetupGate, an_expected_set_up_holds_a_waiter_until_its_last_step_or_readiness) {
  struct Case {
    const char* what;
    bool end_by_last_step;
  } cases[] = {{"the last step ends", true}, {"the runtime is there", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = SetupGate::create();
    // The 60 s lie well beyond the 10 s that ends() allows, so the expectation running out cannot
    // be what frees the waiter.
    gate->expect(60s);
    auto there = std::make_shared<std::atomic<bool>>(false);
    auto waiting = waiter(gate, nullptr, [there] { return there->load(); });
    { const SetupGate::Hold part = gate->hold(); }
    EXPECT_TRUE(still_waiting(waiting)) << "a part step ends no expected set-up";
    if (c.end_by_last_step) {
      // The hold dies at once with this block, and it is that end which opens the gate.
      const SetupGate::Hold last = gate->hold(SetupGate::Step::Last);
    } else {
      // No call on the gate follows, so the waiter has to notice the change by asking `ready`
      // again.
      there->store(true);
    }
    EXPECT_TRUE(ends(waiting));
  }
}

TEST(SetupGate, a_raised_cancel_flag_ends_the_wait) {
  auto gate = SetupGate::create();
  const SetupGate::Hold step = gate->hold();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto waiting = waiter(gate, cancel);
  EXPECT_TRUE(still_waiting(waiting));
  cancel->store(true);
  EXPECT_TRUE(ends(waiting));
}

// Each core has its own gate: a set-up of one holds no waiter of another.
TEST(SetupGate, two_gates_are_independent) {
  auto first = SetupGate::create();
  auto second = SetupGate::create();
  const SetupGate::Hold step = first->hold();
  // The first gate now has both reasons to hold a waiter, a running step and an expected set-up.
  first->expect(60s);
  EXPECT_FALSE(second->running());
  auto other = waiter(second, nullptr, [] { return false; });
  EXPECT_TRUE(ends(other));
}

}  // namespace
