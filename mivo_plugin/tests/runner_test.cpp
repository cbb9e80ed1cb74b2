// What the command layer decides of a URL task: the names add_url_task
// gives, and the resume init_core starts at the next launch, on real
// ffmpeg-made HLS streams served on 127.0.0.1 with the real ffmpeg and
// ffprobe as the managed tools. The runs themselves are the runner's
// (mivo_core/tests/runner/runs_test.cpp).
#include <signal.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "core_fixture.hpp"
#include "mivo/python_bridge.hpp"
#include "mivo/settings.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/task_events.hpp"
#include "runtime_fixture.hpp"

namespace mivo_plugin_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Polls `done` up to `limit` (downloads take seconds on a loaded machine).
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The next launch on the data folder `dir`, as the application makes it:
// the plugin set up with `host` and its core started. Answers the start-up's
// log, or nothing when the core did not start.
std::optional<std::string> launch_on(Plugin& plugin, const std::shared_ptr<FakeHost>& host, const fs::path& dir) {
  plugin.setup(host);
  json args = {{"db_path", (dir / "mivo.db").string()},
               {"data_dir", dir.string()},
               {"concurrent_limit", 3},
               {"throttle_ms", 500},
               {"progress_delta", 0.01},
               {"bundle_id", "app.corvalent.mivo"}};
  ::testing::internal::CaptureStderr();
  Outcome out = plugin.dispatch("init_core", {{"args", args}});
  std::string log = ::testing::internal::GetCapturedStderr();
  if (!out || !*out) return std::nullopt;
  return log;
}

const mivo_test::HlsStream& six_second_stream() { return mivo_test::hls_stream({.seconds = 6, .segment_seconds = 1}); }

class Runner : public CoreCommands {
 protected:
  void SetUp() override {
    CoreCommands::SetUp();
    ASSERT_TRUE(mivo_test::link_managed_tools(box_.path() / "appdata")) << "ffmpeg is missing: run scripts/setup.sh";
    server_.serve_dir("/hls/", stream().dir);
  }

  const mivo_test::HlsStream& stream() const { return six_second_stream(); }
  std::string add(const std::string& url, const std::optional<std::string>& meta = std::nullopt) {
    json args = {{"url", url}};
    if (meta) args["metaJson"] = *meta;
    return call("add_url_task", args);
  }
  bool wait_end(const std::string& id, const std::string& type = "TaskCompleted") const {
    return events_.wait_end(id, type);
  }

  // The next start of the application on the same database: a plugin of
  // its own whose init_core has made its core; none when that failed.
  struct NextStart {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    Plugin plugin = mivo::plugin::init();
    json ask(const std::string& command, const json& args) {
      Outcome answer = plugin.dispatch(command, args);
      return answer && *answer ? (**answer).value() : json();
    }
  };
  std::unique_ptr<NextStart> next_start() {
    auto next = std::make_unique<NextStart>();
    next->plugin.setup(next->host);
    ::testing::internal::CaptureStderr();
    Outcome out = next->plugin.dispatch("init_core", {{"args", init_args(data_dir())}});
    (void)::testing::internal::GetCapturedStderr();
    if (!out || !*out) return nullptr;
    return next;
  }

  mivo_test::HttpServer server_;
  // The "mivo-event" payloads, in the order they reached the page.
  mivo_test::TaskEvents events_{[this] {
    std::vector<json> out;
    for (const auto& e : host_->events())
      if (e.name == "mivo-event") out.push_back(e.payload);
    return out;
  }};
};

// The meta's "name" names the output file, which the reservation may have
// numbered ("clip (2)"); a restart shows each task under the name it was
// given, or, without one, the name its stream gave it.
TEST_F(Runner, after_a_restart_a_task_shows_the_name_it_was_given_not_its_output_name) {
  // Downloads that end at once: their rows stay for the next start.
  server_.on("/gone/index.m3u8", {.status = 404});
  const std::string url = server_.url("/gone/index.m3u8");
  const std::string nameless = add(url);
  const std::string first = add(url + "?1", R"({"name":"clip"})");
  const std::string second = add(url + "?2", R"({"name":"clip"})");
  for (const auto& id : {nameless, first, second}) ASSERT_TRUE(wait_end(id, "TaskFailed")) << id;
  // The failures reach the database after their events; a next start that
  // read it before would resume a task still stored as running.
  ASSERT_TRUE(core().wait_for_store(10s));

  auto next = next_start();
  ASSERT_TRUE(next);
  auto view = [&](const std::string& id) { return next->ask("get_task", {{"taskId", id}}); };
  EXPECT_EQ(view(nameless)["name"], "gone");  // named after its stream's folder
  EXPECT_EQ(view(first)["name"], "clip");
  EXPECT_EQ(view(second)["name"], "clip");
  EXPECT_EQ(view(second)["status"], "Failed");
  mivo::set_fault_hook(nullptr);
}

TEST_F(Runner, an_hls_task_without_a_name_is_named_after_its_stream) {
  server_.serve_dir("/night-market/", stream().dir);
  const std::string id = add(server_.url("/night-market/" + stream().playlist));
  ASSERT_TRUE(wait_end(id));
  EXPECT_TRUE(fs::exists(data_dir() / "night-market.mp4"));
  EXPECT_EQ(call("get_task", {{"taskId", id}})["name"], "night-market");
  ASSERT_TRUE(eventually([&] { return call("history")["entries"].size() == 1; }));
  EXPECT_EQ(call("history")["entries"][0]["path"], (data_dir() / "night-market.mp4").string());
}

TEST(RunnerRestart, a_download_killed_mid_way_resumes_at_the_next_start_with_the_same_frames) {
  mivo_test::Sandbox box;
  const fs::path dir = box.path() / "data";
  fs::create_directories(dir);
  ::setenv("MIVO_APP_DATA_DIR", (box.path() / "appdata").c_str(), 1);
  ASSERT_TRUE(mivo_test::link_managed_tools(box.path() / "appdata")) << "ffmpeg is missing: run scripts/setup.sh";
  mivo::AppSettings slow;
  slow.default_segments = 1;
  ASSERT_TRUE(mivo::save_settings(dir, slow));
  const auto& stream = six_second_stream();
  mivo_test::HttpServer server;
  server.serve_dir("/hls/", stream.dir);
  server.set_delay(150ms);
  const std::string url = server.url("/hls/" + stream.playlist);

  // The first run: killed with SIGKILL once two segments are on disk.
  const fs::path log = box.path() / "child.log";
  auto child = mivo_test::ChildProcess::start({MIVO_RUNNER_CHILD, dir.string(), url}, log);
  ASSERT_TRUE(child.started());
  std::string id;
  ASSERT_TRUE(within(30s, [&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (std::regex_search(text, m, std::regex("task ([0-9a-f-]{36})"))) id = m[1];
    return !id.empty();
  }));
  const fs::path work = dir / "127.0.0.1.mp4.mvd";
  ASSERT_TRUE(within(60s, [&] { return mivo_test::kept_segments(work) >= 2; }));
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(within(10s, [&] { return !child.running(); }));
  ASSERT_LT(mivo_test::kept_segments(work), stream.segments.size());

  // The next start resumes it on its own and completes it.
  server.set_delay(0ms);
  auto host = std::make_shared<FakeHost>();
  Plugin plugin = mivo::plugin::init();
  const std::optional<std::string> init_log = launch_on(plugin, host, dir);
  ASSERT_TRUE(init_log);
  EXPECT_THAT(*init_log, HasSubstr("[mivo-plugin] auto-resumed 1 interrupted download(s) on launch\n"));
  auto types = [&] {
    std::vector<std::string> out;
    for (const auto& e : host->events())
      if (e.payload.value("task_id", "") == id) out.push_back(e.payload["type"]);
    return out;
  };
  ASSERT_TRUE(within(90s, [&] {
    auto t = types();
    return std::find(t.begin(), t.end(), "TaskCompleted") != t.end() ||
           std::find(t.begin(), t.end(), "TaskFailed") != t.end();
  }));
  auto seen = types();
  ASSERT_GE(seen.size(), 3u);
  // The events of the resume on launch reach the page first, in order.
  EXPECT_EQ(seen[0], "TaskResuming");
  EXPECT_EQ(seen[1], "TaskStarted");
  EXPECT_EQ(seen.back(), "TaskCompleted");
  EXPECT_EQ(mivo_test::video_framemd5(dir / "127.0.0.1.mp4"), mivo_test::video_framemd5(stream.playlist_path()));
  mivo::set_fault_hook(nullptr);
}

// A kill while two downloads run and two wait for their permits (limit
// 2): the next start gives the permits first to the two that ran, then to
// the waiting ones in the order they were added; the waiting ones read
// "Pending" until they start, and never more than two run at once.
TEST(RunnerRestart, after_a_kill_the_downloads_that_ran_resume_first_and_no_more_than_the_limit_run) {
  mivo_test::Sandbox box;
  const fs::path dir = box.path() / "data";
  fs::create_directories(dir);
  ::setenv("MIVO_APP_DATA_DIR", (box.path() / "appdata").c_str(), 1);
  ASSERT_TRUE(mivo_test::link_managed_tools(box.path() / "appdata")) << "ffmpeg is missing: run scripts/setup.sh";
  mivo::AppSettings settings;
  settings.default_segments = 1;
  settings.concurrent_limit = 2;
  ASSERT_TRUE(mivo::save_settings(dir, settings));
  const auto& stream = six_second_stream();
  mivo_test::HttpServer server;
  const std::vector<std::string> names = {"first", "second", "third", "fourth"};
  std::vector<std::string> urls;
  for (const auto& name : names) {
    server.serve_dir("/" + name + "/", stream.dir);
    urls.push_back(server.url("/" + name + "/" + stream.playlist));
  }
  server.set_delay(300ms);

  // The first run: killed once the first two are on their way.
  const fs::path log = box.path() / "child.log";
  std::vector<std::string> command = {MIVO_RUNNER_CHILD, dir.string()};
  command.insert(command.end(), urls.begin(), urls.end());
  auto child = mivo_test::ChildProcess::start(command, log);
  ASSERT_TRUE(child.started());
  std::vector<std::string> ids;
  ASSERT_TRUE(within(30s, [&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ids.clear();
    const std::regex task("task ([0-9a-f-]{36})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), task); it != std::sregex_iterator(); ++it)
      ids.push_back((*it)[1]);
    return ids.size() == names.size();
  }));
  ASSERT_TRUE(within(60s, [&] {
    return mivo_test::kept_segments(dir / "first.mp4.mvd") >= 1 &&
           mivo_test::kept_segments(dir / "second.mp4.mvd") >= 1;
  }));
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(within(10s, [&] { return !child.running(); }));
  ASSERT_FALSE(fs::exists(dir / "third.mp4.mvd")) << "the third waited for a permit";

  // The next start resumes all four on its own.
  server.set_delay(100ms);
  auto host = std::make_shared<FakeHost>();
  Plugin plugin = mivo::plugin::init();
  ASSERT_TRUE(launch_on(plugin, host, dir));
  auto ask = [&](const std::string& command, const json& a = json::object()) {
    Outcome answer = plugin.dispatch(command, a);
    return answer && *answer ? (**answer).value() : json();
  };
  // Right after the start: the waiting ones wait.
  std::size_t running = 0;
  for (const auto& summary : ask("list_tasks")) running += summary["status"] == "Running" ? 1 : 0;
  EXPECT_LE(running, 2u);
  EXPECT_EQ(ask("get_task", {{"taskId", ids[2]}})["status"], "Pending");
  EXPECT_EQ(ask("get_task", {{"taskId", ids[3]}})["status"], "Pending");

  auto lifecycle = [&] {
    std::vector<std::pair<std::string, std::string>> out;  // (type, task id)
    for (const auto& e : host->events()) {
      const std::string type = e.payload.value("type", "");
      if (type == "TaskStarted" || type == "TaskCompleted" || type == "TaskFailed" || type == "TaskStopped")
        out.emplace_back(type, e.payload.value("task_id", ""));
    }
    return out;
  };
  ASSERT_TRUE(within(180s, [&] {
    std::size_t ended = 0;
    for (const auto& [type, id] : lifecycle()) ended += type == "TaskStarted" ? 0 : 1;
    return ended == ids.size();
  }));
  std::vector<std::string> started;
  std::size_t at_once = 0, most = 0;
  for (const auto& [type, id] : lifecycle()) {
    EXPECT_NE(type, "TaskFailed") << id;
    if (type == "TaskStarted") {
      started.push_back(id);
      most = std::max(most, ++at_once);
    } else {
      --at_once;
    }
  }
  EXPECT_LE(most, 2u) << "never more running than Concurrent Downloads";
  ASSERT_EQ(started.size(), ids.size()) << "each starts once";
  EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 2),
            std::set<std::string>(ids.begin(), ids.begin() + 2))
      << "the two that ran when the process ended start first";
  EXPECT_EQ(started[2], ids[2]);
  EXPECT_EQ(started[3], ids[3]);
  for (const auto& name : names) {
    EXPECT_EQ(mivo_test::video_framemd5(dir / (name + ".mp4")), mivo_test::video_framemd5(stream.playlist_path()))
        << name;
  }
  mivo::set_fault_hook(nullptr);
}

// `preview` resolves a page through the managed runtime and gives up on a
// resolver that does not end: the answer is the bridge's time-out text, as
// an answer, once the time-out has passed, and the resolver is ended.
TEST_F(CoreCommands, preview_answers_what_the_runtime_printed_and_gives_up_at_its_time_out) {
  using namespace std::chrono_literals;
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", false);
  auto env = mivo::PythonEnv::from_app_support("app.corvalent.mivo");
  ASSERT_TRUE(env && env->is_initialized());
  mivo_python_test::compile_python("import json, sys\nprint(json.dumps({'title': 'Page', 'url': sys.stdin.read()}))\n",
                                   env->wrapper_path);
  EXPECT_EQ(call("preview", {{"url", "https://example.test/watch?v=1"}}),
            (json{{"title", "Page"}, {"url", "https://example.test/watch?v=1"}}));

  const fs::path pid_file = box_.path() / "resolver.pid";
  mivo_python_test::compile_python(
      "import os, sys, time\nopen(sys.stdin.read(), 'w').write(str(os.getpid()))\ntime.sleep(600)\n",
      env->wrapper_path);
  const auto started = std::chrono::steady_clock::now();
  auto answer = mivo::plugin::bodies::preview_within(core(), pid_file.string(), 2s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text(), R"({"error":"timeout after 2 seconds"})");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s) << "ends at its time-out, generous for a loaded machine";
  // The resolver does not outlive the answer.
  if (fs::exists(pid_file)) {
    const pid_t pid = std::stoi(mivo_test::Sandbox::read(pid_file));
    EXPECT_TRUE(within(10s, [&] {
      if (::kill(pid, 0) != 0) return true;
      auto state = mivo_test::run_command({"ps", "-o", "stat=", "-p", std::to_string(pid)});
      return state.out.empty() || state.out[0] == 'Z';
    }));
  }
}

}  // namespace
}  // namespace mivo_plugin_test
