// A plugin with a real core on a SQLite file in a temporary folder, set up
// through init_core as the interface does it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_host.hpp"
#include "mivo/core.hpp"
#include "mivo/fault.hpp"
#include "mivo_plugin/plugin.hpp"
#include "mivo_test/sandbox.hpp"

namespace mivo_plugin_test {

namespace fs = std::filesystem;
using mivo::plugin::Outcome;
using mivo::plugin::Plugin;
using nlohmann::json;

// Polls `done` for up to five seconds (the database worker applies queued
// messages on its own thread).
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Per-user folders (managed tools, keys) stay inside the sandbox.
    ::setenv("MIVO_APP_DATA_DIR", (box_.path() / "appdata").c_str(), 1);
    plugin_.setup(host_);
    ::testing::internal::CaptureStderr();
    Outcome out = plugin_.dispatch("init_core", {{"args", init_args(data_dir())}});
    init_log_ = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out && *out) << (out ? out->error() : "no answer");
    ASSERT_EQ(**out, json(nullptr));
  }
  void TearDown() override { mivo::set_fault_hook(nullptr); }

  fs::path data_dir() const { return box_.path() / "data"; }

  static json init_args(const fs::path& dir) {
    return {{"db_path", (dir / "mivo.db").string()},
            {"data_dir", dir.string() + "/"},
            {"concurrent_limit", 3},
            {"throttle_ms", 500},
            {"progress_delta", 0.01},
            {"bundle_id", "app.corvalent.mivo"}};
  }

  // The value a call resolves with (a failed check on a rejection).
  json call(const std::string& command, const json& args = json::object()) {
    Outcome out = plugin_.dispatch(command, args);
    if (!out) {
      ADD_FAILURE() << command << " gave no answer";
      return "<no answer>";
    }
    if (!*out) {
      ADD_FAILURE() << command << " rejected: " << out->error();
      return "<rejected>";
    }
    return (**out).value();
  }
  // The answer's JSON text as the page receives it, byte for byte.
  std::string call_text(const std::string& command, const json& args = json::object()) {
    Outcome out = plugin_.dispatch(command, args);
    if (!out || !*out) {
      ADD_FAILURE() << command << (out ? " rejected: " + out->error() : " gave no answer");
      return "";
    }
    return (**out).text();
  }
  std::string rejection(const std::string& command, const json& args) {
    Outcome out = plugin_.dispatch(command, args);
    if (!out || *out) {
      ADD_FAILURE() << command << " did not reject";
      return "";
    }
    return out->error();
  }
  mivo::Core& core() { return plugin_.state()->core.get()->core; }
  // The "mivo-event" payloads emitted so far whose "type" is `type`.
  std::vector<json> events_of(const std::string& type) const {
    std::vector<json> out;
    for (const auto& e : host_->events())
      if (e.name == "mivo-event" && e.payload.value("type", "") == type) out.push_back(e.payload);
    return out;
  }

  mivo_test::Sandbox box_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  Plugin plugin_ = mivo::plugin::init();
  std::string init_log_;
};

}  // namespace mivo_plugin_test
