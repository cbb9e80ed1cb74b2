#include "mivo/sync.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "mivo/fault.hpp"

namespace mivo {

// ---- Semaphore ----

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::make_shared<Semaphore>(Token{}, permits);
}

Semaphore::Permit Semaphore::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return available_ > 0; });
  --available_;
  return Permit(shared_from_this());
}

std::optional<Semaphore::Permit> Semaphore::try_acquire_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, timeout, [&] { return available_ > 0; })) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  freed_.notify_one();
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::move(other.sem_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (auto sem = std::move(sem_)) sem->give_back();
}

// ---- TaskLauncher ----

struct TaskLauncher::State {
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::size_t alive = 0;
};

TaskLauncher::TaskLauncher() : state_(std::make_shared<State>()) {}

void TaskLauncher::launch(std::string where, std::function<void()> body) {
  // Counts the body as alive for as long as its closure exists, so the
  // count drops when the body ends, throws, or its thread never starts.
  {
    std::lock_guard lock(state_->mutex);
    ++state_->alive;
  }
  std::shared_ptr<void> token(nullptr, [state = state_](void*) {
    std::lock_guard lock(state->mutex);
    // Notified under the lock: the state stays alive through `state`.
    if (--state->alive == 0) state->idle.notify_all();
  });
  // The body is guarded inside the closure, so its fault is reported
  // before the token goes; the body (and what it captured) is dropped
  // before the token too, so an idle launcher means released captures.
  auto site = where;
  spawn_detached(std::move(where),
                 [token = std::move(token), body = std::move(body), site = std::move(site)]() mutable {
                   auto alive = std::move(token);
                   run_guarded(std::move(site), body);
                   body = nullptr;
                 });
}

void TaskLauncher::launch(std::function<void()> body, std::source_location loc) {
  launch(fault_site(loc), std::move(body));
}

std::size_t TaskLauncher::alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

bool TaskLauncher::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [&] { return state_->alive == 0; });
}

// ---- DeferredCall ----

struct DeferredCall::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> call;  // the held call; empty when none waits
  std::chrono::steady_clock::time_point due;
  bool closed = false;
  std::thread waiter;  // started on the first hold
};

DeferredCall::DeferredCall() : state_(std::make_shared<State>()) {}

DeferredCall::~DeferredCall() { close(); }

void DeferredCall::hold(std::chrono::steady_clock::duration delay, std::function<void()> call) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return;
    s.call = std::move(call);
    s.due = std::chrono::steady_clock::now() + delay;
    if (!s.waiter.joinable()) {
      s.waiter = std::thread([&s] {
        std::unique_lock lock(s.mutex);
        while (!s.closed) {
          if (!s.call) {
            s.changed.wait(lock);
            continue;
          }
          if (s.changed.wait_until(lock, s.due) != std::cv_status::timeout) continue;
          if (!s.call || std::chrono::steady_clock::now() < s.due) continue;
          std::function<void()> call = std::exchange(s.call, nullptr);
          lock.unlock();
          run_guarded("deferred call", call);
          lock.lock();
        }
      });
      return;
    }
  }
  s.changed.notify_one();
}

void DeferredCall::cancel() {
  State& s = *state_;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(s.mutex);
    dropped = std::exchange(s.call, nullptr);
  }
  s.changed.notify_one();
}

void DeferredCall::close() {
  State& s = *state_;
  std::function<void()> dropped;
  std::thread waiter;
  {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    dropped = std::exchange(s.call, nullptr);
    waiter = std::move(s.waiter);
  }
  s.changed.notify_one();
  if (waiter.joinable()) waiter.join();
}

// ---- ThreadPool ----

ThreadPool::ThreadPool(std::string where, std::size_t max_threads, std::size_t initial_threads)
    : where_(std::move(where)), max_threads_(std::max<std::size_t>(1, max_threads)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < initial_threads && i < max_threads_; ++i) start_thread();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(body));
    // Every idle thread may already have a queued body waiting for it.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) start_thread();
  }
  wake_.notify_one();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::start_thread() {
  ++idle_;  // a thread that is starting counts as idle: it will take work
  threads_.emplace_back([this] { loop(); });
}

void ThreadPool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to do
    auto body = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(where_, body);
    body = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    ++idle_;
  }
}

}  // namespace mivo
