// The threads that run command bodies off the main thread. The pool grows
// while every thread is busy, up to its limit, so commands that block for a
// long time (a consent wait, a tool download) do not hold up the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mivo_shell {

class WorkerPool {
 public:
  WorkerPool(std::size_t initial_threads, std::size_t max_threads);
  // Finishes the queued work, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `work`; it starts at once on an idle thread, on a new thread when
  // none is idle and the limit allows, else when a thread becomes free.
  void submit(std::function<void()> work);

  std::size_t thread_count() const;

 private:
  void start_thread();  // with mutex_ held
  void loop();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace mivo_shell
