// The download task runner through add_url_task, resume and init_core, on
// real ffmpeg-made HLS streams served on 127.0.0.1, with the real ffmpeg
// and ffprobe as the managed tools.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <random>
#include <regex>
#include <set>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "core_fixture.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/m3u8_http.hpp"
#include "mivo/python_bridge.hpp"
#include "mivo/settings.hpp"
#include "mivo/url_runner.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "runtime_fixture.hpp"

namespace mivo_plugin_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Polls `done` up to `limit` (downloads take seconds on a loaded machine).
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The real ffmpeg and ffprobe as the application's managed tools.
void install_managed_tools(const fs::path& app_data) {
  const fs::path bin = app_data / "app.corvalent.mivo" / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    auto found = mivo_test::find_on_path(tool);
    ASSERT_TRUE(found) << tool << " is missing: run scripts/setup.sh";
    std::error_code ec;
    fs::create_symlink(*found, bin / tool, ec);
  }
}

std::size_t segment_files(const fs::path& work_dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(work_dir / "segments", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".ts") ++n;
  return n;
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

// One GET with a client of its own (no connection kept from an earlier
// request): the status and body, or status 0 when nothing answered.
std::pair<long, std::string> http_get(const std::string& url) {
  mivo::m3u8::HttpClient client;
  auto answer = client.get(url, {}, mivo::m3u8::CredentialScope::for_url(url), {.timeout = std::chrono::seconds(20)});
  if (!answer) return {0, answer.error().message};
  return {answer->status, std::string(answer->body.begin(), answer->body.end())};
}

// The nice value of each thread of this process, by thread name.
std::multimap<std::string, int> thread_niceness() {
  std::multimap<std::string, int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() > 16) out.emplace(stat.substr(open + 1, close - open - 1), std::stoi(f[16]));  // field 19: nice
  }
  return out;
}

std::string with_path(std::string url, const std::string& from, const std::string& to) {
  return url.replace(url.find(from), from.size(), to);
}

// The search path of this process is an empty folder while it lives: no
// tool is found on it.
struct PathWithout {
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit PathWithout(const fs::path& empty) {
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
  }
  ~PathWithout() { ::setenv("PATH", saved.c_str(), 1); }
  PathWithout(const PathWithout&) = delete;
  PathWithout& operator=(const PathWithout&) = delete;
};

const mivo_test::HlsStream& six_second_stream() { return mivo_test::hls_stream({.seconds = 6, .segment_seconds = 1}); }

class Runner : public CoreCommands {
 protected:
  void SetUp() override {
    CoreCommands::SetUp();
    install_managed_tools(box_.path() / "appdata");
    server_.serve_dir("/hls/", stream().dir);
  }

  virtual const mivo_test::HlsStream& stream() const { return six_second_stream(); }
  std::string hls_url(const std::string& query = "") const { return server_.url("/hls/" + stream().playlist + query); }
  void settings(const json& changes) {
    json all = call("get_settings");
    all.update(changes);
    ASSERT_EQ(call("update_settings", {{"settingsJson", all.dump()}}), json(nullptr));
  }
  std::string add(const std::string& url, const std::optional<std::string>& meta = std::nullopt) {
    json args = {{"url", url}};
    if (meta) args["metaJson"] = *meta;
    return call("add_url_task", args);
  }
  // The "mivo-event" payloads of one task, in the order they reached the page.
  std::vector<json> task_events(const std::string& id) const {
    std::vector<json> out;
    for (const auto& e : host_->events())
      if (e.name == "mivo-event" && e.payload.value("task_id", "") == id) out.push_back(e.payload);
    return out;
  }
  bool ended(const std::string& id, const std::string& type) const {
    for (const auto& e : task_events(id))
      if (e["type"] == type) return true;
    return false;
  }
  bool wait_end(const std::string& id, const std::string& type = "TaskCompleted") {
    bool done = within(90s, [&] { return ended(id, type) || ended(id, "TaskFailed"); });
    if (ended(id, "TaskFailed") && type != "TaskFailed") {
      for (const auto& e : task_events(id))
        if (e["type"] == "TaskFailed") {
          ADD_FAILURE() << e.dump();
        }
      return false;
    }
    return done && ended(id, type);
  }
  // Position of the first event of `type` for `id` among all forwarded events.
  std::ptrdiff_t position(const std::string& id, const std::string& type) const {
    auto all = host_->events();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].payload.value("task_id", "") == id && all[i].payload.value("type", "") == type)
        return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  std::size_t count(const std::string& id, const std::string& type) const {
    std::size_t n = 0;
    for (const auto& e : task_events(id)) n += e["type"] == type ? 1 : 0;
    return n;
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

  // Serves `source` as a single file at `rate` bytes a second, adds it and
  // pauses it once more than `past` bytes of it are on disk; its task id.
  std::string pause_single_file_past(const fs::path& source, std::uint64_t rate, std::uintmax_t past) {
    const std::string path = "/files/" + source.filename().string();
    server_.on(path,
               {.headers = {{"Content-Type", "application/octet-stream"}}, .file = source, .bytes_per_second = rate});
    const std::string id = add(server_.url(path));
    const fs::path partial = data_dir() / source.filename();
    EXPECT_TRUE(within(60s, [&] {
      std::error_code ec;
      return fs::file_size(partial, ec) > past && !ec;
    }));
    EXPECT_EQ(call("pause_task", {{"taskId", id}}), true);
    EXPECT_TRUE(wait_end(id, "TaskStopped"));
    return id;
  }

  mivo_test::HttpServer server_;
};

TEST_F(Runner, an_hls_task_goes_from_added_to_completed_with_progress_thumbnail_and_history) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "thumbnail";
  server_.on("/thumb.png", {.headers = {{"Content-Type", "image/png"}}, .body = png});
  // Slow enough answers and a short interval give the run reports of its
  // downloading phase to check.
  settings({{"progressUpdateMs", 40}, {"defaultSegments", 1}});
  server_.set_delay(60ms);
  ::testing::internal::CaptureStderr();
  const std::string id = add(hls_url("?token=secret"), json{{"thumbnail", server_.url("/thumb.png")}}.dump());
  const bool completed = wait_end(id);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(completed);

  auto events = task_events(id);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), (json{{"type", "TaskAdded"}, {"task_id", id}, {"kind", "m3u8"}}));
  EXPECT_EQ(events.back()["type"], "TaskCompleted");
  EXPECT_LT(position(id, "TaskStarted"), position(id, "Progress"));
  std::vector<json> progress;
  for (const auto& e : events)
    if (e["type"] == "Progress") progress.push_back(e);
  ASSERT_GE(progress.size(), 2u);
  // The last report is the merge: 0.9 with speed 0; before it the
  // downloading reports, at most 0.9, "eta" carrying the bytes so far.
  EXPECT_EQ(progress.back(),
            (json{{"type", "Progress"}, {"task_id", id}, {"progress", 0.9}, {"speed", 0}, {"eta", 0}}));
  std::uint64_t last_bytes = 0;
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_LE(progress[i]["progress"].get<double>(), 0.9 + 1e-9);
    EXPECT_GE(progress[i]["eta"].get<std::uint64_t>(), last_bytes);
    last_bytes = progress[i]["eta"];
  }
  EXPECT_GT(last_bytes, 0u);
  ASSERT_EQ(count(id, "M3u8PreviewReady"), 1u);

  // The thumbnail side task stored the image in the cache and showed it.
  ASSERT_TRUE(eventually([&] { return count(id, "TaskMetaUpdated") == 1; }));
  for (const auto& e : task_events(id)) {
    if (e["type"] == "TaskMetaUpdated") {
      EXPECT_TRUE(fs::exists(e["thumbnail"].get<std::string>()));
    }
  }

  const fs::path file = data_dir() / "127.0.0.1.mp4";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(data_dir() / "127.0.0.1.mp4.mvd"));
  EXPECT_EQ(mivo_test::video_framemd5(file), mivo_test::video_framemd5(stream().playlist_path()));
  ASSERT_TRUE(eventually([&] { return call("history")["entries"].size() == 1; }));
  json entry = call("history")["entries"][0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["path"], file.string());
  EXPECT_EQ(call("get_task", {{"taskId", id}})["status"], "Completed");
  // One size: the file's (the remuxed MP4 is not the segments fetched).
  EXPECT_EQ(events.back()["size"], fs::file_size(file));
  EXPECT_EQ(call("get_task", {{"taskId", id}})["size"], fs::file_size(file));
  EXPECT_EQ(entry["size"], fs::file_size(file));

  // Log lines carry the address without its query.
  EXPECT_THAT(log, HasSubstr(fmt::format("[mivo-plugin] add_url_task: id={} url={} kind=m3u8\n", id, hls_url())));
  EXPECT_THAT(log, HasSubstr(fmt::format("[mivo-plugin] download spawned: {} (m3u8)\n", id)));
  EXPECT_THAT(log, Not(HasSubstr("secret")));

  // The card offers the preview only while the download runs: the server
  // stops with the download, and the core keeps none for the task.
  std::string preview;
  for (const auto& e : task_events(id))
    if (e["type"] == "M3u8PreviewReady") preview = e["url"];
  ASSERT_FALSE(preview.empty());
  EXPECT_FALSE(core().has_preview_server(id));
  EXPECT_EQ(http_get(with_path(preview, "/playlist.m3u8", "/progress")).first, 0);
  EXPECT_EQ(call("remove_task", {{"taskId", id}, {"removeFiles", false}}), true);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Runner, every_task_writes_a_file_of_its_own_inside_the_output_folder) {
  const std::string first = add(hls_url());
  const std::string second = add(hls_url());
  const std::string named = add(hls_url(), R"({"name":"../up/clip"})");
  ASSERT_TRUE(wait_end(first));
  ASSERT_TRUE(wait_end(second));
  ASSERT_TRUE(wait_end(named));
  const std::string frames = mivo_test::video_framemd5(stream().playlist_path());
  for (const char* name : {"127.0.0.1.mp4", "127.0.0.1 (2).mp4", ".._up_clip.mp4"}) {
    ASSERT_TRUE(fs::exists(data_dir() / name)) << name;
    EXPECT_EQ(mivo_test::video_framemd5(data_dir() / name), frames) << name;
  }
  EXPECT_FALSE(fs::exists(data_dir().parent_path() / "up"));
  // The display name stays what the interface sent.
  EXPECT_EQ(call("get_task", {{"taskId", named}})["name"], "../up/clip");
}

TEST_F(Runner, a_stored_name_the_name_rule_refuses_or_cuts_is_resumed_under_the_rule) {
  // Tasks stored by an earlier run whose meta names no later run could use.
  const struct {
    std::string id, name, file;
  } cases[] = {
      {"dots", "...", "download.mp4"},
      {"long", std::string(300, 'n'), std::string(247, 'n') + ".mp4"},
  };
  for (const auto& c : cases) {
    const std::string meta = json{{"name", c.name}, {"output_dir", data_dir().string()}}.dump();
    core().register_download_task(c.id, "m3u8", hls_url("?" + c.id), std::nullopt, c.name, std::nullopt, std::nullopt,
                                  meta);
    core().stop_task(c.id);
    EXPECT_EQ(call("resume_task", {{"taskId", c.id}}), true);
    ASSERT_TRUE(wait_end(c.id)) << c.id;
    EXPECT_TRUE(fs::is_regular_file(data_dir() / c.file)) << c.id;
  }
}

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

// Nothing comes after the first segments: the report the pace held back
// goes out when its interval ends, not never.
TEST_F(Runner, a_download_that_stalls_still_shows_the_segments_it_has) {
  // Two intervals pass before the first report may go out.
  settings({{"defaultSegments", 1}, {"progressUpdateMs", 2000}});
  server_.on("/hls/" + stream().segments[2].name, {.stall = true});
  const std::string id = add(hls_url());
  const fs::path work = data_dir() / "127.0.0.1.mp4.mvd";
  ASSERT_TRUE(within(60s, [&] { return segment_files(work) >= 2; }));
  const double on_disk = 2.0 / static_cast<double>(stream().segments.size()) * 0.9;
  EXPECT_TRUE(within(20s, [&] {
    for (const auto& e : task_events(id))
      if (e["type"] == "Progress" && e["progress"].get<double>() >= on_disk - 1e-9) return true;
    return false;
  })) << "the card still shows 0 % with two segments on disk";
  EXPECT_EQ(call("pause_task", {{"taskId", id}}), true);
  ASSERT_TRUE(wait_end(id, "TaskStopped"));
}

TEST_F(Runner, with_a_limit_of_one_the_second_task_waits_and_no_task_ever_runs_twice) {
  settings({{"concurrentLimit", 1}, {"defaultSegments", 2}});
  // The first task's stream under "/held/": its segments wait until released.
  std::atomic<bool> released{false};
  server_.on("/held/" + stream().playlist, mivo_test::HttpReply{.file = stream().playlist_path()});
  for (const auto& segment : stream().segments) {
    server_.on("/held/" + segment.name, [&, file = stream().dir / segment.name](const mivo_test::HttpRequest&) {
      within(30s, [&] { return released.load(); });
      return mivo_test::HttpReply{.file = file};
    });
  }
  const std::string a = add(server_.url("/held/" + stream().playlist));
  // Both runs race for the one permit: b is added once a holds it (a task
  // starts only with its permit; no progress comes while its segments wait).
  ASSERT_TRUE(within(30s, [&] { return ended(a, "TaskStarted"); }));
  const std::string b = add(hls_url());
  // b waits for its permit: resuming, resetting or pausing and resuming it
  // must not start a second run, and a running task is not started again.
  EXPECT_EQ(call("get_task", {{"taskId", a}})["status"], "Running");
  EXPECT_EQ(call("get_task", {{"taskId", b}})["status"], "Pending");
  EXPECT_EQ(call("resume_task", {{"taskId", a}}), false);
  call("resume_task", {{"taskId", b}});
  call("resume_all");
  call("reset_and_resume", {{"taskId", b}});
  EXPECT_EQ(call("pause_task", {{"taskId", b}}), true);
  EXPECT_EQ(call("resume_task", {{"taskId", b}}), true);
  EXPECT_EQ(call("get_task", {{"taskId", b}})["status"], "Pending");
  EXPECT_FALSE(ended(b, "TaskStarted"));
  released = true;
  ASSERT_TRUE(wait_end(a));
  ASSERT_TRUE(wait_end(b));

  EXPECT_GT(position(b, "TaskStarted"), position(a, "TaskCompleted"));
  EXPECT_EQ(count(a, "TaskStarted"), 1u);
  EXPECT_EQ(count(b, "TaskStarted"), 1u);
  EXPECT_EQ(count(b, "TaskStopped"), 0u);
  EXPECT_EQ(count(b, "TaskResuming"), 0u);
  // Each segment was fetched once by each task.
  for (const auto& segment : stream().segments) {
    EXPECT_EQ(server_.count("/held/" + segment.name), 1u) << segment.name;
    EXPECT_EQ(server_.count("/hls/" + segment.name), 1u) << segment.name;
  }
}

TEST_F(Runner, pause_keeps_the_work_folder_and_resume_completes_from_the_kept_segments) {
  settings({{"defaultSegments", 1}, {"progressUpdateMs", 40}});
  server_.set_delay(150ms);
  const std::string id = add(hls_url());
  const fs::path work = data_dir() / "127.0.0.1.mp4.mvd";
  ASSERT_TRUE(within(60s, [&] { return segment_files(work) >= 2; }));
  // The download runs below the rest of the process, the forwarder that
  // carries its events to the page does not.
  {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    auto niceness = thread_niceness();
    // (Forwarders of earlier tests in this process live on beside it.)
    ASSERT_GE(niceness.count("mivo-events"), 1u);
    for (auto [it, end] = niceness.equal_range("mivo-events"); it != end; ++it) EXPECT_EQ(it->second, base);
    const auto below = std::count_if(niceness.begin(), niceness.end(),
                                     [&](const auto& t) { return t.second == std::min(base + 5, 19); });
    EXPECT_GE(below, 1) << "the run and its segment workers";
  }
  EXPECT_EQ(call("pause_task", {{"taskId", id}}), true);
  ASSERT_TRUE(wait_end(id, "TaskStopped"));
  EXPECT_EQ(count(id, "TaskFailed"), 0u);
  EXPECT_TRUE(fs::exists(work));
  EXPECT_EQ(call("history")["entries"].size(), 0u);
  EXPECT_EQ(call("get_task", {{"taskId", id}})["status"], "Stopped");

  const std::size_t kept = segment_files(work);
  std::map<std::string, std::size_t> before;
  for (const auto& s : stream().segments) before[s.name] = server_.count("/hls/" + s.name);
  const std::size_t reports_before = events_of("Progress").size();
  std::uint64_t shown_before = 0;
  for (const auto& e : task_events(id))
    if (e["type"] == "Progress") shown_before = std::max(shown_before, e["eta"].get<std::uint64_t>());
  ASSERT_GT(shown_before, 0u);
  EXPECT_EQ(call("resume_task", {{"taskId", id}}), true);
  ASSERT_TRUE(wait_end(id));
  // The card goes on from the bytes of the kept segments: no report of the
  // resumed run (the merge's aside) shows fewer.
  std::size_t resumed_reports = 0;
  const auto all_progress = events_of("Progress");
  for (std::size_t i = reports_before; i < all_progress.size(); ++i) {
    const json& e = all_progress[i];
    if (e["task_id"] != id || (e["progress"] == 0.9 && e["eta"] == 0)) continue;
    ++resumed_reports;
    EXPECT_GE(e["eta"].get<std::uint64_t>(), shown_before) << e.dump();
  }
  EXPECT_GE(resumed_reports, 1u);
  std::size_t refetched = 0;
  for (const auto& s : stream().segments)
    if (before[s.name] > 0 && server_.count("/hls/" + s.name) > before[s.name]) ++refetched;
  // Only a segment that was in flight at the pause may be fetched again.
  EXPECT_LE(refetched, stream().segments.size() - kept);
  EXPECT_EQ(mivo_test::video_framemd5(data_dir() / "127.0.0.1.mp4"),
            mivo_test::video_framemd5(stream().playlist_path()));
}

// A resume right after a pause finds the run still stopping: its engine
// has the cancel in hand and ends the run as cancelled whatever the flags
// say afterwards. The resume waits for that stop and starts the task again.
// (Clearing the flags under the stopping run let it end "Failed:
// cancelled", or go on as if never paused, depending on timing.)
TEST_F(Runner, a_resume_right_after_a_pause_restarts_the_hls_run_once_it_has_stopped) {
  settings({{"defaultSegments", 1}});
  server_.set_delay(300ms);
  const std::string id = add(hls_url());
  const fs::path work = data_dir() / "127.0.0.1.mp4.mvd";
  ASSERT_TRUE(within(60s, [&] { return segment_files(work) >= 1; }));
  EXPECT_EQ(call("pause_task", {{"taskId", id}}), true);
  EXPECT_EQ(call("resume_task", {{"taskId", id}}), true);
  server_.set_delay(0ms);
  ASSERT_TRUE(wait_end(id));
  EXPECT_EQ(count(id, "TaskFailed"), 0u);
  const auto stopped = position(id, "TaskStopped");
  ASSERT_GE(stopped, 0) << "the paused run stops";
  EXPECT_LT(stopped, position(id, "TaskResuming")) << "and the resume follows its stop";
  EXPECT_EQ(count(id, "TaskResuming"), 1u);
  EXPECT_EQ(mivo_test::video_framemd5(data_dir() / "127.0.0.1.mp4"),
            mivo_test::video_framemd5(stream().playlist_path()));
}

TEST_F(Runner, a_resume_right_after_a_pause_restarts_the_ytdlp_run_once_it_has_stopped) {
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  const fs::path www = box_.path() / "www";
  ASSERT_EQ(mivo_test::make_video_page(www), "");
  server_.serve_dir("/www/", www);
  auto ranges = std::make_shared<std::atomic<int>>(0);
  server_.on("/www/clip.mp4", [www, ranges](const mivo_test::HttpRequest& r) {
    mivo_test::HttpReply reply;
    reply.file = www / "clip.mp4";
    if (r.header("range") != std::optional<std::string>("bytes=0-0")) {
      ++*ranges;
      reply.delay = 400ms;  // the pause finds the run fetching the media
    }
    return reply;
  });
  const std::string id = add(server_.url("/www/page.html"));
  ASSERT_TRUE(within(60s, [&] { return *ranges >= 1; }));
  EXPECT_EQ(call("pause_task", {{"taskId", id}}), true);
  EXPECT_EQ(call("resume_task", {{"taskId", id}}), true);
  ASSERT_TRUE(wait_end(id));
  EXPECT_EQ(count(id, "TaskFailed"), 0u);
  const auto stopped = position(id, "TaskStopped");
  ASSERT_GE(stopped, 0) << "the paused run stops";
  EXPECT_LT(stopped, position(id, "TaskResuming")) << "and the resume follows its stop";
  json task = call("get_task", {{"taskId", id}});
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(task["file_path"].get<std::string>()), read(www / "clip.mp4"));
}

// The card of a running yt-dlp download shows the speed its reports carry:
// each report has one, the first of a stream and that of a stream fetched
// at once included.
TEST_F(Runner, every_report_of_a_ytdlp_download_carries_the_speed_it_is_fetched_at) {
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  // A page whose media comes at a known pace, in about four seconds.
  const fs::path www = box_.path() / "www";
  ASSERT_EQ(mivo_test::make_video_page(www), "");
  server_.serve_dir("/www/", www);
  const std::size_t rate = std::max<std::size_t>(fs::file_size(www / "clip.mp4") / 4, 1);
  server_.on("/www/clip.mp4", [www, rate](const mivo_test::HttpRequest& r) {
    mivo_test::HttpReply reply;
    reply.file = www / "clip.mp4";
    if (r.header("range") != std::optional<std::string>("bytes=0-0")) reply.bytes_per_second = rate;
    return reply;
  });
  // A DASH presentation, video and audio apart, each fetched in a moment.
  const fs::path dash = box_.path() / "dash";
  fs::create_directories(dash);
  const auto made = mivo_test::run_command({"ffmpeg",
                                            "-v",
                                            "error",
                                            "-nostdin",
                                            "-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc2=size=320x180:rate=25",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "sine=frequency=440",
                                            "-t",
                                            "4",
                                            "-map",
                                            "0:v",
                                            "-map",
                                            "1:a",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-g",
                                            "25",
                                            "-c:a",
                                            "aac",
                                            "-f",
                                            "dash",
                                            "-seg_duration",
                                            "1",
                                            "-adaptation_sets",
                                            "id=0,streams=v id=1,streams=a",
                                            (dash / "manifest.mpd").string()});
  ASSERT_TRUE(made.ok()) << made.err;
  server_.serve_dir("/dash/", dash);

  struct Case {
    const char* what;
    std::string url;
    std::optional<std::size_t> rate;
  } cases[] = {{"paced single file", server_.url("/www/page.html"), rate},
               {"DASH fetched at once", server_.url("/dash/manifest.mpd"), std::nullopt}};
  for (const auto& c : cases) {
    const std::string id = add(c.url);
    ASSERT_TRUE(wait_end(id)) << c.what;
    std::vector<std::uint64_t> speeds;
    for (const auto& e : task_events(id))
      if (e["type"] == "Progress") speeds.push_back(e["speed"]);
    ASSERT_FALSE(speeds.empty()) << c.what;
    for (std::size_t i = 0; i < speeds.size(); ++i)
      EXPECT_GT(speeds[i], 0u) << c.what << ": report " << i << " says 0 B/s";
    if (c.rate) {
      const auto fastest = *std::max_element(speeds.begin(), speeds.end());
      EXPECT_GT(fastest, *c.rate / 3) << c.what;
      EXPECT_LT(fastest, *c.rate * 3) << c.what;
    }
  }
}

// Whoever asked the run to stop, the user did: a pause or a removal during
// a yt-dlp run ends it stopped, never failed.
TEST_F(Runner, a_pause_or_a_removal_during_a_ytdlp_run_ends_it_stopped_never_failed) {
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  const fs::path www = box_.path() / "www";
  ASSERT_EQ(mivo_test::make_video_page(www), "");
  server_.serve_dir("/www/", www);
  auto ranges = std::make_shared<std::atomic<int>>(0);
  server_.on("/www/clip.mp4", [www, ranges](const mivo_test::HttpRequest& r) {
    mivo_test::HttpReply reply;
    reply.file = www / "clip.mp4";
    if (r.header("range") != std::optional<std::string>("bytes=0-0")) {
      ++*ranges;
      reply.stall = true;  // the run is mid-transfer until it stops
    }
    return reply;
  });
  for (const std::string command : {"pause_task", "remove_task"}) {
    const int before = *ranges;
    ::testing::internal::CaptureStderr();
    const std::string id = add(server_.url("/www/page.html"));
    const bool fetching = within(60s, [&] { return *ranges > before; });
    json args = {{"taskId", id}};
    if (command == "remove_task") args["removeFiles"] = false;
    EXPECT_EQ(call(command, args), true) << command;
    const bool stopped = within(60s, [&] { return ended(id, "TaskStopped") || ended(id, "TaskFailed"); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fetching && stopped) << command << "\n" << log;
    EXPECT_TRUE(ended(id, "TaskStopped")) << command;
    EXPECT_EQ(count(id, "TaskFailed"), 0u) << command;
    EXPECT_THAT(log, HasSubstr("[mivo-plugin] ytdlp FAILED: cancelled\n")) << command;
  }
}

// No run leaves a preview server behind, whether it completed or failed.
TEST_F(Runner, an_hls_run_that_completes_or_fails_keeps_no_preview_server) {
  const std::string id = add(hls_url());
  ASSERT_TRUE(wait_end(id));
  EXPECT_FALSE(core().has_preview_server(id));
  server_.on("/hls/" + stream().playlist, {.status = 404});  // the retry finds the stream gone
  EXPECT_EQ(call("reset_and_resume", {{"taskId", id}}), true);
  ASSERT_TRUE(within(90s, [&] { return ended(id, "TaskFailed"); }));
  EXPECT_FALSE(core().has_preview_server(id));
}

TEST_F(Runner, a_page_goes_through_the_ytdlp_pipeline_to_its_file) {
  // The real yt-dlp in the managed runtime resolves a local page.
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  const fs::path www = box_.path() / "www";
  ASSERT_EQ(mivo_test::make_video_page(www), "");
  server_.serve_dir("/www/", www);
  const std::string url = server_.url("/www/page.html");
  ::testing::internal::CaptureStderr();
  const std::string id = add(url + "?ref=secret");
  const bool completed = wait_end(id);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(completed) << log;
  EXPECT_EQ(task_events(id).front(), (json{{"type", "TaskAdded"}, {"task_id", id}, {"kind", "ytdlp"}}));
  EXPECT_THAT(log, HasSubstr("[mivo-plugin] calling download_ytdlp for " + url + "\n"));
  EXPECT_THAT(log, HasSubstr("[mivo-plugin] ytdlp OK: "));
  EXPECT_THAT(log, HasSubstr(fmt::format("[mivo-plugin] download spawned: {} (ytdlp)\n", id)));
  json task = call("get_task", {{"taskId", id}});
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(task["file_path"].get<std::string>()), read(www / "clip.mp4"));
  EXPECT_EQ(fs::path(task["file_path"].get<std::string>()).parent_path(), data_dir());
}

// A page added while the managed runtime and its yt-dlp are still laid out
// at the first start waits for them (running, nothing fetched: the card
// shows it as being analysed) and then arrives, instead of failing because
// yt-dlp is not there yet.
TEST_F(Runner, a_page_added_while_the_runtime_is_laid_out_waits_for_it_and_arrives) {
  const fs::path www = box_.path() / "www";
  ASSERT_EQ(mivo_test::make_video_page(www), "");
  server_.serve_dir("/www/", www);
  auto setup = std::make_unique<mivo::RuntimeSetupHold>();
  const std::string id = add(server_.url("/www/page.html"));
  ASSERT_TRUE(within(30s, [&] { return call("get_task", {{"taskId", id}})["status"] == "Running"; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ended(id, "TaskFailed"));
  json waiting = call("get_task", {{"taskId", id}});
  EXPECT_EQ(waiting["status"], "Running") << waiting.dump();
  EXPECT_EQ(waiting["progress"], 0.0) << waiting.dump();
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  setup.reset();
  ASSERT_TRUE(wait_end(id));
  json task = call("get_task", {{"taskId", id}});
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  std::ifstream got(task["file_path"].get<std::string>(), std::ios::binary), want(www / "clip.mp4", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}),
            std::string(std::istreambuf_iterator<char>(want), {}));
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// At a start the interface lays the runtime out a moment after the core is
// made: a page that comes first (a resumed task, the browser's) waits for
// that set-up too, rather than failing for want of yt-dlp.
TEST_F(Runner, a_page_added_before_the_runtime_set_up_has_begun_waits_for_it_and_arrives) {
  const fs::path www = box_.path() / "www";
  ASSERT_EQ(mivo_test::make_video_page(www), "");
  server_.serve_dir("/www/", www);
  ASSERT_FALSE(mivo::runtime_setup_running());
  const std::string id = add(server_.url("/www/page.html"));
  ASSERT_TRUE(within(30s, [&] { return call("get_task", {{"taskId", id}})["status"] == "Running"; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ended(id, "TaskFailed")) << call("get_task", {{"taskId", id}}).dump();
  {
    const mivo::RuntimeSetupHold laying_out{mivo::RuntimeSetupHold::Step::Last};
    mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  }
  ASSERT_TRUE(wait_end(id));
  json task = call("get_task", {{"taskId", id}});
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  EXPECT_EQ(file_bytes(task["file_path"].get<std::string>()), file_bytes(www / "clip.mp4"));
}

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

const mivo_test::HlsStream& one_segment_stream() { return mivo_test::hls_stream({.seconds = 1, .segment_seconds = 1}); }

// A finished download costs nothing: its preview server stops with it, so
// a desktop session's descriptor limit takes any number of downloads, and
// the descriptors and threads at rest do not grow with them.
TEST_F(Runner, three_hundred_hls_downloads_under_1024_descriptors_all_complete_and_leave_nothing_open) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  server_.serve_dir("/one/", one_segment_stream().dir);
  settings({{"defaultSegments", 1}, {"concurrentLimit", 10}});
  const std::string url = server_.url("/one/" + one_segment_stream().playlist);

  // A fresh start that has run one download (the threads that stay for the
  // process, such as the forwarder, are up).
  ASSERT_TRUE(wait_end(add(url)));
  auto at_rest = [&](std::size_t fds, std::size_t threads) {
    return entries_of("/proc/self/fd") <= fds && entries_of("/proc/self/task") <= threads;
  };
  std::this_thread::sleep_for(500ms);
  const std::size_t fds = entries_of("/proc/self/fd"), threads = entries_of("/proc/self/task");

  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(add(url));
  std::size_t completed = 0;
  ASSERT_TRUE(within(900s,
                     [&] {
                       completed = 0;
                       for (const auto& id : ids) {
                         if (ended(id, "TaskFailed")) return true;
                         completed += ended(id, "TaskCompleted") ? 1 : 0;
                       }
                       return completed == ids.size();
                     }))
      << completed << " of " << ids.size() << " completed";
  for (const auto& id : ids) {
    for (const auto& e : task_events(id))
      if (e["type"] == "TaskFailed") {
        ADD_FAILURE() << e.dump();
      }
    EXPECT_FALSE(core().has_preview_server(id));
  }
  EXPECT_EQ(completed, ids.size());
  EXPECT_TRUE(within(30s, [&] { return at_rest(fds + 8, threads + 4); }))
      << "descriptors " << entries_of("/proc/self/fd") << " (fresh " << fds << "), threads "
      << entries_of("/proc/self/task") << " (fresh " << threads << ")";
}

// A queued task holds no thread while it waits for its permit.
TEST_F(Runner, queued_tasks_wait_for_their_permits_without_a_thread_each) {
  settings({{"concurrentLimit", 1}});
  // The first run holds the only permit: its first segment never comes.
  server_.serve_dir("/held/", stream().dir);
  server_.on("/held/" + stream().segments[0].name, {.stall = true});
  const std::size_t threads = entries_of("/proc/self/task");
  const std::string first = add(server_.url("/held/" + stream().playlist));
  ASSERT_TRUE(within(30s, [&] { return call("get_task", {{"taskId", first}})["status"] == "Running"; }));
  std::vector<std::string> queued;
  for (int i = 0; i < 200; ++i) queued.push_back(add(hls_url()));
  std::this_thread::sleep_for(300ms);
  for (const auto& id : queued) EXPECT_EQ(call("get_task", {{"taskId", id}})["status"], "Pending") << id;
  EXPECT_LT(entries_of("/proc/self/task"), threads + 40) << "fresh " << threads;
  // The last one is paused while it waits; the others are removed.
  const std::string paused = queued.back();
  queued.pop_back();
  call("pause_task", {{"taskId", paused}});
  for (const auto& id : queued) call("remove_task", {{"taskId", id}, {"removeFiles", false}});
  call("remove_task", {{"taskId", first}, {"removeFiles", false}});
  // The removed tasks give the permit back without a run; the paused one
  // stops with it, never shown as started.
  EXPECT_TRUE(within(60s, [&] { return ended(paused, "TaskStopped"); }));
  EXPECT_FALSE(ended(paused, "TaskStarted"));
  EXPECT_EQ(call("get_task", {{"taskId", paused}})["status"], "Stopped");
  for (const auto& id : queued) {
    EXPECT_FALSE(ended(id, "TaskStarted") || ended(id, "TaskStopped")) << id << ": a removed task's run started";
  }
  const auto idle = [&] { return core().download_sema()->available() == 1; };
  EXPECT_TRUE(within(60s, idle)) << "the permit did not come back";
}

// A single file from the window goes to the direct downloader, whatever its
// server answers a HEAD with.
TEST_F(Runner, a_zip_from_the_window_arrives_byte_identical_through_the_direct_downloader) {
  const fs::path source = box_.path() / "tool.zip";
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 random(7);
    for (int i = 0; i < 20 * 1024 * 1024 / 8; ++i) {
      const std::uint64_t word = random();
      out.write(reinterpret_cast<const char*>(&word), sizeof word);
    }
  }
  server_.on("/files/tool.zip", {.headers = {{"Content-Type", "application/zip"}}, .file = source});
  // Signed storage links refuse HEAD with an error page.
  server_.on("/signed/report.pdf", [&](const mivo_test::HttpRequest& r) {
    if (r.method == "HEAD") return mivo_test::HttpReply{.status = 403, .headers = {{"Content-Type", "text/html"}}};
    return mivo_test::HttpReply{.headers = {{"Content-Type", "application/pdf"}}, .body = "%PDF-1.4 small"};
  });
  const std::string zip = add(server_.url("/files/tool.zip"));
  const std::string pdf = add(server_.url("/signed/report.pdf"));
  ASSERT_TRUE(wait_end(zip));
  ASSERT_TRUE(wait_end(pdf));
  EXPECT_EQ(file_bytes(data_dir() / "tool.zip"), file_bytes(source));
  EXPECT_EQ(file_bytes(data_dir() / "report.pdf"), "%PDF-1.4 small");
  ASSERT_TRUE(eventually([&] { return call("history")["entries"].size() == 2; }));
  for (const auto& entry : call("history")["entries"])
    EXPECT_TRUE(entry["path"] == (data_dir() / "tool.zip").string() ||
                entry["path"] == (data_dir() / "report.pdf").string())
        << entry.dump();
  EXPECT_EQ(count(zip, "TaskFailed"), 0u);
  EXPECT_GE(count(zip, "Progress"), 1u);
}

// Pause and Resume of a single file fetch each byte once: the resumed
// request asks for the bytes after the partial file.
TEST_F(Runner, pause_and_resume_of_a_single_file_fetch_each_byte_once) {
  const fs::path source = box_.path() / "big.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 random(11);
    for (int i = 0; i < 8 * 1024 * 1024 / 8; ++i) {
      const std::uint64_t word = random();
      out.write(reinterpret_cast<const char*>(&word), sizeof word);
    }
  }
  const std::string id = pause_single_file_past(source, 2 * 1024 * 1024, 1024 * 1024);
  ASSERT_FALSE(HasFailure());
  const fs::path partial = data_dir() / "big.bin";
  const std::uint64_t kept = fs::file_size(partial);
  ASSERT_LT(kept, fs::file_size(source));

  const std::size_t asked = events_of("Request").size();
  EXPECT_EQ(call("resume_task", {{"taskId", id}}), true);
  // The partial file is the task's own: the user's answer is to go on.
  if (within(10s, [&] { return events_of("Request").size() > asked; })) {
    const json request = events_of("Request").back();
    call("respond_event", {{"id", request["id"]}, {"payloadJson", R"({"action":"resume"})"}});
  }
  ASSERT_TRUE(within(90s, [&] { return count(id, "TaskCompleted") == 1 || count(id, "TaskFailed") > 0; }));
  ASSERT_EQ(count(id, "TaskCompleted"), 1u);
  EXPECT_EQ(file_bytes(partial), file_bytes(source));
  std::vector<std::string> ranges;
  for (const auto& r : server_.requests("/files/big.bin"))
    if (r.method == "GET") ranges.push_back(r.header("Range").value_or("whole"));
  ASSERT_EQ(ranges.size(), 2u) << ::testing::PrintToString(ranges);
  EXPECT_EQ(ranges[0], "whole");
  EXPECT_EQ(ranges[1], fmt::format("bytes={}-", kept));
}

// A single file paused half-way is the task's own file: Remove with its
// files takes it and the marks beside it, also after a restart.
TEST_F(Runner, a_paused_single_file_removed_with_its_files_after_a_restart_leaves_nothing) {
  const fs::path source = box_.path() / "big.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out << std::string(4 * 1024 * 1024, 'x');
  }
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_dir())) names.insert(entry.path().filename().string());
    return names;
  }();
  const std::string id = pause_single_file_past(source, 1024 * 1024, 512 * 1024);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(core().wait_for_store(10s));

  auto next = next_start();
  ASSERT_TRUE(next);
  ASSERT_EQ(next->ask("remove_task", {{"taskId", id}, {"removeFiles", true}}), true);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    const std::string name = entry.path().filename().string();
    if (!before.contains(name) && name.starts_with("big.bin")) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// A stream sent without a name is named after its address; the card, the
// file and History agree.
// The window's HLS tasks get the FFmpeg offer the browser's get: without
// FFmpeg (and nothing to install it from) the TS result completes with the
// warning the card shows.
TEST_F(Runner, an_hls_task_without_ffmpeg_completes_as_ts_with_the_ffmpeg_warning) {
  fs::remove_all(box_.path() / "appdata" / "app.corvalent.mivo" / "bin");
  // Neither managed nor on the search path.
  PathWithout no_tools(box_.path() / "empty-bin");
  const std::string id = add(hls_url());
  ASSERT_TRUE(wait_end(id));
  json done;
  for (const auto& e : task_events(id))
    if (e["type"] == "TaskCompleted") done = e;
  EXPECT_EQ(done.value("warning", ""), "warning.ts_no_ffmpeg") << done.dump();
  json task = call("get_task", {{"taskId", id}});
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  EXPECT_EQ(fs::path(task["file_path"].get<std::string>()).extension(), ".ts");
  EXPECT_TRUE(fs::exists(task["file_path"].get<std::string>()));
}

// Fragmented MP4 plays only as what FFmpeg makes of it: without FFmpeg (and
// nothing to install it from) the task fails saying so, its segments kept
// for a Retry, and no ".ts" that would not play is left.
TEST_F(Runner, an_hls_task_of_fragmented_mp4_without_ffmpeg_fails_with_the_reason_and_keeps_its_segments) {
  mivo_test::HlsSpec spec;
  spec.fmp4 = true;
  const auto& fragments = mivo_test::hls_stream(spec);
  server_.serve_dir("/fmp4/", fragments.dir);
  fs::remove_all(box_.path() / "appdata" / "app.corvalent.mivo" / "bin");
  PathWithout no_tools(box_.path() / "empty-bin");
  const std::string id = add(server_.url("/fmp4/" + fragments.playlist), R"({"name":"fragments"})");
  ASSERT_TRUE(wait_end(id, "TaskFailed"));
  json failed;
  for (const auto& e : task_events(id))
    if (e["type"] == "TaskFailed") failed = e;
  EXPECT_NE(failed.dump().find("ToolMissing"), std::string::npos) << failed.dump();
  EXPECT_NE(failed.dump().find("fragmented MP4"), std::string::npos) << failed.dump();
  EXPECT_FALSE(fs::exists(data_dir() / "fragments.ts"));
  EXPECT_FALSE(fs::exists(data_dir() / "fragments.mp4"));
  EXPECT_EQ(mivo::m3u8::count_segment_files(data_dir() / "fragments.mp4.mvd" / "segments"),
            fragments.segments.size() + 1);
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
  install_managed_tools(box.path() / "appdata");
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
  ASSERT_TRUE(within(60s, [&] { return segment_files(work) >= 2; }));
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(within(10s, [&] { return !child.running(); }));
  ASSERT_LT(segment_files(work), stream.segments.size());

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
  install_managed_tools(box.path() / "appdata");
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
  ASSERT_TRUE(within(
      60s, [&] { return segment_files(dir / "first.mp4.mvd") >= 1 && segment_files(dir / "second.mp4.mvd") >= 1; }));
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

// A single file is saved under the name its server gives it, with the
// extension its type maps to when the name has none, in a name of its own
// beside the user's files; the card shows that name, also after a restart,
// and its size is the file's.
TEST_F(Runner, a_single_file_is_saved_under_the_name_its_server_gives) {
  const std::string tar(48 * 1024, 't');
  server_.on("/get/7731", {.headers = {{"Content-Type", "application/x-tar"},
                                       {"Content-Disposition", "attachment; filename=\"Holiday Photos 2026.tar\""}},
                           .body = tar});
  server_.on("/get/7732", {.headers = {{"Content-Type", "application/x-tar"}}, .body = tar});
  server_.on("/get/7733",
             {.headers = {{"Content-Type", "application/pdf"},
                          {"Content-Disposition",
                           "attachment; filename=\"naive.pdf\"; filename*=UTF-8''na%C3%AFve%20%E2%82%AC.pdf"}},
              .body = "%PDF-1.4 rates"});
  std::ofstream(data_dir() / "naïve €.pdf") << "the user's own";
  const std::string named = add(server_.url("/get/7731"));
  const std::string typed = add(server_.url("/get/7732"));
  const std::string beside = add(server_.url("/get/7733"));
  for (const auto& id : {named, typed, beside}) ASSERT_TRUE(wait_end(id)) << id;

  const struct {
    const std::string& id;
    std::string file;
  } cases[] = {{named, "Holiday Photos 2026.tar"}, {typed, "7732.tar"}, {beside, "naïve € (2).pdf"}};
  for (const auto& c : cases) {
    const fs::path file = data_dir() / c.file;
    ASSERT_TRUE(fs::is_regular_file(file)) << c.file;
    const json view = call("get_task", {{"taskId", c.id}});
    EXPECT_EQ(view["file_path"], file.string());
    EXPECT_EQ(view["name"], c.file) << "the card shows the file's name";
    EXPECT_EQ(view["size"], fs::file_size(file));
    for (const auto& e : task_events(c.id))
      if (e["type"] == "TaskCompleted") EXPECT_EQ(e["size"], fs::file_size(file)) << c.file;
  }
  EXPECT_EQ(file_bytes(data_dir() / "naïve €.pdf"), "the user's own");
  ASSERT_TRUE(core().wait_for_store(10s));
  auto next = next_start();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ask("get_task", {{"taskId", named}})["name"], "Holiday Photos 2026.tar");
  EXPECT_EQ(next->ask("get_task", {{"taskId", named}})["size"], tar.size());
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
