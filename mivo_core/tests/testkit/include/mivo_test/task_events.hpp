// One task's life as its events tell it, read from wherever a test hears
// them (a core's event channel, the page's "mivo-event" payloads).
// Header-only, as core_session.hpp is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo_test/poll.hpp"

namespace mivo_test {

class TaskEvents {
 public:
  // Every event heard so far, in the order it was sent.
  using Source = std::function<std::vector<nlohmann::json>()>;

  explicit TaskEvents(Source all) : all_(std::move(all)) {}

  // The events of task `id`, in order.
  std::vector<nlohmann::json> of(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (auto& e : all_())
      if (e.value("task_id", "") == id) out.push_back(std::move(e));
    return out;
  }
  std::size_t count(const std::string& id, const std::string& type) const {
    std::size_t n = 0;
    for (const auto& e : of(id)) n += e["type"] == type ? 1 : 0;
    return n;
  }
  bool ended(const std::string& id, const std::string& type) const { return count(id, type) > 0; }
  // Waits (90 s: downloads take seconds on a loaded machine) until the task
  // sent `type`; a "TaskFailed" it was not waited for ends the wait as a
  // failure of the test that shows the event.
  bool wait_end(const std::string& id, const std::string& type = "TaskCompleted") const {
    using namespace std::chrono_literals;
    const bool done = poll_until([&] { return ended(id, type) || ended(id, "TaskFailed"); }, 90s, 20ms);
    if (type != "TaskFailed" && ended(id, "TaskFailed")) {
      for (const auto& e : of(id))
        if (e["type"] == "TaskFailed") ADD_FAILURE() << e.dump();
      return false;
    }
    return done && ended(id, type);
  }
  // Where the first event of `type` for `id` stands among all events; -1
  // when there is none.
  std::ptrdiff_t position(const std::string& id, const std::string& type) const {
    const auto all = all_();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].value("task_id", "") == id && all[i].value("type", "") == type) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }

 private:
  Source all_;
};

}  // namespace mivo_test
