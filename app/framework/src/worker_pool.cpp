#include "worker_pool.hpp"

#include <utility>

#include "mivo/fault.hpp"

namespace mivo_shell {

WorkerPool::WorkerPool(std::size_t initial_threads, std::size_t max_threads)
    : max_threads_(max_threads < 1 ? 1 : max_threads) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < initial_threads && i < max_threads_; ++i) start_thread();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    // Every idle thread may already have a queued item waiting for it.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) start_thread();
  }
  wake_.notify_one();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::start_thread() {
  ++idle_;  // a thread that is starting counts as idle: it will take work
  threads_.emplace_back([this] { loop(); });
}

void WorkerPool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to do
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // An exception ends this body only; it is reported like any other fault.
    mivo::run_guarded("command worker", work);
    work = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    ++idle_;
  }
}

}  // namespace mivo_shell
