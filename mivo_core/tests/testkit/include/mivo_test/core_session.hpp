// A real core on a sandbox folder with a pump that records every event on a
// thread of its own and answers prompts (Request events) through a handler
// the test sets, the way the interface would. Header-only: only tests that
// link the task core include it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/core.hpp"
#include "mivo/event.hpp"
#include "mivo/sqlite.hpp"
#include "mivo_test/sandbox.hpp"

namespace mivo_test {

class CoreSession {
 public:
  // The reply to a prompt: its name and payload in, the reply JSON text out.
  using Responder = std::function<std::string(const std::string& name, const nlohmann::json& payload)>;

  // Prompts nobody answers give up after 300 ms, unless `timeouts` says
  // otherwise.
  explicit CoreSession(const Sandbox& sandbox, mivo::CoreTimeouts timeouts = quick_prompts())
      : data_dir_(sandbox.path() / "data") {
    ::setenv("MIVO_APP_DATA_DIR", (sandbox.path() / "appdata").c_str(), 1);
    auto [tx, rx] = mivo::event::channel();
    receiver_ = std::move(rx);
    mivo::CoreConfig config;
    config.db_path = (data_dir_ / "mivo.db").string();
    config.data_dir = data_dir_.string();
    config.progress_delta = 0.01;
    core_.emplace(mivo::Core::create(std::move(config), std::move(tx), timeouts));
    pump_ = std::thread([this] { pump(); });
  }

  ~CoreSession() {
    core_->wait_for_bodies(std::chrono::seconds(20));
    stop_ = true;
    pump_.join();
  }

  CoreSession(const CoreSession&) = delete;
  CoreSession& operator=(const CoreSession&) = delete;

  mivo::Core& core() { return *core_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  void respond_with(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  // Every event so far, as JSON values.
  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events so far whose "type" is `type`.
  std::vector<nlohmann::json> events_of(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }

  // Waits until an event of `type` for `task_id` arrived; the first such.
  std::optional<nlohmann::json> wait_for(const std::string& type, const std::string& task_id,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.value("type", "") == type && e.value("task_id", "") == task_id) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until every body the core started has ended, the store has
  // applied what they sent and the pump has recorded their events.
  bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!core_->wait_for_bodies(timeout)) return false;
    auto [reply, answer] = mivo::one_shot<std::vector<mivo::PersistedTask>>();
    core_->store(mivo::DbMsg::LoadTasks{0, std::move(reply)});
    if (!answer.wait_for(timeout).has_value()) return false;
    // A marker behind every event sent so far; the pump does not record it.
    const std::uint64_t marker = ++markers_sent_;
    core_->emit_event(mivo::event::OpenUrl{std::string(kMarker) + std::to_string(marker)});
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return markers_seen_ >= marker; });
  }

  // Text of the columns of every row of a query on the task database
  // (NULL as "NULL", numbers as their text).
  std::vector<std::vector<std::string>> rows(const std::string& sql, int columns) const {
    std::vector<std::vector<std::string>> out;
    auto db = mivo::sqlite::Database::open((data_dir_ / "mivo.db").string());
    if (!db) return out;
    auto stmt = db->prepare(sql);
    if (!stmt) return out;
    while (stmt->step().value_or(false)) {
      std::vector<std::string> row;
      for (int c = 0; c < columns; ++c) {
        if (auto n = stmt->integer(c))
          row.push_back(std::to_string(*n));
        else if (auto r = stmt->real(c))
          row.push_back(fmt::format("{}", *r));
        else if (auto t = stmt->optional_text(c); t && *t)
          row.push_back(**t);
        else
          row.push_back("NULL");
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  static mivo::CoreTimeouts quick_prompts() {
    mivo::CoreTimeouts timeouts;
    timeouts.consent = std::chrono::milliseconds(300);
    timeouts.detailed_consent = std::chrono::milliseconds(300);
    return timeouts;
  }

  void pump() {
    pthread_setname_np(pthread_self(), "test-events");
    while (!stop_) {
      auto event = receiver_.receive_for(std::chrono::milliseconds(20));
      if (!event) continue;
      if (const auto* open = std::get_if<mivo::event::OpenUrl>(&*event); open && open->url.starts_with(kMarker)) {
        {
          std::lock_guard lock(mutex_);
          ++markers_seen_;
        }
        arrived_.notify_all();
        continue;
      }
      nlohmann::json value = nlohmann::json::parse(mivo::event_json(*event));
      Responder responder;
      {
        std::lock_guard lock(mutex_);
        events_.push_back(value);
        responder = responder_;
      }
      arrived_.notify_all();
      if (const auto* request = std::get_if<mivo::event::Request>(&*event); request && responder) {
        core_->respond_event(request->id, responder(value["name"], value["payload"]));
      }
    }
  }

  static constexpr std::string_view kMarker = "mivo-test:settled:";

  std::filesystem::path data_dir_;
  mivo::EventReceiver receiver_;
  std::uint64_t markers_sent_ = 0;
  std::uint64_t markers_seen_ = 0;  // guarded by mutex_
  std::optional<mivo::Core> core_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> events_;
  Responder responder_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace mivo_test
