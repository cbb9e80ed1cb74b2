// A gate that lets work wait for a set-up it needs (the managed runtime,
// laid out at every start) instead of failing for want of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mivo {

// Each step of the set-up holds the gate for its duration; the hold of its
// last step ends an expected set-up. Created and held through
// std::shared_ptr: a hold keeps its gate.
class SetupGate : public std::enable_shared_from_this<SetupGate> {
  struct Token {
    explicit Token() = default;
  };

 public:
  enum class Step { Part, Last };

  // One step's hold; lets go when destroyed. Move-only.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class SetupGate;
    Hold(std::shared_ptr<SetupGate> gate, Step step) : gate_(std::move(gate)), step_(step) {}
    std::shared_ptr<SetupGate> gate_;
    Step step_;
  };

  static std::shared_ptr<SetupGate> create();
  explicit SetupGate(Token) {}
  SetupGate(const SetupGate&) = delete;
  SetupGate& operator=(const SetupGate&) = delete;

  // Holds the gate while one step of a set-up runs.
  Hold hold(Step step = Step::Part);

  // The set-up begins a moment after this call. From now until the last
  // step of a set-up has ended, for at most `bound`, a waiter whose `ready`
  // says no waits too, so work that comes first does not fail for want of
  // what is about to be laid out.
  void expect(std::chrono::seconds bound);

  // Whether a step is running now.
  bool running() const;

  // Returns once no step runs and, while a set-up is expected, `ready` says
  // it is there; at once when `cancel` (may be null) goes up.
  void wait(const std::shared_ptr<std::atomic<bool>>& cancel, const std::function<bool()>& ready = {});

 private:
  void let_go(Step step);

  mutable std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
  // Until when a set-up that has not ended yet is expected.
  std::optional<std::chrono::steady_clock::time_point> expected_until_;
};

}  // namespace mivo
