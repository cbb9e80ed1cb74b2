// The outgoing frames of one connection: filled from any thread, emptied by
// the connection's writer on the server's I/O thread. A frame that finds the
// queue empty and the writer idle may instead leave at once through
// `send_now`, which then takes it; order is kept either way.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mivo::ws {

class ClientQueue {
 public:
  // `wake` is called (from the pushing thread) when the queue turns
  // non-empty or closes while the writer is idle; `overflow` once when a
  // push would pass `max_bytes`; `send_now` (optional, under the queue's
  // lock) with a frame that nothing queued precedes: true when it sent it.
  ClientQueue(std::size_t max_bytes, std::function<void()> wake, std::function<void()> overflow,
              std::function<bool(const std::string&)> send_now = {})
      : max_bytes_(max_bytes), wake_(std::move(wake)), overflow_(std::move(overflow)), send_now_(std::move(send_now)) {}

  // Queues one text frame; false when the queue is closed, its writer has
  // ended, or the client is over its limit (it is then dropped).
  bool push(std::string text) {
    std::unique_lock lock(mutex_);
    if (closed_ || writer_gone_ || overflowed_) return false;
    if (!writing_ && frames_.empty() && send_now_ && send_now_(text)) return true;
    if (bytes_ + text.size() > max_bytes_) {
      overflowed_ = true;
      lock.unlock();
      overflow_();
      return false;
    }
    bytes_ += text.size();
    frames_.push_back(std::move(text));
    const bool wake = !std::exchange(writing_, true);
    lock.unlock();
    if (wake) wake_();
    return true;
  }

  // No further frames; the writer ends once the queued ones are written.
  void close() {
    std::unique_lock lock(mutex_);
    if (std::exchange(closed_, true)) return;
    const bool wake = !std::exchange(writing_, true);
    lock.unlock();
    if (wake) wake_();
  }

  // Writer side: the next frame, or none. With none, `finished` tells
  // whether the queue is closed (the writer ends) or only empty (the writer
  // idles until the next wake).
  std::optional<std::string> next(bool& finished) {
    std::lock_guard lock(mutex_);
    if (!frames_.empty()) {
      std::string text = std::move(frames_.front());
      frames_.pop_front();
      bytes_ -= text.size();
      finished = false;
      return text;
    }
    writing_ = false;
    finished = closed_;
    return std::nullopt;
  }

  // The writer failed or was aborted: later pushes fail.
  void writer_ended() {
    std::lock_guard lock(mutex_);
    writer_gone_ = true;
    frames_.clear();
    bytes_ = 0;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> frames_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
  bool writing_ = false;  // a wake is pending or the writer is busy
  bool closed_ = false;
  bool writer_gone_ = false;
  bool overflowed_ = false;
  std::function<void()> wake_;
  std::function<void()> overflow_;
  std::function<bool(const std::string&)> send_now_;
};

}  // namespace mivo::ws
