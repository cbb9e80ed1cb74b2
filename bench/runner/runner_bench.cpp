// mivo-runner-bench URL_FILE WORK_DIR [--concurrency N]
//
// Adds one HLS task per line of URL_FILE through the command layer
// (add_url_task, with the concurrency limit N, default 10) and records
// every event the forwarder emits, until every task has ended. Beside the
// load, a probe puts a marker event on the core's channel every 10 ms
// carrying its creation time, so the lag from an event's creation to its
// emission is measured behind the real traffic.
//
// Prints one JSON object: {"tasks", "completed", "failed", "seconds",
// "progress_per_task_second": {"mean", "max"}, "lifecycle_per_task",
// "events", "lag_ms": {"p50", "p99", "max"}, "progress_update_ms"}.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mivo/event.hpp"
#include "mivo_plugin/plugin.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// Marks the probe's own OpenUrl events. The rest of the URL is the creation time in nanoseconds,
// which emit_json parses back.
constexpr std::string_view kProbe = "http://127.0.0.1/probe/";

// Steady clock time has no meaning outside this machine's uptime, but the probe and the host run
// in one process, so their readings can be subtracted.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What one task's events add up to; times are now_ns() values, and 0 means the event has not been
// seen.
struct TaskTimes {
  std::int64_t started = 0, ended = 0;
  std::size_t progress = 0, lifecycle = 0;
  bool completed = false, failed = false;
};

// A desktop that only records what the forwarder sends it.
class RecordingHost final : public mivo::plugin::Host {
 public:
  // Goes through text so that both ways of emitting end in the same counting code.
  void emit(const std::string& name, const json& payload) override { emit_json(name, payload.dump()); }
  void emit_json(const std::string&, std::string text) override {
    // Taken before the parsing and the wait for the lock, so neither adds to the measured lag.
    const std::int64_t at = now_ns();
    json e = json::parse(text);
    const std::string type = e.value("type", "");
    std::lock_guard lock(mutex_);
    ++events_;
    if (type == "OpenUrl") {
      const std::string url = e.value("url", "");
      // A probe made at 5,000,000 ns and emitted at 7,500,000 ns records a lag of 2,500,000 ns, or
      // 2.5 ms.
      if (url.starts_with(kProbe)) lags_.push_back(at - std::stoll(url.substr(kProbe.size())));
      // OpenUrl events count in `events_`, probes included, but never reach the task table.
      return;
    }
    const std::string id = e.value("task_id", "");
    if (id.empty()) return;
    // The first event with a new id creates its zeroed entry.
    TaskTimes& t = tasks_[id];
    if (type == "Progress") ++t.progress;
    if (type == "TaskAdded" || type == "TaskStarted" || type == "TaskCompleted" || type == "TaskFailed" ||
        type == "TaskStopped" || type == "TaskResuming")
      ++t.lifecycle;
    if (type == "TaskStarted") t.started = at;
    if (type == "TaskCompleted" || type == "TaskFailed") {
      t.ended = at;
      (type == "TaskCompleted" ? t.completed : t.failed) = true;
      // Changed under the mutex that wait_ended holds while testing it, so the wake-up can't fall
      // between its test and its sleep.
      ++ended_;
      changed_.notify_all();
    }
  }
  // Runs the work at once on the calling thread, as there is no main loop here to post it to.
  void run_on_main(std::function<void()> work) override { work(); }
  bool is_window_visible(const std::string&) const override { return true; }
  void set_badge(const std::string&) override {}
  void request_attention(const std::string&) override {}
  void focus_window(const std::string&) override {}
  void reveal_path(const std::string&) override {}
  mivo::Status open_url(const std::string&) override { return {}; }

  // Returns at once for a count of 0. There is no timeout, so a task that never ends blocks the
  // run.
  void wait_ended(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ >= count; });
  }
  // Returns a copy made under the lock, because events may still arrive while main works through
  // the result; lags() does the same.
  std::map<std::string, TaskTimes> tasks() {
    std::lock_guard lock(mutex_);
    return tasks_;
  }
  std::vector<std::int64_t> lags() {
    std::lock_guard lock(mutex_);
    return lags_;
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, TaskTimes> tasks_;
  std::vector<std::int64_t> lags_;
  std::size_t events_ = 0, ended_ = 0;
};

// Takes the values by copy, as it sorts them. The rank is rounded down: for 10 values and p = 0.5,
// 0.5 * 9 = 4.5 picks index 4, the fifth smallest. p = 1.0 gives the maximum, and an empty list
// gives 0.
double percentile_ms(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return static_cast<double>(values[at]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fputs("usage: mivo-runner-bench URL_FILE WORK_DIR [--concurrency N]\n", stderr);
    return 2;
  }
  std::vector<std::string> urls;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) urls.push_back(line);
  const int concurrency = argc == 5 ? std::stoi(argv[4]) : 10;
  const std::string dir = argv[2];

  auto host = std::make_shared<RecordingHost>();
  mivo::plugin::Plugin plugin = mivo::plugin::init();
  plugin.setup(host);
  json init = {{"db_path", dir + "/mivo.db"}, {"data_dir", dir},        {"concurrent_limit", concurrency},
               {"throttle_ms", 500},          {"progress_delta", 0.01}, {"bundle_id", "app.corvalent.mivo"}};
  // An outcome has two layers: it can be empty, meaning no answer, or hold a result that is itself
  // an error. Either ends the process with 1, so the callers can use the returned JSON directly.
  auto ok = [](const mivo::plugin::Outcome& out, const char* what) {
    if (!out || !*out) {
      std::fprintf(stderr, "%s failed: %s\n", what, out ? out->error().text.c_str() : "no answer");
      std::exit(1);
    }
    return (**out).value();
  };
  ok(plugin.dispatch("init_core", {{"args", init}}), "init_core");
  json settings = ok(plugin.dispatch("get_settings", json::object()), "get_settings");
  // Changes one key in the settings just read and sends the whole object back, so the other values
  // go back as they were read.
  settings["concurrentLimit"] = concurrency;
  ok(plugin.dispatch("update_settings", {{"settingsJson", settings.dump()}}), "update_settings");
  const auto core = plugin.state()->core.get()->core;

  // Atomic because main clears it while the probe thread reads it.
  std::atomic<bool> probing{true};
  std::thread probe([&] {
    while (probing) {
      // The time is read just before the call, so the lag also includes putting the event on the
      // channel.
      core.open_url(std::string(kProbe) + std::to_string(now_ns()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // The clock starts before the first add, so the total includes the time taken by the
  // add_url_task calls.
  const auto start = Clock::now();
  for (const auto& url : urls) ok(plugin.dispatch("add_url_task", {{"url", url}}), "add_url_task");
  host->wait_ended(urls.size());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Stopped after `seconds` is taken, so waiting out the probe's last sleep is not counted.
  probing = false;
  probe.join();

  auto tasks = host->tasks();
  double sum_rate = 0, max_rate = 0, lifecycle = 0;
  std::size_t completed = 0, failed = 0;
  for (const auto& [id, t] : tasks) {
    // Nanoseconds to seconds: 60 progress events over 30 s give a rate of 2. The check below keeps
    // a zero span from dividing.
    const double running = static_cast<double>(t.ended - t.started) / 1e9;
    const double rate = running > 0 ? static_cast<double>(t.progress) / running : 0;
    sum_rate += rate;
    max_rate = std::max(max_rate, rate);
    lifecycle += static_cast<double>(t.lifecycle);
    completed += t.completed ? 1 : 0;
    failed += t.failed ? 1 : 0;
  }
  // With no tasks, dividing by 1 makes the means 0 instead of NaN.
  const double n = tasks.empty() ? 1 : static_cast<double>(tasks.size());
  auto lags = host->lags();
  json out = {
      {"tasks", urls.size()},
      {"completed", completed},
      {"failed", failed},
      {"seconds", seconds},
      {"progress_update_ms", settings["progressUpdateMs"]},
      {"progress_per_task_second", {{"mean", sum_rate / n}, {"max", max_rate}}},
      {"lifecycle_per_task", lifecycle / n},
      {"events", host->events()},
      {"lag_ms",
       {{"p50", percentile_ms(lags, 0.5)}, {"p99", percentile_ms(lags, 0.99)}, {"max", percentile_ms(lags, 1.0)}}},
  };
  std::printf("%s\n", out.dump().c_str());
  // _Exit does not flush stdio buffers, so without this the JSON could be lost when output goes to
  // a pipe or file.
  std::fflush(stdout);
  // Detached downloads and the forwarder live to the end of the process.
  std::_Exit(failed == 0 ? 0 : 1);
}
