// The one URL-task runner from its entry to the end of each run, over a real
// core: real ffmpeg-made HLS streams, single files and a video page served
// on 127.0.0.1, the real ffmpeg and ffprobe as the managed tools and the
// real yt-dlp in the managed runtime; pause, resume, removal and the
// permits through the core, as the commands reach them.
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo/json_writer.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/m3u8_http.hpp"
#include "mivo/url_runner.hpp"
#include "mivo/uuid.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/poll.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"
#include "mivo_test/task_events.hpp"
#include "mivo_test/video_page.hpp"
#include "runtime_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Polls `done` up to `limit` (downloads take seconds on a loaded machine).
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  return mivo_test::poll_until(done, limit, 20ms);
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
    const std::string stat = mivo_test::Sandbox::read(it->path() / "stat");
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

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// `bytes` random bytes, the same for the same seed, at `path`.
void write_random(const fs::path& path, std::size_t bytes, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < bytes / 8; ++i) {
    const std::uint64_t word = random();
    out.write(reinterpret_cast<const char*>(&word), sizeof word);
  }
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
const mivo_test::HlsStream& one_segment_stream() { return mivo_test::hls_stream({.seconds = 1, .segment_seconds = 1}); }

class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mivo_test::link_managed_tools(box_.path() / "appdata")) << "ffmpeg is missing: run scripts/setup.sh";
    mivo::install_url_runner(core());
    server_.serve_dir("/hls/", stream().dir);
  }

  mivo::Core& core() { return session_.core(); }
  const fs::path& data_dir() const { return session_.data_dir(); }
  const mivo_test::HlsStream& stream() const { return six_second_stream(); }
  std::string hls_url(const std::string& query = "") const { return server_.url("/hls/" + stream().playlist + query); }
  void settings(const std::function<void(mivo::AppSettings&)>& change) {
    mivo::AppSettings next = core().get_settings();
    change(next);
    ASSERT_TRUE(core().update_settings(std::move(next)));
  }
  // A new task through the runner's entry, with the meta text given; its id.
  std::string add(const std::string& url, const std::optional<std::string>& meta = std::nullopt) {
    mivo::UrlTask task{core(), mivo::uuid_v4(), url, {}, mivo::read_url_task_meta(meta), nullptr, std::nullopt};
    std::string id = task.task_id;
    EXPECT_TRUE(mivo::start_new_url_task(std::move(task))) << url;
    return id;
  }
  // The task's view as the interface reads it; {} for a task not registered.
  json view(const std::string& id) {
    auto task = core().get_task(id);
    return task ? json::parse(mivo::json::write(*task)) : json::object();
  }
  json history() { return json::parse(core().history_json(std::nullopt).value_or("{}")); }
  std::vector<json> events_of(const std::string& type) const { return session_.events_of(type); }
  std::vector<json> task_events(const std::string& id) const { return events_.of(id); }
  bool ended(const std::string& id, const std::string& type) const { return events_.ended(id, type); }
  bool wait_end(const std::string& id, const std::string& type = "TaskCompleted") const {
    return events_.wait_end(id, type);
  }
  std::ptrdiff_t position(const std::string& id, const std::string& type) const { return events_.position(id, type); }
  std::size_t count(const std::string& id, const std::string& type) const { return events_.count(id, type); }

  // The next start of the application on the same database: a core of its
  // own, with the tasks this one stored.
  std::unique_ptr<mivo_test::CoreSession> next_start() {
    EXPECT_TRUE(core().wait_for_store(10s));
    return std::make_unique<mivo_test::CoreSession>(box_);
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
    EXPECT_TRUE(core().pause(id));
    EXPECT_TRUE(wait_end(id, "TaskStopped"));
    return id;
  }

  mivo_test::Sandbox box_;
  // Prompts wait as long as they do for the interface.
  mivo_test::CoreSession session_{box_, mivo::CoreTimeouts{}};
  mivo_test::TaskEvents events_{[this] { return session_.events(); }};
  mivo_test::HttpServer server_;
};

TEST_F(Runs, an_hls_task_goes_from_added_to_completed_with_progress_thumbnail_and_history) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "thumbnail";
  server_.on("/thumb.png", {.headers = {{"Content-Type", "image/png"}}, .body = png});
  // Slow enough answers and a short interval give the run reports of its
  // downloading phase to check.
  settings([](mivo::AppSettings& s) {
    s.progress_update_ms = 40;
    s.default_segments = 1;
  });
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
  ASSERT_TRUE(within(10s, [&] { return count(id, "TaskMetaUpdated") == 1; }));
  for (const auto& e : task_events(id)) {
    if (e["type"] == "TaskMetaUpdated") {
      EXPECT_TRUE(fs::exists(e["thumbnail"].get<std::string>()));
    }
  }

  const fs::path file = data_dir() / "127.0.0.1.mp4";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(data_dir() / "127.0.0.1.mp4.mvd"));
  EXPECT_EQ(mivo_test::video_framemd5(file), mivo_test::video_framemd5(stream().playlist_path()));
  ASSERT_TRUE(within(10s, [&] { return history()["entries"].size() == 1; }));
  json entry = history()["entries"][0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["path"], file.string());
  EXPECT_EQ(view(id)["status"], "Completed");
  // One size: the file's (the remuxed MP4 is not the segments fetched).
  EXPECT_EQ(events.back()["size"], fs::file_size(file));
  EXPECT_EQ(view(id)["size"], fs::file_size(file));
  EXPECT_EQ(entry["size"], fs::file_size(file));

  // Log lines carry the address without its query.
  EXPECT_THAT(log, HasSubstr(fmt::format("[runner] task added: id={} url={} kind=m3u8\n", id, hls_url())));
  EXPECT_THAT(log, HasSubstr(fmt::format("[runner] download spawned: {} (m3u8)\n", id)));
  EXPECT_THAT(log, Not(HasSubstr("secret")));

  // The card offers the preview only while the download runs: the server
  // stops with the download, and the core keeps none for the task.
  std::string preview;
  for (const auto& e : task_events(id))
    if (e["type"] == "M3u8PreviewReady") preview = e["url"];
  ASSERT_FALSE(preview.empty());
  EXPECT_FALSE(core().has_preview_server(id));
  EXPECT_EQ(http_get(with_path(preview, "/playlist.m3u8", "/progress")).first, 0);
  EXPECT_TRUE(core().remove(id, false));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Runs, every_task_writes_a_file_of_its_own_inside_the_output_folder) {
  const std::string first = add(hls_url());
  const std::string second = add(hls_url());
  const std::string named = add(hls_url(), R"({"name":"../up/clip","title":"../up/clip"})");
  ASSERT_TRUE(wait_end(first));
  ASSERT_TRUE(wait_end(second));
  ASSERT_TRUE(wait_end(named));
  const std::string frames = mivo_test::video_framemd5(stream().playlist_path());
  for (const char* name : {"127.0.0.1.mp4", "127.0.0.1 (2).mp4", ".._up_clip.mp4"}) {
    ASSERT_TRUE(fs::exists(data_dir() / name)) << name;
    EXPECT_EQ(mivo_test::video_framemd5(data_dir() / name), frames) << name;
  }
  EXPECT_FALSE(fs::exists(data_dir().parent_path() / "up"));
  // The card shows the title it came with; a stream without one its file's name.
  EXPECT_EQ(view(named)["name"], "../up/clip");
  EXPECT_EQ(view(second)["name"], "127.0.0.1 (2)");
}

TEST_F(Runs, a_stored_name_the_name_rule_refuses_or_cuts_is_resumed_under_the_rule) {
  // Tasks stored by an earlier run whose meta names no later run could use.
  const struct {
    std::string id, name, file;
  } cases[] = {
      {"dots", "...", "download.mp4"},
      {"long", std::string(300, 'n'), std::string(247, 'n') + ".mp4"},
  };
  for (const auto& c : cases) {
    const std::string meta = json{{"name", c.name}, {"output_dir", data_dir().string()}}.dump();
    core().register_download_task(
        {.id = c.id, .kind = "m3u8", .url = hls_url("?" + c.id), .name = c.name, .meta_json = meta});
    core().stop_task(c.id);
    EXPECT_TRUE(core().resume(c.id));
    ASSERT_TRUE(wait_end(c.id)) << c.id;
    EXPECT_TRUE(fs::is_regular_file(data_dir() / c.file)) << c.id;
  }
}

// Nothing comes after the first segments: the report the pace held back
// goes out when its interval ends, not never.
TEST_F(Runs, a_download_that_stalls_still_shows_the_segments_it_has) {
  // Two intervals pass before the first report may go out.
  settings([](mivo::AppSettings& s) {
    s.default_segments = 1;
    s.progress_update_ms = 2000;
  });
  server_.on("/hls/" + stream().segments[2].name, {.stall = true});
  const std::string id = add(hls_url());
  const fs::path work = data_dir() / "127.0.0.1.mp4.mvd";
  ASSERT_TRUE(within(60s, [&] { return mivo_test::kept_segments(work) >= 2; }));
  const double on_disk = 2.0 / static_cast<double>(stream().segments.size()) * 0.9;
  EXPECT_TRUE(within(20s, [&] {
    for (const auto& e : task_events(id))
      if (e["type"] == "Progress" && e["progress"].get<double>() >= on_disk - 1e-9) return true;
    return false;
  })) << "the card still shows 0 % with two segments on disk";
  EXPECT_TRUE(core().pause(id));
  ASSERT_TRUE(wait_end(id, "TaskStopped"));
}

TEST_F(Runs, with_a_limit_of_one_the_second_task_waits_and_no_task_ever_runs_twice) {
  settings([](mivo::AppSettings& s) {
    s.concurrent_limit = 1;
    s.default_segments = 2;
  });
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
  EXPECT_EQ(view(a)["status"], "Running");
  EXPECT_EQ(view(b)["status"], "Pending");
  EXPECT_FALSE(core().resume(a));
  core().resume(b);
  core().resume_all();
  core().reset_and_resume(b);
  EXPECT_TRUE(core().pause(b));
  EXPECT_TRUE(core().resume(b));
  EXPECT_EQ(view(b)["status"], "Pending");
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

TEST_F(Runs, pause_keeps_the_work_folder_and_resume_completes_from_the_kept_segments) {
  settings([](mivo::AppSettings& s) {
    s.default_segments = 1;
    s.progress_update_ms = 40;
  });
  server_.set_delay(150ms);
  const std::string id = add(hls_url());
  const fs::path work = data_dir() / "127.0.0.1.mp4.mvd";
  ASSERT_TRUE(within(60s, [&] { return mivo_test::kept_segments(work) >= 2; }));
  // The download runs below the rest of the process; the thread that reads
  // its events does not.
  {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    auto niceness = thread_niceness();
    ASSERT_EQ(niceness.count("test-events"), 1u);
    EXPECT_EQ(niceness.find("test-events")->second, base);
    const auto below = std::count_if(niceness.begin(), niceness.end(),
                                     [&](const auto& t) { return t.second == std::min(base + 5, 19); });
    EXPECT_GE(below, 1) << "the run and its segment workers";
  }
  EXPECT_TRUE(core().pause(id));
  ASSERT_TRUE(wait_end(id, "TaskStopped"));
  EXPECT_EQ(count(id, "TaskFailed"), 0u);
  EXPECT_TRUE(fs::exists(work));
  EXPECT_EQ(history()["entries"].size(), 0u);
  EXPECT_EQ(view(id)["status"], "Stopped");

  const std::size_t kept = mivo_test::kept_segments(work);
  std::map<std::string, std::size_t> before;
  for (const auto& s : stream().segments) before[s.name] = server_.count("/hls/" + s.name);
  const std::size_t reports_before = events_of("Progress").size();
  std::uint64_t shown_before = 0;
  for (const auto& e : task_events(id))
    if (e["type"] == "Progress") shown_before = std::max(shown_before, e["eta"].get<std::uint64_t>());
  ASSERT_GT(shown_before, 0u);
  EXPECT_TRUE(core().resume(id));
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
TEST_F(Runs, a_resume_right_after_a_pause_restarts_the_hls_run_once_it_has_stopped) {
  settings([](mivo::AppSettings& s) { s.default_segments = 1; });
  server_.set_delay(300ms);
  const std::string id = add(hls_url());
  const fs::path work = data_dir() / "127.0.0.1.mp4.mvd";
  ASSERT_TRUE(within(60s, [&] { return mivo_test::kept_segments(work) >= 1; }));
  EXPECT_TRUE(core().pause(id));
  EXPECT_TRUE(core().resume(id));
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

TEST_F(Runs, a_resume_right_after_a_pause_restarts_the_ytdlp_run_once_it_has_stopped) {
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  // The pause finds the run fetching the media.
  const auto page =
      mivo_test::serve_video_page(server_, box_.path() / "www", [](mivo_test::HttpReply& r) { r.delay = 400ms; });
  const std::string id = add(page.url);
  ASSERT_TRUE(within(60s, [&] { return *page.fetches >= 1; }));
  EXPECT_TRUE(core().pause(id));
  EXPECT_TRUE(core().resume(id));
  ASSERT_TRUE(wait_end(id));
  EXPECT_EQ(count(id, "TaskFailed"), 0u);
  const auto stopped = position(id, "TaskStopped");
  ASSERT_GE(stopped, 0) << "the paused run stops";
  EXPECT_LT(stopped, position(id, "TaskResuming")) << "and the resume follows its stop";
  json task = view(id);
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  EXPECT_EQ(mivo_test::Sandbox::read(task["file_path"].get<std::string>()), mivo_test::Sandbox::read(page.clip));
}

// The card of a running yt-dlp download shows the speed its reports carry:
// each report has one, the first of a stream and that of a stream fetched
// at once included.
TEST_F(Runs, every_report_of_a_ytdlp_download_carries_the_speed_it_is_fetched_at) {
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  // A page whose media comes at a known pace, in about four seconds.
  const auto page = mivo_test::serve_video_page(server_, box_.path() / "www", [](mivo_test::HttpReply& r) {
    r.bytes_per_second = std::max<std::size_t>(fs::file_size(*r.file) / 4, 1);
  });
  const std::size_t rate = std::max<std::size_t>(fs::file_size(page.clip) / 4, 1);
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
  } cases[] = {{"paced single file", page.url, rate},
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
TEST_F(Runs, a_pause_or_a_removal_during_a_ytdlp_run_ends_it_stopped_never_failed) {
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  // The run is mid-transfer until it stops.
  const auto page =
      mivo_test::serve_video_page(server_, box_.path() / "www", [](mivo_test::HttpReply& r) { r.stall = true; });
  for (const bool removal : {false, true}) {
    const char* what = removal ? "removal" : "pause";
    const int before = *page.fetches;
    ::testing::internal::CaptureStderr();
    const std::string id = add(page.url);
    const bool fetching = within(60s, [&] { return *page.fetches > before; });
    EXPECT_TRUE(removal ? core().remove(id, false) : core().pause(id)) << what;
    const bool stopped = within(60s, [&] { return ended(id, "TaskStopped") || ended(id, "TaskFailed"); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fetching && stopped) << what << "\n" << log;
    EXPECT_TRUE(ended(id, "TaskStopped")) << what;
    EXPECT_EQ(count(id, "TaskFailed"), 0u) << what;
    EXPECT_THAT(log, HasSubstr("[runner] ytdlp FAILED: cancelled\n")) << what;
  }
}

// No run leaves a preview server behind, whether it completed or failed.
TEST_F(Runs, an_hls_run_that_completes_or_fails_keeps_no_preview_server) {
  const std::string id = add(hls_url());
  ASSERT_TRUE(wait_end(id));
  EXPECT_FALSE(core().has_preview_server(id));
  server_.on("/hls/" + stream().playlist, {.status = 404});  // the retry finds the stream gone
  EXPECT_TRUE(core().reset_and_resume(id));
  ASSERT_TRUE(within(90s, [&] { return ended(id, "TaskFailed"); }));
  EXPECT_FALSE(core().has_preview_server(id));
}

TEST_F(Runs, a_page_goes_through_the_ytdlp_pipeline_to_its_file) {
  // The real yt-dlp in the managed runtime resolves a local page.
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  const auto page = mivo_test::serve_video_page(server_, box_.path() / "www");
  ::testing::internal::CaptureStderr();
  const std::string id = add(page.url + "?ref=secret");
  const bool completed = wait_end(id);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(completed) << log;
  EXPECT_EQ(task_events(id).front(), (json{{"type", "TaskAdded"}, {"task_id", id}, {"kind", "ytdlp"}}));
  EXPECT_THAT(log, HasSubstr("[runner] calling download_ytdlp for " + page.url + "\n"));
  EXPECT_THAT(log, HasSubstr("[runner] ytdlp OK: "));
  EXPECT_THAT(log, HasSubstr(fmt::format("[runner] download spawned: {} (ytdlp)\n", id)));
  json task = view(id);
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  EXPECT_EQ(mivo_test::Sandbox::read(task["file_path"].get<std::string>()), mivo_test::Sandbox::read(page.clip));
  EXPECT_EQ(fs::path(task["file_path"].get<std::string>()).parent_path(), data_dir());
}

// A page added while the managed runtime and its yt-dlp are still laid out
// at the first start waits for them (running, nothing fetched: the card
// shows it as being analysed) and then arrives, instead of failing because
// yt-dlp is not there yet.
TEST_F(Runs, a_page_added_while_the_runtime_is_laid_out_waits_for_it_and_arrives) {
  const auto page = mivo_test::serve_video_page(server_, box_.path() / "www");
  auto setup = std::make_unique<mivo::RuntimeSetupHold>();
  const std::string id = add(page.url);
  ASSERT_TRUE(within(30s, [&] { return view(id)["status"] == "Running"; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ended(id, "TaskFailed"));
  json waiting = view(id);
  EXPECT_EQ(waiting["status"], "Running") << waiting.dump();
  EXPECT_EQ(waiting["progress"], 0.0) << waiting.dump();
  mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  setup.reset();
  ASSERT_TRUE(wait_end(id));
  json task = view(id);
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  EXPECT_EQ(mivo_test::Sandbox::read(task["file_path"].get<std::string>()), mivo_test::Sandbox::read(page.clip));
}

// At a start the interface lays the runtime out a moment after the core is
// made: a page that comes first (a resumed task, the browser's) waits for
// that set-up too, rather than failing for want of yt-dlp.
TEST_F(Runs, a_page_added_before_the_runtime_set_up_has_begun_waits_for_it_and_arrives) {
  const auto page = mivo_test::serve_video_page(server_, box_.path() / "www");
  // As the application's start expects it.
  mivo::expect_runtime_setup(60s);
  ASSERT_FALSE(mivo::runtime_setup_running());
  const std::string id = add(page.url);
  ASSERT_TRUE(within(30s, [&] { return view(id)["status"] == "Running"; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ended(id, "TaskFailed")) << view(id).dump();
  {
    const mivo::RuntimeSetupHold laying_out{mivo::RuntimeSetupHold::Step::Last};
    mivo_python_test::lay_out_runtime(box_.path() / "appdata", "app.corvalent.mivo", true);
  }
  ASSERT_TRUE(wait_end(id));
  json task = view(id);
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  EXPECT_EQ(mivo_test::Sandbox::read(task["file_path"].get<std::string>()), mivo_test::Sandbox::read(page.clip));
}

// A finished download costs nothing: its preview server stops with it, so
// a desktop session's descriptor limit takes any number of downloads, and
// the descriptors and threads at rest do not grow with them.
TEST_F(Runs, three_hundred_hls_downloads_under_1024_descriptors_all_complete_and_leave_nothing_open) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  server_.serve_dir("/one/", one_segment_stream().dir);
  settings([](mivo::AppSettings& s) {
    s.default_segments = 1;
    s.concurrent_limit = 10;
  });
  const std::string url = server_.url("/one/" + one_segment_stream().playlist);

  // A fresh start that has run one download (the threads that stay for the
  // process, such as the permit queue's, are up).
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
TEST_F(Runs, queued_tasks_wait_for_their_permits_without_a_thread_each) {
  settings([](mivo::AppSettings& s) { s.concurrent_limit = 1; });
  // The first run holds the only permit: its first segment never comes.
  server_.serve_dir("/held/", stream().dir);
  server_.on("/held/" + stream().segments[0].name, {.stall = true});
  const std::size_t threads = entries_of("/proc/self/task");
  const std::string first = add(server_.url("/held/" + stream().playlist));
  ASSERT_TRUE(within(30s, [&] { return view(first)["status"] == "Running"; }));
  std::vector<std::string> queued;
  for (int i = 0; i < 200; ++i) queued.push_back(add(hls_url()));
  std::this_thread::sleep_for(300ms);
  for (const auto& id : queued) EXPECT_EQ(view(id)["status"], "Pending") << id;
  EXPECT_LT(entries_of("/proc/self/task"), threads + 40) << "fresh " << threads;
  // The last one is paused while it waits; the others are removed.
  const std::string paused = queued.back();
  queued.pop_back();
  core().pause(paused);
  for (const auto& id : queued) core().remove(id, false);
  core().remove(first, false);
  // The removed tasks give the permit back without a run; the paused one
  // stops with it, never shown as started.
  EXPECT_TRUE(within(60s, [&] { return ended(paused, "TaskStopped"); }));
  EXPECT_FALSE(ended(paused, "TaskStarted"));
  EXPECT_EQ(view(paused)["status"], "Stopped");
  for (const auto& id : queued) {
    EXPECT_FALSE(ended(id, "TaskStarted") || ended(id, "TaskStopped")) << id << ": a removed task's run started";
  }
  const auto idle = [&] { return core().download_sema()->available() == 1; };
  EXPECT_TRUE(within(60s, idle)) << "the permit did not come back";
}

// A single file goes to the direct downloader, whatever its server answers
// a HEAD with.
TEST_F(Runs, a_zip_arrives_byte_identical_through_the_direct_downloader) {
  const fs::path source = box_.path() / "tool.zip";
  write_random(source, 20 * 1024 * 1024, 7);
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
  EXPECT_EQ(mivo_test::Sandbox::read(data_dir() / "tool.zip"), mivo_test::Sandbox::read(source));
  EXPECT_EQ(mivo_test::Sandbox::read(data_dir() / "report.pdf"), "%PDF-1.4 small");
  ASSERT_TRUE(within(10s, [&] { return history()["entries"].size() == 2; }));
  const json entries = history()["entries"];
  for (const auto& entry : entries)
    EXPECT_TRUE(entry["path"] == (data_dir() / "tool.zip").string() ||
                entry["path"] == (data_dir() / "report.pdf").string())
        << entry.dump();
  EXPECT_EQ(count(zip, "TaskFailed"), 0u);
  EXPECT_GE(count(zip, "Progress"), 1u);
}

// Pause and Resume of a single file fetch each byte once: the resumed
// request asks for the bytes after the partial file.
TEST_F(Runs, pause_and_resume_of_a_single_file_fetch_each_byte_once) {
  const fs::path source = box_.path() / "big.bin";
  write_random(source, 8 * 1024 * 1024, 11);
  const std::string id = pause_single_file_past(source, 2 * 1024 * 1024, 1024 * 1024);
  ASSERT_FALSE(HasFailure());
  const fs::path partial = data_dir() / "big.bin";
  const std::uint64_t kept = fs::file_size(partial);
  ASSERT_LT(kept, fs::file_size(source));

  // The partial file is the task's own: the user's answer to any question
  // is to go on.
  session_.respond_with([](const std::string&, const json&) { return R"({"action":"resume"})"; });
  EXPECT_TRUE(core().resume(id));
  ASSERT_TRUE(within(90s, [&] { return count(id, "TaskCompleted") == 1 || count(id, "TaskFailed") > 0; }));
  ASSERT_EQ(count(id, "TaskCompleted"), 1u);
  EXPECT_EQ(mivo_test::Sandbox::read(partial), mivo_test::Sandbox::read(source));
  std::vector<std::string> ranges;
  for (const auto& r : server_.requests("/files/big.bin"))
    if (r.method == "GET") ranges.push_back(r.header("Range").value_or("whole"));
  ASSERT_EQ(ranges.size(), 2u) << ::testing::PrintToString(ranges);
  EXPECT_EQ(ranges[0], "whole");
  EXPECT_EQ(ranges[1], fmt::format("bytes={}-", kept));
}

// A single file paused half-way is the task's own file: Remove with its
// files takes it and the marks beside it, also after a restart.
TEST_F(Runs, a_paused_single_file_removed_with_its_files_after_a_restart_leaves_nothing) {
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

  auto next = next_start();
  ASSERT_TRUE(next->core().remove(id, true));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    const std::string name = entry.path().filename().string();
    if (!before.contains(name) && name.starts_with("big.bin")) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// HLS tasks get the FFmpeg offer wherever they come from: without FFmpeg
// (and nothing to install it from) the TS result completes with the warning
// the card shows.
TEST_F(Runs, an_hls_task_without_ffmpeg_completes_as_ts_with_the_ffmpeg_warning) {
  fs::remove_all(box_.path() / "appdata" / "app.corvalent.mivo" / "bin");
  // Neither managed nor on the search path.
  PathWithout no_tools(box_.path() / "empty-bin");
  const std::string id = add(hls_url());
  ASSERT_TRUE(wait_end(id));
  json done;
  for (const auto& e : task_events(id))
    if (e["type"] == "TaskCompleted") done = e;
  EXPECT_EQ(done.value("warning", ""), "warning.ts_no_ffmpeg") << done.dump();
  json task = view(id);
  ASSERT_TRUE(task["file_path"].is_string()) << task.dump();
  EXPECT_EQ(fs::path(task["file_path"].get<std::string>()).extension(), ".ts");
  EXPECT_TRUE(fs::exists(task["file_path"].get<std::string>()));
}

// Fragmented MP4 plays only as what FFmpeg makes of it: without FFmpeg (and
// nothing to install it from) the task fails saying so, its segments kept
// for a Retry, and no ".ts" that would not play is left.
TEST_F(Runs, an_hls_task_of_fragmented_mp4_without_ffmpeg_fails_with_the_reason_and_keeps_its_segments) {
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

// A single file is saved under the name its server gives it, with the
// extension its type maps to when the name has none, in a name of its own
// beside the user's files; the card shows that name, also after a restart,
// and its size is the file's.
TEST_F(Runs, a_single_file_is_saved_under_the_name_its_server_gives) {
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
    const json task = view(c.id);
    EXPECT_EQ(task["file_path"], file.string());
    EXPECT_EQ(task["name"], c.file) << "the card shows the file's name";
    EXPECT_EQ(task["size"], fs::file_size(file));
    for (const auto& e : task_events(c.id))
      if (e["type"] == "TaskCompleted") EXPECT_EQ(e["size"], fs::file_size(file)) << c.file;
  }
  EXPECT_EQ(mivo_test::Sandbox::read(data_dir() / "naïve €.pdf"), "the user's own");
  auto next = next_start();
  auto shown = next->core().get_task(named);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Holiday Photos 2026.tar");
  EXPECT_EQ(shown->size, tar.size());
}

}  // namespace
