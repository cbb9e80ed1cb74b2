// A real core on a temporary folder: its database file, settings file,
// data folder and application-data folder (with the debug log switched on)
// all live in one sandbox. Events are read from the channel's receiving
// end, the database through a connection of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core.hpp"
#include "mivo/settings.hpp"
#include "mivo/sqlite.hpp"
#include "mivo/task_store.hpp"
#include "mivo_test/sandbox.hpp"

namespace core_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets environment variables for the length of a test.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

inline mivo::CoreTimeouts fast_timeouts() {
  mivo::CoreTimeouts t;
  t.reload_wait = 5000ms;
  t.consent = 300ms;
  t.detailed_consent = 400ms;
  return t;
}

// One stored row, written before the core starts.
struct SeedRow {
  std::string id;
  std::string spec_json;
  std::string status;
  double progress = 0.0;
  std::optional<std::string> file_path;
  std::int64_t updated_at = 0;
};

class CoreTest : public ::testing::Test {
 protected:
  CoreTest()
      : app_data_("MIVO_APP_DATA_DIR", (sandbox_.path() / "appdata").string()),
        debug_("MIVO_DEBUG_LOG", std::string("1")),
        bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {
    fs::create_directories(sandbox_.path() / "appdata" / "app.corvalent.mivo");
  }

  void TearDown() override {
    if (core_) {
      EXPECT_TRUE(core_->wait_for_bodies(10s)) << "task bodies still running";
    }
  }

  const mivo_test::Sandbox& sandbox() const { return sandbox_; }
  fs::path data_dir() const { return sandbox_.path() / "data"; }
  std::string db_path() const { return (data_dir() / "mivo.db").string(); }
  fs::path app_data() const { return sandbox_.path() / "appdata"; }

  mivo::CoreConfig config() const {
    mivo::CoreConfig c;
    c.db_path = db_path();
    c.data_dir = data_dir().string();
    c.bundle_id = "app.test.mivo";
    c.progress_delta = 0.01;
    return c;
  }

  mivo::Core& start(mivo::CoreConfig c, mivo::CoreTimeouts timeouts = fast_timeouts()) {
    auto [tx, rx] = mivo::event::channel();
    events_ = std::move(rx);
    core_ = mivo::Core::create(std::move(c), std::move(tx), timeouts);
    return *core_;
  }
  mivo::Core& start() { return start(config()); }
  mivo::Core& core() { return *core_; }

  void write_settings(const mivo::AppSettings& settings) const {
    fs::create_directories(data_dir());
    ASSERT_TRUE(mivo::save_settings(data_dir(), settings));
  }

  // The next event's JSON text, or "" when none comes within `wait`.
  std::string next_event(std::chrono::milliseconds wait = 3000ms) {
    auto event = events_.receive_for(wait);
    return event ? mivo::event_json(*event) : std::string();
  }
  // The next event itself.
  std::optional<mivo::Event> next_event_value(std::chrono::milliseconds wait = 3000ms) {
    return events_.receive_for(wait);
  }
  // Every event queued right now, as JSON texts.
  std::vector<std::string> queued_events() {
    std::vector<std::string> out;
    while (auto event = events_.try_receive()) out.push_back(mivo::event_json(*event));
    return out;
  }
  // The events that arrive until none comes for `quiet`.
  std::vector<std::string> events_until_quiet(std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> out;
    while (auto event = events_.receive_for(quiet)) out.push_back(mivo::event_json(*event));
    return out;
  }

  // Returns once every store message sent so far has been applied: the
  // worker answers a reload only after the messages queued before it.
  void flush_store() {
    auto [reply, answer] = mivo::one_shot<std::vector<mivo::PersistedTask>>();
    core_->store(mivo::DbMsg::LoadTasks{0, std::move(reply)});
    ASSERT_TRUE(answer.wait_for(10s).has_value()) << "store did not answer";
  }

  // The first `columns` columns of every row of a query, on a connection
  // of the test's own; NULL reads as "NULL", numbers as their text.
  std::vector<std::vector<std::string>> rows(const std::string& sql, int columns) const {
    return rows_of(db_path(), sql, columns);
  }
  static std::vector<std::vector<std::string>> rows_of(const std::string& path, const std::string& sql, int columns) {
    auto db = mivo::sqlite::Database::open(path);
    if (!db) throw std::runtime_error(db.error());
    auto stmt = db->prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error());
    std::vector<std::vector<std::string>> out;
    while (stmt->step().value_or(false)) {
      std::vector<std::string> row;
      for (int c = 0; c < columns; ++c) {
        if (auto n = stmt->integer(c))
          row.push_back(std::to_string(*n));
        else if (auto t = stmt->optional_text(c); t && *t)
          row.push_back(**t);
        else if (auto r = stmt->real(c))
          row.push_back(std::to_string(*r));
        else
          row.push_back("NULL");
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // Writes rows into the database through a worker of the test's own,
  // before the core starts.
  void seed(const std::vector<SeedRow>& seeds) const {
    fs::create_directories(data_dir());
    auto [tx, rx] = mivo::db_channel();
    std::thread worker([path = db_path(), rx = std::move(rx)]() mutable { mivo::run_db_worker(path, std::move(rx)); });
    for (const auto& s : seeds) {
      tx.send(
          mivo::DbMsg::UpsertTask{s.id, s.spec_json, s.status, s.progress, s.file_path, s.updated_at, s.updated_at});
    }
    auto [reply, answer] = mivo::one_shot<std::vector<mivo::PersistedTask>>();
    tx.send(mivo::DbMsg::LoadTasks{0, std::move(reply)});
    (void)answer.wait();
    tx = mivo::DbSender();
    worker.join();
  }

  // The debug log's messages (the time stamp cut off), in order.
  std::vector<std::string> debug_lines() const {
    std::ifstream in(app_data() / "app.corvalent.mivo" / "mivo-debug.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto blank = line.find(' ');
      out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
  }

  bool debug_logged(const std::string& message) const {
    for (const auto& line : debug_lines()) {
      if (line == message) return true;
    }
    return false;
  }

  // Writes an HLS work folder "{name}.mp4.mvd" in `folder` with a cached
  // playlist of `total` segments of which `done` are finished.
  static void write_work_folder(const fs::path& folder, const std::string& name, int total, int done) {
    const fs::path work = folder / (name + ".mp4.mvd");
    fs::create_directories(work / "segments");
    std::ostringstream playlist;
    playlist << "{\"segments\":[";
    for (int i = 0; i < total; ++i) playlist << (i ? "," : "") << "{\"uri\":\"s" << i << ".ts\"}";
    playlist << "]}";
    std::ofstream(work / "playlist.json") << playlist.str();
    for (int i = 0; i < done; ++i) {
      char file[32];
      std::snprintf(file, sizeof file, "%06d.ts", i);
      std::ofstream(work / "segments" / file) << "ts";
    }
  }

 private:
  mivo_test::Sandbox sandbox_;
  EnvVar app_data_;
  EnvVar debug_;
  EnvVar bus_;
  std::optional<mivo::Core> core_;
  mivo::EventReceiver events_;
};

// The stored form of a URL spec.
inline std::string url_spec_json(const std::string& url, std::optional<std::string> meta = std::nullopt,
                                 std::optional<std::string> headers = std::nullopt) {
  return mivo::stored_spec_json(mivo::TaskSpec(mivo::TaskSpec::Url{url, std::move(headers), std::move(meta)}), nullptr);
}

}  // namespace core_test
