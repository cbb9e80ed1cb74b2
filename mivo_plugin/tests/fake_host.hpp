// A Host that records what the command layer asks of the desktop, so the
// plugin runs without a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo_plugin/host.hpp"

namespace mivo_plugin_test {

// One emitted event in two forms. A nlohmann::json object sorts its keys, so for an event sent as
// text only `text` still shows the order in which the members were written.
struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
  std::string text;  // the payload's JSON text as the page would get it
};

// Events can come from other threads while a test reads, so mutex_ guards all the recorded state
// and the readers return copies.
class FakeHost : public mivo::plugin::Host {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      // dump throws on a string that is not UTF-8, so such a payload is not recorded.
      events_.push_back({event, payload, payload.dump()});
    }
    changed_.notify_all();
  }
  void emit_json(const std::string& event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      // A brace list is evaluated from left to right, so the text is parsed before it is moved
      // away; swapping the two would parse an emptied string.
      events_.push_back({event, nlohmann::json::parse(payload_json), std::move(payload_json)});
    }
    changed_.notify_all();
  }
  // Runs the work at once on the calling thread, without holding mutex_, so the work may call this
  // host again.
  void run_on_main(std::function<void()> work) override { work(); }
  bool is_window_visible(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    return visible_ && label == mivo::plugin::kMainWindow;
  }
  void set_badge(const std::string& text) override { record("badge:" + text); }
  void request_attention(const std::string& label) override { record("attention:" + label); }
  void focus_window(const std::string& label) override { record("focus:" + label); }
  void reveal_path(const std::string& path) override { record("reveal:" + path); }
  mivo::Status open_url(const std::string& url) override {
    record("open:" + url);
    return {};
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits up to `timeout` for the first event called `name`.
  std::optional<EmittedEvent> wait_for_event(const std::string& name,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    std::optional<EmittedEvent> found;
    // The condition is tested before the first wait, so an event that came earlier is found at
    // once. On a timeout `found` stays empty.
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e.name == name) return found.emplace(e), true;
      return false;
    });
    return found;
  }
  // The desktop requests in call order ("focus:main", "reveal:/x", ...).
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void set_visible(bool visible) {
    std::lock_guard lock(mutex_);
    visible_ = visible;
  }

 private:
  // Wakes nobody: changed_ is signalled for events only, so a test that waits for a request has to
  // poll requests().
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(what));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> requests_;
  bool visible_ = true;
};

}  // namespace mivo_plugin_test
