// Hands work from any thread to the thread that runs a GLib main context,
// strictly in the order it was queued.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace mivo_shell {

class MainQueue {
 public:
  // Work runs in `context` (the default main context when null), which must
  // outlive the queue's pending work.
  explicit MainQueue(GMainContext* context = nullptr);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues `work`; any thread. Work queued while the queue drains runs in
  // the same pass, after what came before it.
  void post(std::function<void()> work);

 private:
  static gboolean drain(gpointer self);
  void run_pending();

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  GSource* source_ = nullptr;  // scheduled drain, if any
};

}  // namespace mivo_shell
