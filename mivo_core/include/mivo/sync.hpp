// The concurrency building blocks of the task core, on plain threads: an
// unbounded multi-producer queue, a one-shot reply slot, a counting
// semaphore whose permits keep their semaphore alive, a launcher of
// detached task bodies and a bounded pool of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace mivo {

// Unbounded queue, any number of producers, one (or more) consumers.
// Share it through a std::shared_ptr.
template <class T>
class MpscQueue {
 public:
  MpscQueue() = default;
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;

  // Appends `value`; false (and the value dropped) once the queue is closed.
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks until an item is there and takes it; nullopt once the queue is
  // closed and empty. Items pushed before close() are still delivered.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  // Like pop(), but gives up after `timeout` (nullopt).
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  // Takes an item if one is there, without waiting.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  // Refuses further pushes and wakes every waiting consumer.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

namespace detail {

// One end's hold on a slot it shares with the other end: dropping it, or
// assigning another over it, runs `leave` on the slot, so the other end
// learns that this one is gone.
template <class Slot, void (*leave)(Slot&)>
struct Leave {
  mutable std::shared_ptr<Slot> share;  // keeps the slot until the end has left it
  void operator()(Slot* slot) const {
    leave(*slot);
    share.reset();
  }
};
template <class Slot, void (*leave)(Slot&)>
using SlotEnd = std::unique_ptr<Slot, Leave<Slot, leave>>;

template <class Slot, void (*leave)(Slot&)>
SlotEnd<Slot, leave> slot_end(std::shared_ptr<Slot> slot) {
  Slot* const raw = slot.get();
  return SlotEnd<Slot, leave>(raw, Leave<Slot, leave>{std::move(slot)});
}

template <class T>
struct OneShotSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;

  static void sender_leaves(OneShotSlot& slot) {
    {
      std::lock_guard lock(slot.mutex);
      slot.sender_gone = true;
    }
    slot.ready.notify_all();
  }
  static void receiver_leaves(OneShotSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.receiver_gone = true;
    slot.value.reset();
  }
};

}  // namespace detail

template <class T>
class OneShotReceiver;

// The sending half of a one-shot reply. Move-only; dropping it without a
// send closes the slot, so the receiver stops waiting at once.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;

  // Delivers the value. True when a receiver still existed to take it;
  // false when the receiver is gone (the waiter gave up) or this sender has
  // already sent or is empty; the value is then simply dropped.
  bool send(T value) {
    if (!slot_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(slot_->mutex);
      delivered = !slot_->receiver_gone;
      if (delivered) slot_->value.emplace(std::move(value));
    }
    slot_.reset();
    return delivered;
  }

  // True while this sender can still send.
  bool valid() const { return slot_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
  using Slot = detail::OneShotSlot<T>;
  explicit OneShotSender(std::shared_ptr<Slot> slot) : slot_(detail::slot_end<Slot, Slot::sender_leaves>(slot)) {}

  detail::SlotEnd<Slot, Slot::sender_leaves> slot_;
};

// The receiving half. Move-only; dropping it tells a later send that no one
// waits any more.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;

  // Blocks until the value arrives (and takes it) or the sender is dropped
  // without sending (nullopt).
  std::optional<T> wait() {
    if (!slot_) return std::nullopt;
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait(lock, [&] { return slot_->value.has_value() || slot_->sender_gone; });
    return std::exchange(slot_->value, std::nullopt);
  }

  // Like wait(), but gives up after `timeout` (nullopt). The receiver stays
  // usable; destroy it to tell the sender nobody waits.
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    if (!slot_) return std::nullopt;
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait_for(lock, timeout, [&] { return slot_->value.has_value() || slot_->sender_gone; });
    return std::exchange(slot_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
  using Slot = detail::OneShotSlot<T>;
  explicit OneShotReceiver(std::shared_ptr<Slot> slot) : slot_(detail::slot_end<Slot, Slot::receiver_leaves>(slot)) {}

  detail::SlotEnd<Slot, Slot::receiver_leaves> slot_;
};

// A connected sender and receiver for exactly one value.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto slot = std::make_shared<detail::OneShotSlot<T>>();
  return {OneShotSender<T>(slot), OneShotReceiver<T>(slot)};
}

// Counting semaphore, created and held through std::shared_ptr. Each permit
// holds a reference to the semaphore it came from, so a body keeps its
// permit (and returns it there) even after the owner swapped in a new one.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // One taken permit; returns it to its semaphore when destroyed or
  // released. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    // Gives the permit back now; harmless when already released.
    void release();
    bool held() const { return sem_ != nullptr; }
    // The semaphore the permit belongs to (null once released).
    const std::shared_ptr<Semaphore>& semaphore() const { return sem_; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> sem) : sem_(std::move(sem)) {}
    std::shared_ptr<Semaphore> sem_;
  };

  static std::shared_ptr<Semaphore> create(std::size_t permits);
  Semaphore(Token, std::size_t permits) : available_(permits), total_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until a permit is free and takes it.
  Permit acquire();
  // Takes a permit if one is free now.
  std::optional<Permit> try_acquire() { return try_acquire_for(std::chrono::milliseconds(0)); }
  // Waits at most `timeout` for a permit.
  std::optional<Permit> try_acquire_for(std::chrono::milliseconds timeout);

  // Permits free right now.
  std::size_t available() const;
  // Permits the semaphore was created with.
  std::size_t total() const { return total_; }

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t available_;
  const std::size_t total_;
};

// Starts detached task bodies (through spawn_detached, so an exception ends
// only its body) and counts how many are still alive. Copies share one
// count; bodies keep that count alive even after every copy is gone.
class TaskLauncher {
 public:
  TaskLauncher();

  // Starts `body` on a detached thread; `where` names it in fault reports.
  void launch(std::string where, std::function<void()> body);
  void launch(std::function<void()> body, std::source_location loc = std::source_location::current());

  // Bodies started and not yet ended.
  std::size_t alive() const;

  // Waits until no body is alive; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Holds one call back until its delay has passed, then runs it on a thread
// of its own. A later hold replaces the waiting call and its time; cancel
// takes it back; close (also the destructor) ends the wait without running
// it, refuses later holds and waits for a call already running. Paced
// progress uses it, so a report held back goes out once its interval ends
// even when nothing else is reported after it. Never close from inside the
// held call.
class DeferredCall {
 public:
  DeferredCall();
  ~DeferredCall();
  DeferredCall(const DeferredCall&) = delete;
  DeferredCall& operator=(const DeferredCall&) = delete;

  void hold(std::chrono::steady_clock::duration delay, std::function<void()> call);
  void cancel();
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A bounded pool of threads for bodies that may block for a long time. A
// body starts at once on an idle thread, on a new thread while none is idle
// and fewer than `max_threads` run, else when a thread becomes free; the
// threads then stay until the pool goes. An exception ends only its body
// (reported through run_guarded under `where`). The destructor runs what is
// still queued, then joins the threads.
class ThreadPool {
 public:
  ThreadPool(std::string where, std::size_t max_threads, std::size_t initial_threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> body);

  // Runs `fn` on the pool; its result, or what it threw, comes through the
  // future.
  template <class F>
  std::future<std::invoke_result_t<F>> run(F fn) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
    std::future<std::invoke_result_t<F>> result = task->get_future();
    submit([task] { (*task)(); });
    return result;
  }

  std::size_t thread_count() const;

 private:
  void start_thread();  // with mutex_ held
  void loop();

  const std::string where_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

template <class T>
class ChannelReceiver;

// The sending end of an unbounded channel. Copies share one queue; when the
// last copy is gone the channel closes and the receiver drains what is left.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;

  // Queues `value` without waiting. False, with the value dropped, when the
  // receiver is gone or this sender is empty.
  bool send(T value) const { return queue_ != nullptr && queue_->push(std::move(value)); }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();

  std::shared_ptr<MpscQueue<T>> queue_;  // closes the queue when its last copy goes
};

// The single receiving end. Destroying it refuses later sends and drops the
// queued values, so nothing waits on a reply that a dropped value carried.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;

  // Waits for the next value; none once every sender is gone and the
  // channel is empty.
  std::optional<T> receive() { return queue_ ? queue_->pop() : std::nullopt; }
  // Like receive(), giving up after `timeout`.
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    return queue_ ? queue_->pop_for(timeout) : std::nullopt;
  }
  // The next value if one is queued now.
  std::optional<T> try_receive() { return queue_ ? queue_->try_pop() : std::nullopt; }
  // True once every sender is gone (values may still be queued).
  bool senders_gone() const { return queue_ == nullptr || queue_->is_closed(); }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();

  static void shut(MpscQueue<T>& queue) {
    queue.close();
    while (queue.try_pop()) {
    }
  }
  detail::SlotEnd<MpscQueue<T>, shut> queue_;
};

// A new unbounded channel: many senders, one receiver, first in first out.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto queue = std::make_shared<MpscQueue<T>>();
  ChannelSender<T> sender;
  sender.queue_ = std::shared_ptr<MpscQueue<T>>(queue.get(), [queue](MpscQueue<T>*) { queue->close(); });
  ChannelReceiver<T> receiver;
  receiver.queue_ = detail::slot_end<MpscQueue<T>, ChannelReceiver<T>::shut>(std::move(queue));
  return {std::move(sender), std::move(receiver)};
}

}  // namespace mivo
