/*
 * Lets threads wait until setup work that is running, or announced as coming, has finished. hold()
 * counts a step in and the returned Hold counts it out when destroyed, while expect() sets a
 * deadline until which wait() stays even with no step running. One mutex guards both the count and
 * the deadline.
 */
#include "mivo/setup_gate.hpp"

namespace mivo {

namespace {
// How often a waiter looks at its cancel flag (and at `ready`).
constexpr auto kSetupPoll = std::chrono::milliseconds(200);
}  // namespace

std::shared_ptr<SetupGate> SetupGate::create() { return std::make_shared<SetupGate>(Token{}); }

SetupGate::Hold::~Hold() {
  if (gate_) gate_->let_go(step_);
}

SetupGate::Hold SetupGate::hold(Step step) {
  std::lock_guard lock(mutex_);
  ++running_;
  return Hold(shared_from_this(), step);
}

void SetupGate::let_go(Step step) {
  {
    std::lock_guard lock(mutex_);
    --running_;
    // Ending the last step drops the deadline, so waiters need not sit out the rest of it.
    if (step == Step::Last) expected_until_.reset();
  }
  done_.notify_all();
}

void SetupGate::expect(std::chrono::seconds bound) {
  std::lock_guard lock(mutex_);
  expected_until_ = std::chrono::steady_clock::now() + bound;
}

bool SetupGate::running() const {
  std::lock_guard lock(mutex_);
  return running_ > 0;
}

void SetupGate::wait(const std::shared_ptr<std::atomic<bool>>& cancel, const std::function<bool()>& ready) {
  const auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };
  const auto expected = [&] { return expected_until_ && std::chrono::steady_clock::now() < *expected_until_; };
  std::unique_lock lock(mutex_);
  while (!cancelled()) {
    if (running_ == 0) {
      if (!expected()) return;
      // Looked at without the lock: it reads the file system.
      lock.unlock();
      const bool there = !ready || ready();
      lock.lock();
      if (there) return;
    }
    // Only let_go notifies, so the timeout is what picks up a cancel, a passed deadline or a
    // changed ready().
    done_.wait_for(lock, kSetupPoll);
  }
}

}  // namespace mivo
