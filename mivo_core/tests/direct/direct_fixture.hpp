// What the direct downloader tests share: a sandbox, a request builder and
// the events a download sent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "mivo/direct_download.hpp"
#include "mivo_test/sandbox.hpp"

namespace direct_test {

// Builds download requests that write into a sandbox and reduces their outcomes to values a test
// can compare. A built request reports to the fixture's one event list, so progress from several
// downloads in a test accumulates there. Repeatable byte patterns serve as file bodies.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // Seeds 1 and 2 differ at every offset (7 against 14 at offset 0), so a splice of two bodies
  // shows; i / 251 keeps 256-byte blocks from repeating exactly.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// Collects the events a download sends.
struct Events {
  std::mutex mutex;
  std::vector<mivo::event::Progress> progress;

  mivo::EventSink sink() {
    // The sink holds a bare pointer to this object, which must outlive every copy of it.
    return [this](mivo::Event e) {
      if (auto* p = std::get_if<mivo::event::Progress>(&e)) {
        std::lock_guard lock(mutex);
        progress.push_back(*p);
      }
    };
  }
  std::vector<mivo::event::Progress> all() {
    std::lock_guard lock(mutex);
    return progress;
  }
};

class DirectDownloadTest : public ::testing::Test {
 protected:
  mivo::DirectDownload request(std::string url, std::string name = "out.bin") {
    mivo::DirectDownload r;
    r.url = std::move(url);
    r.output = sandbox.path() / name;
    r.events = events.sink();
    r.task_id = "task-1";
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    r.interval_ms = 0;
    r.delta = 0;
    return r;
  }

  // A failed or cancelled outcome records a non-fatal test failure and yields 0, so the caller's
  // comparison still runs.
  static std::uint64_t done_bytes(const mivo::DownloadOutcome& outcome) {
    if (auto* d = std::get_if<mivo::download::Done>(&outcome)) return d->bytes;
    if (auto* f = std::get_if<mivo::download::Failed>(&outcome)) {
      ADD_FAILURE() << "failed: " << f->report.message;
    }
    if (std::holds_alternative<mivo::download::Cancelled>(outcome)) {
      ADD_FAILURE() << "cancelled";
    }
    return 0;
  }

  static mivo::ErrorReport failure(const mivo::DownloadOutcome& outcome) { return failed(outcome).report; }

  static mivo::download::Failed failed(const mivo::DownloadOutcome& outcome) {
    if (auto* f = std::get_if<mivo::download::Failed>(&outcome)) return *f;
    ADD_FAILURE() << "expected a failure";
    return {};
  }

  mivo_test::Sandbox sandbox;
  Events events;
};

}  // namespace direct_test
