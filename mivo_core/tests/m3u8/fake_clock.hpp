// A clock for the retry pauses of the HLS engine that tests control.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "mivo/m3u8_segments.hpp"

namespace m3u8_test {

// Time that passes only when someone sleeps (each sleep may take a real
// millisecond, so the threads of a download keep their pace to each other).
class FakeClock final : public mivo::m3u8::Clock {
 public:
  std::uint64_t now_ms() override { return now_.load(); }
  void sleep_ms(std::uint64_t ms, const std::atomic<bool>&) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(ms);
    }
    now_ += ms;
    if (real_pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool real_pause = false;
  std::vector<std::uint64_t> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<std::uint64_t> now_{1000};
  std::mutex mutex_;
  std::vector<std::uint64_t> sleeps_;
};

}  // namespace m3u8_test
