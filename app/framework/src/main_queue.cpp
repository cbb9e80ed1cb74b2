/*
 * Keeps functions in a locked queue and runs them from a single GLib source in the context's
 * thread. The first post creates the source and later ones only append; the drain releases it once
 * the queue is empty. A non-null source_ thus means that a drain is scheduled or running.
 */
#include "main_queue.hpp"

#include <utility>

namespace mivo_shell {

MainQueue::MainQueue(GMainContext* context)
    : context_(context != nullptr ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())) {}

MainQueue::~MainQueue() {
  std::lock_guard lock(mutex_);
  // Without this a scheduled drain would run on a dead queue. Work still pending is dropped unrun.
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  g_main_context_unref(context_);
}

void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(work));
  if (source_ != nullptr) return;
  // One idle source drains everything queued, so the order is the queue's
  // own and never depends on how GLib orders its sources.
  source_ = g_idle_source_new();
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, &MainQueue::drain, this, nullptr);
  g_source_attach(source_, context_);
}

gboolean MainQueue::drain(gpointer self) {
  static_cast<MainQueue*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        // The empty test and this reset share one lock, so a concurrent post is either seen by
        // this pass or schedules a new one.
        g_source_unref(source_);
        source_ = nullptr;
        return;
      }
      work = std::move(pending_.front());
      pending_.pop_front();
    }
    // Runs outside the lock, so the work may itself call post.
    work();
  }
}

}  // namespace mivo_shell
