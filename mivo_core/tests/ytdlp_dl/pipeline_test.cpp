/*
 * Runs whole downloads through download_ytdlp against a local HTTP server and checks the files,
 * the events and the requests that result. A test fills in a Call, the fixture turns it into a
 * request, and a bridge supplies the page, either as canned JSON or from the machine's yt-dlp.
 * Much turns on the work folder, named after the final file with ".mvd" added: it is gone after a
 * success and stays after an interrupted fetch, for the next run to continue from. Tests with a
 * core let the session settle before they read its events.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "media_fixture.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/range_resume.hpp"
#include "mivo/task_progress.hpp"
#include "mivo/ytdlp_download.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/poll.hpp"
#include "mivo_test/small_file_system.hpp"

namespace {

using namespace ytdlp_test;
using nlohmann::json;

// One call of download_ytdlp with the fixture's defaults.
struct Call {
  // The canned bridge ignores the address it is given, so this default needs no server behind it.
  std::string url = "http://127.0.0.1/page";
  std::vector<std::string> subtitle_langs;
  // Without a core there is nobody to ask about an existing file, and the download takes a free
  // name instead.
  std::optional<mivo::Core> core;
  std::optional<std::string> task_id;
  std::optional<std::string> video_format_id, audio_format_id, file_name;
  bool audio_only = false;
  // Each Call makes a flag of its own, so a flag raised to pause one run cannot cancel the next.
  mivo::SharedFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Counts attempts, not repeats after the first: with 2, the stream that fails below is tried
  // twice after its probe.
  std::uint32_t retry_count = 1;
  mivo::m3u8::ToolLookup find_tool = system_tool;
};

// Raises `cancel` (a pause) once `file` holds more than `past` bytes, or
// after a minute; joined when it goes out of scope (the run it ended has
// returned by then).
class PauseWhenPast {
 public:
  // The path and the flag are moved into the thread's function, which therefore refers to nothing
  // of the caller's and keeps the flag alive.
  PauseWhenPast(fs::path file, std::uintmax_t past, mivo::SharedFlag cancel)
      : thread_([file = std::move(file), past, cancel = std::move(cancel)] {
          mivo_test::poll_until(
              [&] {
                std::error_code ec;
                // On an error file_size gives the largest possible number. Without the test of ec
                // a file not yet created would count as past the limit and pause the run at once.
                // The order matters too, as ec is set by the call on its left.
                return fs::file_size(file, ec) > past && !ec;
              },
              std::chrono::seconds(60));
          // Also reached when the minute has run out, so a download that makes no headway is ended
          // instead of hanging the test.
          cancel->store(true);
        }) {}
  // A std::thread destroyed while still joinable ends the process, hence the join. It waits for
  // the watcher, which takes up to the full minute if the file never grew far enough.
  ~PauseWhenPast() { thread_.join(); }
  PauseWhenPast(const PauseWhenPast&) = delete;
  PauseWhenPast& operator=(const PauseWhenPast&) = delete;

 private:
  std::thread thread_;
};

// Gives each test a sandbox and a server of its own, with the shared media below "/m/". Members
// are destroyed in reverse order, so the server goes before the sandbox whose files it may be
// serving.
class YtdlpPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    media();
    server_.serve_dir("/m/", media().dir);
    // Only the path is set. The folder is not created here, so a download has to make it.
    out_ = box_.path() / "out";
  }

  std::string url(std::string_view path) { return server_.url(path); }

  // Takes a maker of bridges rather than a bridge: the environment calls it whenever the download
  // wants one, and each call hands over a new object with its ownership.
  mivo::Result<mivo::YtdlpResult> run(const Call& c, std::function<std::unique_ptr<mivo::PythonBridge>()> bridge) {
    mivo::YtdlpEnvironment env;
    env.make_bridge = [bridge](std::string_view) { return bridge(); };
    env.find_tool = c.find_tool;
    return mivo::download_ytdlp({.url = c.url,
                                 .output_dir = out_,
                                 .bundle_id = "app.corvalent.mivo",
                                 .headers = {{"Referer", "http://127.0.0.1/"}},
                                 .subtitle_langs = c.subtitle_langs,
                                 .core = c.core,
                                 .task_id = c.task_id,
                                 .video_format_id = c.video_format_id,
                                 .audio_format_id = c.audio_format_id,
                                 .file_name = c.file_name,
                                 .audio_only = c.audio_only,
                                 .cancel = c.cancel,
                                 .retry_count = c.retry_count},
                                env);
  }
  mivo::Result<mivo::YtdlpResult> run_canned(const Call& c, const json& record) {
    // The text is made once and captured by value, so the bridge does not depend on how long the
    // record lives.
    std::string text = record.dump();
    return run(c, [text] { return std::make_unique<CannedBridge>(text); });
  }

  // Everything left in the output folder, by name.
  std::vector<std::string> left_in_output() {
    std::vector<std::string> names;
    // With an error code a missing folder lists as empty instead of throwing, which suits the
    // failures that end before any folder is made.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A complete video-only format, marked as such by audio_ext "none" and carrying the true file
  // size. Tests change or erase single keys to get the format they need.
  json direct_video(std::string id = "v") {
    return {{"format_id", id},         {"url", url("/m/video.mp4")},
            {"protocol", "https"},     {"video_ext", "mp4"},
            {"audio_ext", "none"},     {"vcodec", "avc1.64000d"},
            {"resolution", "320x240"}, {"filesize", fs::file_size(media().video)}};
  }
  json direct_audio(std::string id = "a") {
    return {{"format_id", id},
            {"url", url("/m/audio.m4a")},
            {"protocol", "https"},
            {"video_ext", "none"},
            {"audio_ext", "m4a"},
            {"acodec", "mp4a.40.2"},
            {"filesize", fs::file_size(media().audio)}};
  }

  mivo_test::Sandbox box_;
  mivo_test::HttpServer server_;
  fs::path out_;
};

TEST_F(YtdlpPipeline, canned_playlist_with_hls_streams_cookies_and_captions_becomes_one_tagged_mp4) {
  mivo_test::CoreSession session(box_);
  const std::string id = "task-canned";
  session.core().register_download_task({.id = id, .kind = "ytdlp", .url = "http://page/"});
  json hls_v = {{"format_id", "hv"},         {"url", url("/m/hls_v/index.m3u8")},
                {"protocol", "m3u8_native"}, {"video_ext", "mp4"},
                {"audio_ext", "none"},       {"vcodec", "avc1.64000d"},
                {"resolution", "320x240"},   {"tbr", 400},
                {"cookies", "sid=abc"},      {"http_headers", {{"User-Agent", "canned-agent"}}}};
  json hls_a = {{"format_id", "ha"},
                {"url", url("/m/hls_a/index.m3u8")},
                {"protocol", "m3u8_native"},
                {"video_ext", "none"},
                {"audio_ext", "mp4"},
                {"acodec", "mp4a.40.2"},
                {"tbr", 128},
                {"cookies", "sid=abc"}};
  // One more H.264 candidate, listed first. requested_formats names the two HLS formats instead,
  // and the size expected further down is worked out from those two.
  json sizeless = direct_video("nosize");
  sizeless.erase("filesize");
  json page = {
      {"title", "Canned: clip"},
      {"duration", 3},
      {"thumbnail", "http://127.0.0.1/t.jpg"},
      {"formats", {sizeless, hls_v, hls_a}},
      {"requested_formats", {hls_v, hls_a}},
      {"automatic_captions",
       {{"en", {{{"url", url("/m/none.json3")}, {"ext", "json3"}}, {{"url", url("/m/en.vtt")}, {"ext", "vtt"}}}}}}};
  // The page is wrapped as the first entry of a playlist. The second entry has no formats, so a
  // run that took it would fail.
  json record = {{"entries", {page, {{"title", "second"}, {"formats", json::array()}}}}};
  Call c;
  c.core = session.core();
  c.task_id = id;
  c.subtitle_langs = {"en"};
  auto r = run_canned(c, record);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The colon is replaced in the file name but kept in the title.
  EXPECT_EQ(r->path, out_ / "Canned_ clip.mp4");
  EXPECT_EQ(r->title, "Canned: clip");
  EXPECT_EQ(r->duration, 3.0);
  EXPECT_GT(r->bytes, 0u);
  EXPECT_EQ(left_in_output(), (std::vector<std::string>{"Canned_ clip.mp4"}));  // the work folder is gone

  auto p = probe(r->path);
  EXPECT_EQ(stream_types(p), (std::vector<std::string>{"video", "audio", "subtitle"}));
  EXPECT_EQ(p["streams"][2]["codec_name"], "mov_text");
  EXPECT_EQ(p["streams"][2]["tags"]["language"], "eng");
  EXPECT_EQ(p["streams"][2]["tags"]["handler_name"], "en (auto-generated)");
  EXPECT_NEAR(duration_of(p), 3.0, 0.3);

  // The format's cookies and headers reach the stream requests.
  auto playlist = server_.requests("/m/hls_v/index.m3u8");
  ASSERT_FALSE(playlist.empty());
  EXPECT_EQ(playlist[0].header("Cookie"), "sid=abc");
  EXPECT_EQ(playlist[0].header("User-Agent"), "canned-agent");
  EXPECT_EQ(server_.count("/m/none.json3"), 0u);  // the readable caption entry was taken

  ASSERT_TRUE(session.settle());
  auto meta = session.events_of("TaskMetaUpdated");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0]["name"], "Canned: clip");
  EXPECT_EQ(meta[0]["thumbnail"], "http://127.0.0.1/t.jpg");
  // Neither HLS format has a filesize, so the size comes from duration and bitrate, with 1024 bits
  // to the kilobit. Video gives 3 * 409600 / 8 = 153600 bytes and audio 3 * 131072 / 8 = 49152,
  // together 202752.
  const auto estimate =
      static_cast<std::uint64_t>(3 * (400.0 * 1024) * 0.125) + static_cast<std::uint64_t>(3 * (128.0 * 1024) * 0.125);
  EXPECT_EQ(meta[0]["size"], estimate);
  auto progress = session.events_of("Progress");
  ASSERT_FALSE(progress.empty());
  // The size here is only an estimate that the fetched bytes may exceed, so the upper bound is
  // worth checking on every event.
  for (const auto& e : progress) {
    EXPECT_GE(e["progress"].get<double>(), 0.0);
    EXPECT_LE(e["progress"].get<double>(), 1.0);
  }
}

TEST_F(YtdlpPipeline, an_hls_format_is_fetched_as_a_stream_whatever_its_url_ends_with) {
  // Playlists at addresses without ".m3u8", as many sites give them.
  server_.on("/m/hls_v/playlist", mivo_test::HttpReply{.file = media().dir / "hls_v/index.m3u8"});
  server_.on("/m/hls_a/playlist", mivo_test::HttpReply{.file = media().dir / "hls_a/index.m3u8"});
  json video = {{"format_id", "hv"},         {"url", url("/m/hls_v/playlist?sig=1")},
                {"protocol", "m3u8_native"}, {"video_ext", "mp4"},
                {"audio_ext", "none"},       {"vcodec", "avc1.64000d"},
                {"resolution", "320x240"},   {"tbr", 400}};
  // This format says "m3u8" where the video says "m3u8_native"; both have to be taken as HLS.
  json audio = {{"format_id", "ha"},  {"url", url("/m/hls_a/playlist")}, {"protocol", "m3u8"}, {"video_ext", "none"},
                {"audio_ext", "mp4"}, {"acodec", "mp4a.40.2"},           {"tbr", 128}};
  struct Case {
    std::string what;
    json formats;
    bool audio_only;
    std::vector<std::string> streams;
  } cases[] = {
      {"video and audio", {video, audio}, false, {"video", "audio"}},
      {"audio alone", {video, audio}, true, {"audio"}},
  };
  for (const auto& c : cases) {
    // Both rows have the same title, so the first row's result is cleared away before the second
    // starts.
    fs::remove_all(out_);
    Call call;
    call.audio_only = c.audio_only;
    auto r = run_canned(call, {{"title", "Stream"}, {"duration", 3}, {"formats", c.formats}});
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    // rfind limited to position 0 tests only the beginning of the file. A playlist saved as if it
    // were the video would start with this mark.
    EXPECT_NE(read_bytes(r->path).rfind("#EXTM3U", 0), 0u) << c.what << ": the playlist text is no media file";
    auto p = probe(r->path);
    EXPECT_EQ(stream_types(p), c.streams) << c.what;
    EXPECT_NEAR(duration_of(p), 3.0, 0.3) << c.what;
  }
  // The playlist names its segments relative to itself, so this request shows that the playlist
  // was followed to its media.
  EXPECT_GT(server_.count("/m/hls_v/index1.ts"), 0u);
}

TEST_F(YtdlpPipeline, real_ytdlp_turns_a_dash_manifest_into_one_mp4_with_both_streams) {
  Call c;
  c.url = url("/m/dash/manifest.mpd");
  auto r = run(c, [] { return std::make_unique<DebianYtdlpBridge>(); });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->path.extension(), ".mp4");
  auto p = probe(r->path);
  EXPECT_EQ(stream_types(p), (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(duration_of(p), 3.0, 0.3);
  // A request for a fragment shows that the manifest's contents were fetched, not just the
  // manifest.
  EXPECT_GT(server_.count("/m/dash/chunk-stream0-00001.m4s"), 0u);
  EXPECT_EQ(left_in_output().size(), 1u);
}

TEST_F(YtdlpPipeline, real_ytdlp_hls_stream_with_a_webvtt_rendition_gets_its_cues_muxed) {
  Call c;
  c.url = url("/m/hls_sub/master.m3u8");
  c.subtitle_langs = {"en"};
  auto r = run(c, [] { return std::make_unique<DebianYtdlpBridge>(); });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->path.extension(), ".mp4");
  auto p = probe(r->path);
  EXPECT_EQ(stream_types(p), (std::vector<std::string>{"video", "audio", "subtitle"}));
  EXPECT_EQ(p["streams"][2]["tags"]["language"], "eng");
  // The texts are compared one by one, so a cue lost or doubled while the rendition is put
  // together would show.
  EXPECT_EQ(subtitle_cues(r->path), (std::vector<std::string>{"Hello there", "General Kenobi"}));
  EXPECT_EQ(left_in_output().size(), 1u);
}

TEST_F(YtdlpPipeline, real_ytdlp_page_with_a_video_element_gives_the_source_bytes) {
  Call c;
  c.url = url("/m/page.html");
  // The page offers no subtitles. Asking for some must neither fail the download nor cause a mux
  // that would change the bytes.
  c.subtitle_langs = {"en"};
  auto r = run(c, [] { return std::make_unique<DebianYtdlpBridge>(); });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->path.extension(), ".mp4");
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole video files.
  EXPECT_TRUE(read_bytes(r->path) == read_bytes(media().clip));
  EXPECT_EQ(r->bytes, fs::file_size(media().clip));
  EXPECT_EQ(left_in_output().size(), 1u);
}

TEST_F(YtdlpPipeline, a_file_of_unknown_size_reports_the_size_and_progress_its_server_gives) {
  // yt-dlp knows no size for a plain <video src>; the server tells it by
  // Content-Range, or only by Content-Length when it ignores ranges.
  server_.serve_dir("/plain/", media().dir, mivo_test::HttpReply{.ranges = false});
  for (const std::string prefix : {"/m/", "/plain/"}) {
    // The same task id is registered in both rounds, so each gets a core with storage of its own.
    mivo_test::Sandbox core_box;
    mivo_test::CoreSession session(core_box);
    const std::string id = "task-sizeless";
    session.core().register_download_task({.id = id, .kind = "ytdlp", .url = "http://page/"});
    fs::remove_all(out_);
    Call c;
    c.url = url(prefix + "page.html");
    c.core = session.core();
    c.task_id = id;
    auto r = run(c, [] { return std::make_unique<DebianYtdlpBridge>(); });
    ASSERT_TRUE(r.has_value()) << prefix << ": " << r.error();
    ASSERT_TRUE(session.settle());
    const auto size = fs::file_size(media().clip);
    // The size may be announced in more than one update, so the greatest one is compared.
    std::uint64_t announced = 0;
    for (const auto& e : session.events_of("TaskMetaUpdated"))
      announced = std::max<std::uint64_t>(announced, e["size"]);
    EXPECT_EQ(announced, size) << prefix;
    auto progress = session.events_of("Progress");
    ASSERT_FALSE(progress.empty()) << prefix;
    // The last report has to reach exactly the full amount, which needs the size learnt from the
    // server and the counted bytes to agree.
    EXPECT_DOUBLE_EQ(progress.back()["progress"].get<double>(), 1.0) << prefix;
  }
}

TEST_F(YtdlpPipeline, an_existing_final_file_is_replaced_only_with_consent) {
  json record = {{"title", "Same"}, {"formats", {direct_video(), direct_audio()}}};
  struct Case {
    std::string what;
    bool with_core;
    std::optional<bool> accepted;  // the user's answer
    std::optional<std::string> error;
    std::string written;  // the file the call wrote
  } cases[] = {
      {"no core: a free name beside it", false, std::nullopt, std::nullopt, "Same (2).mp4"},
      {"refused", true, false, "skipped — file already exists", ""},
      {"accepted", true, true, std::nullopt, "Same.mp4"},
  };
  for (const auto& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    // These nine bytes are what the question later reports as file_size 9, and what must survive
    // unless the user agrees.
    std::ofstream(out_ / "Same.mp4") << "old bytes";
    server_.clear_log();
    mivo_test::Sandbox core_box;
    std::optional<mivo_test::CoreSession> session;
    std::vector<json> payloads;
    Call call;
    if (c.with_core) {
      session.emplace(core_box);
      // Plays the user: it keeps the question for the checks below and gives the row's answer. The
      // handler is installed only for rows with a core, as the row without one has no answer to
      // dereference.
      session->respond_with([&](const std::string& name, const json& payload) {
        EXPECT_EQ(name, "file_exists");
        payloads.push_back(payload);
        return json{{"accepted", *c.accepted}}.dump();
      });
      call.core = session->core();
    }
    auto r = run_canned(call, record);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text, *c.error);
      EXPECT_EQ(r.error().kind, mivo::FailureKind::Skipped);
      EXPECT_EQ(read_bytes(out_ / "Same.mp4"), "old bytes");
      EXPECT_EQ(server_.count("/m/video.mp4"), 0u) << "nothing is fetched after a refusal";
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(r->path, out_ / c.written) << c.what;
      EXPECT_EQ(stream_types(probe(r->path)), (std::vector<std::string>{"video", "audio"})) << c.what;
      // When a free name was taken, the file that was there first must still hold its old bytes.
      if (c.written != "Same.mp4") {
        EXPECT_EQ(read_bytes(out_ / "Same.mp4"), "old bytes");
      }
    }
    if (c.with_core) {
      // Exactly one question is asked, whatever the answer.
      ASSERT_EQ(payloads.size(), 1u) << c.what;
      EXPECT_EQ(payloads[0]["title"], "File Already Exists");
      EXPECT_EQ(payloads[0]["filename"], "Same.mp4");
      EXPECT_EQ(payloads[0]["message"], "\"Same.mp4\" already exists in the download folder.");
      EXPECT_EQ(payloads[0]["file_size"], 9);
      EXPECT_TRUE(payloads[0]["file_created"].is_string());
    }
  }
}

TEST_F(YtdlpPipeline, failures_leave_nothing_but_what_was_there) {
  // Everything but the address is valid, so the format is chosen and the failure comes only when
  // it is fetched.
  json bad_audio = direct_audio();
  bad_audio["url"] = url("/missing.m4a");
  server_.on("/missing.m4a", mivo_test::HttpReply{.status = 404});
  using mivo::FailureKind;
  struct Case {
    std::string what;
    std::function<std::unique_ptr<mivo::PythonBridge>()> bridge;
    bool cancelled;
    std::string error;  // prefix
    FailureKind kind;
  } cases[] = {
      {"second stream fails",
       [&] {
         // Built when the bridge is asked for; the captures by reference hold because the loop
         // runs while bad_audio and the fixture still exist.
         return std::make_unique<CannedBridge>(json{{"title", "T"}, {"formats", {direct_video(), bad_audio}}}.dump());
       },
       false, fmt::format("GET {} returned 404 Not Found for range bytes=0-", url("/missing.m4a")),
       FailureKind::HttpStatus},
      {"cancelled after the resolution",
       [&] {
         return std::make_unique<CannedBridge>(json{{"title", "T"}, {"formats", {direct_video()}}}.dump());
       },
       true, "cancelled", FailureKind::Cancelled},
      {"empty playlist", [] { return std::make_unique<CannedBridge>(R"({"entries": []})"); }, false, "Empty playlist",
       FailureKind::NotAVideo},
      {"no formats", [] { return std::make_unique<CannedBridge>(R"({"title": "x"})"); }, false, "No formats found",
       FailureKind::NotAVideo},
      {"not JSON", [] { return std::make_unique<CannedBridge>("ERROR: nope"); }, false,
       "JSON parse error: ", FailureKind::BadAnswer},
      {"nothing downloadable", [] { return std::make_unique<CannedBridge>(R"({"formats": [{"url": "x"}]})"); }, false,
       "no downloadable format found", FailureKind::NotAVideo},
      {"no runtime laid out", [] { return std::make_unique<mivo::StubBridge>(); }, false,
       "yt-dlp resolve failed: setup error: Python environment not initialized", FailureKind::Other},
  };
  for (const auto& c : cases) {
    fs::remove_all(out_);
    Call call;
    call.cancel->store(c.cancelled);
    // The server's 404 is tried again like any other failure, which is what the request count
    // after the loop relies on.
    call.retry_count = 2;
    auto r = run(call, c.bridge);
    ASSERT_FALSE(r.has_value()) << c.what;
    // Only the beginning is compared, since some messages go on with details such as the JSON
    // parser's own text.
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.what << ": " << r.error();
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    // A stream that failed keeps the work folder with what was fetched, for
    // the next run to resume; nothing else is left.
    const bool fetched_some = c.what == "second stream fails";
    EXPECT_EQ(left_in_output(), fetched_some ? std::vector<std::string>{"T.mp4.mvd"} : std::vector<std::string>{})
        << c.what;
    if (fetched_some) {
      // The video had been fetched completely when the audio failed, so all of it must be in the
      // work folder.
      EXPECT_TRUE(read_bytes(out_ / "T.mp4.mvd" / "final_video.mp4") == read_bytes(media().video));
    }
  }
  EXPECT_EQ(server_.count("/missing.m4a"), 3u);  // the probe and two attempts
}

// A download cancelled part-way (a pause) leaves its work folder; the next
// run of the same download, also a task's run after the application was
// restarted, fetches only the rest of its stream, and the file ends byte
// for byte the server's.
TEST_F(YtdlpPipeline, a_cancelled_download_resumes_from_its_work_folder) {
  // 25166145 bytes in all. The extra 321 keep the end of the file off a round boundary, so the
  // last range is a short one.
  const std::string body = random_bytes(24 * 1024 * 1024 + 321, 5);
  const fs::path served = write_bytes(box_.path() / "big.mp4", body);
  // The limited speed leaves the watcher time to pause the run part-way. The ETag gives a resuming
  // client a means of telling that the file is still the same.
  server_.on("/big.mp4",
             mivo_test::HttpReply{.headers = {{"ETag", "\"b1\""}}, .file = served, .bytes_per_second = 8'000'000});
  json format = direct_video();
  format["url"] = url("/big.mp4");
  format["filesize"] = body.size();
  const json record = {{"title", "Big"}, {"formats", {format}}};
  // The stream grows under this name inside the work folder, so its size on disk tells the watcher
  // how far the run has come.
  const fs::path part = out_ / "Big.mp4.mvd" / "final_video.mp4";

  struct Case {
    const char* what;
    bool task;  // run as a task of a core, which is restarted in between
  } cases[] = {{"without a core", false}, {"a task across a restart", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    server_.clear_log();
    std::optional<mivo_test::CoreSession> session;
    // Both runs open their session on the same box_, so the second core finds what the first one
    // stored. That is what makes the second run a restart and not a new task.
    auto as_task = [&](Call& call) {
      if (!c.task) return;
      session.emplace(box_);
      session->core().register_download_task({.id = "task-big", .kind = "ytdlp", .url = "http://page/"});
      call.core = session->core();
      call.task_id = "task-big";
    };

    Call first;
    as_task(first);
    // Started before the run because run_canned blocks until the download ends. It shares the
    // first call's flag only.
    const PauseWhenPast pause(part, 4'000'000, first.cancel);
    auto r = run_canned(first, record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "cancelled");
    EXPECT_EQ(left_in_output(), (std::vector<std::string>{"Big.mp4.mvd"}));
    const std::uint64_t kept = fs::file_size(part);
    // Together with the next check this proves that the run stopped in the middle; an empty or
    // complete file would make the resume below meaningless.
    ASSERT_GT(kept, 4'000'000u);
    ASSERT_LT(kept, body.size());
    // The Call holds a core too, so it is let go before the session it came from.
    first.core.reset();
    session.reset();  // the application ends
    server_.clear_log();

    Call second;
    as_task(second);
    r = run_canned(second, record);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->path, out_ / "Big.mp4");
    EXPECT_TRUE(read_bytes(r->path) == body);
    EXPECT_EQ(left_in_output(), (std::vector<std::string>{"Big.mp4"}));
    // Follows the ranges from the kept bytes to the end. Each must start where the one before it
    // stopped, so both a gap and an overlap fail, and the last must end at the body's size.
    std::uint64_t next = kept;
    for (const auto& g : server_.requests("/big.mp4")) {
      const auto range = g.header("Range").value_or("");
      if (range == "bytes=0-0") continue;  // the size probe
      std::uint64_t a = 0, b = 0;
      ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lu-%lu", &a, &b), 2) << range;
      EXPECT_EQ(a, next) << "each byte is fetched once";
      // The end of an HTTP byte range is inclusive.
      next = b + 1;
    }
    EXPECT_EQ(next, body.size());
    second.core.reset();
  }
}

// The bytes a Progress event makes the card show: the task's size times
// the progress once a size is known, else the byte count in eta.
double shown_count(const json& progress, std::uint64_t size) {
  return size > 0 ? progress["progress"].get<double>() * static_cast<double>(size) : progress["eta"].get<double>();
}

// The bytes of the finished segments in every HLS work folder below `dir`.
std::uint64_t segment_bytes_below(const fs::path& dir) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".ts" && it->path().parent_path().filename() == "segments") sum += it->file_size();
  }
  return sum;
}

// An HLS stream of a task paused after some of its segments, then run again
// after a restart: the second run fetches only the segments not on disk,
// and its count starts at the kept segments' bytes (at no speed of its own)
// and ends at the whole stream's.
TEST_F(YtdlpPipeline, a_resumed_hls_stream_counts_its_kept_segments_and_fetches_only_the_rest) {
  const mivo_test::HlsStream& stream = mivo_test::hls_stream({.seconds = 10, .audio = false});
  server_.serve_dir("/h/", stream.dir);
  constexpr std::size_t kPauseAt = 5;  // the first run is paused when this segment is asked for
  // Announced as the format's filesize. Since it is above zero, shown_count reads the events
  // through their progress and not through eta.
  constexpr std::uint64_t kSize = 20'000'000;
  // Atomic because the server's handlers read it while the test changes it between the runs.
  std::atomic<bool> pausing{true};
  mivo::SharedFlag first_cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t stream_bytes = 0;
  for (std::size_t i = 0; i < stream.segments.size(); ++i) {
    const fs::path file = stream.dir / stream.segments[i].name;
    stream_bytes += fs::file_size(file);
    // Segments 0 to 4 come from the served folder. From position 5 on, each one gets a handler
    // that can hold it back.
    if (i < kPauseAt) continue;
    // The file is captured by value because it ends with this turn of the loop; what is captured
    // by reference outlives both runs.
    server_.on("/h/" + stream.segments[i].name, [&, file](const mivo_test::HttpRequest&) {
      if (!pausing) return mivo_test::HttpReply{.file = file};
      // Raises the pause and then leaves the request hanging, so no segment from position 5 on can
      // finish in the first run.
      first_cancel->store(true);
      return mivo_test::HttpReply{.stall = true};
    });
  }
  const json video = {
      {"format_id", "hv"},   {"url", url("/h/index.m3u8")}, {"protocol", "m3u8_native"}, {"video_ext", "mp4"},
      {"audio_ext", "none"}, {"vcodec", "avc1.64000d"},     {"resolution", "320x180"},   {"filesize", kSize}};
  const json record = {{"title", "Stream"}, {"formats", {video}}};
  const std::string id = "task-hls-resume";
  const fs::path work = out_ / "Stream.mp4.mvd";

  std::optional<mivo_test::CoreSession> session;
  auto as_task = [&](Call& call) {
    session.emplace(box_);
    session->core().register_download_task({.id = id, .kind = "ytdlp", .url = "http://page/"});
    call.core = session->core();
    call.task_id = id;
  };
  Call first;
  // The handlers raise this flag, so the call has to use it in place of its own.
  first.cancel = first_cancel;
  as_task(first);
  auto r = run_canned(first, record);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "cancelled");
  // The engine keeps each finished segment as "{:06}.ts" of its position.
  const fs::path segments = work / "stream_0" / "final_video_mp4.mp4.mvd" / "segments";
  std::set<std::string> kept;
  for (std::size_t i = 0; i < stream.segments.size(); ++i) {
    // On disk a segment is known by its position, on the server by its name. The set keeps the
    // server's names, by which the requests are counted later.
    if (fs::exists(segments / fmt::format("{:06}.ts", i))) kept.insert(stream.segments[i].name);
  }
  // Taken before the second run, which removes the work folder when it succeeds.
  const std::uint64_t kept_bytes = segment_bytes_below(work);
  // The pause comes when segment 5 is asked for, and earlier ones may still be on their way then,
  // so fewer than five may have been kept.
  ASSERT_GE(kept.size(), 3u) << "the segments finished before the pause";
  ASSERT_LT(kept.size(), stream.segments.size());
  first.core.reset();
  session.reset();  // the application ends
  server_.clear_log();
  // Changed only after the first run has returned; from here on the handlers serve the real files.
  pausing = false;

  Call second;
  as_task(second);
  r = run_canned(second, record);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(stream_types(probe(r->path)), (std::vector<std::string>{"video"}));
  EXPECT_EQ(r->bytes, stream_bytes) << "the stream's size counts the kept segments";
  for (const auto& s : stream.segments) {
    // A kept segment is not asked for at all and a lacking one exactly once.
    EXPECT_EQ(server_.count("/h/" + s.name), kept.contains(s.name) ? 0u : 1u) << s.name;
  }
  ASSERT_TRUE(session->settle());
  const auto progress = session->events_of("Progress");
  ASSERT_FALSE(progress.empty());
  // The added 1 allows for the rounding when a byte count becomes a fraction and is turned back.
  EXPECT_GE(shown_count(progress.front(), kSize) + 1, static_cast<double>(kept_bytes)) << progress.front().dump();
  EXPECT_EQ(progress.front()["speed"], 0) << "the kept segments are no speed of this run";
  // Holds the highest count so far, against which each later event is compared: the card may stand
  // still but not go back.
  double shown = 0;
  for (const auto& e : progress) {
    EXPECT_GE(shown_count(e, kSize) + 1, shown) << e.dump();
    shown = std::max(shown, shown_count(e, kSize));
  }
  EXPECT_GE(shown + 1, static_cast<double>(stream_bytes)) << "the last count is the whole stream";
  second.core.reset();
}

// A DASH format of the fixture's stream `n` (0 video, 1 audio) whose
// fragments are served below `prefix`.
json dash_format(const std::string& base_url, int n) {
  const fs::path dir = media().dir / "dash";
  std::vector<std::string> chunks;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(fmt::format("chunk-stream{}-", n))) chunks.push_back(name);
  }
  // Directory order is arbitrary, but the fragments must be joined in playing order. Their numbers
  // are padded with zeros, so sorting by name gives that order.
  std::sort(chunks.begin(), chunks.end());
  json fragments = json::array();
  for (const auto& c : chunks) fragments.push_back({{"path", c}});
  // The initialization segment has a key of its own and is not among the fragments, which the name
  // filter above has already seen to.
  json f = {{"protocol", "http_dash_segments"},
            {"url", base_url + "manifest.mpd"},
            {"fragment_base_url", base_url},
            {"init_url", fmt::format("init-stream{}.m4s", n)},
            {"fragments", fragments}};
  if (n == 0) {
    f.update({{"format_id", "dv"},
              {"video_ext", "mp4"},
              {"audio_ext", "none"},
              {"vcodec", "avc1.64000d"},
              {"resolution", "320x240"},
              {"filesize", fs::file_size(media().video)}});
  } else {
    f.update({{"format_id", "da"},
              {"video_ext", "none"},
              {"audio_ext", "m4a"},
              {"acodec", "mp4a.40.2"},
              {"filesize", fs::file_size(media().audio)}});
  }
  return f;
}

// Paused while its second stream downloads and resumed in the same process
// (the page resolved again, so its addresses are new), a task's card never
// shows less than it did: every report of the second run, those for the
// finished first stream included, shows at least what the first run last
// showed.
TEST_F(YtdlpPipeline, a_task_resumed_in_the_same_process_never_shows_less_than_before) {
  // The first run's audio comes slowly, so that it is paused part-way.
  server_.serve_dir("/slow/", media().dir, mivo_test::HttpReply{.bytes_per_second = 8'000});
  struct Case {
    const char* what;
    // The prefix applies to the audio alone. The first run passes "/slow/" and the second "/m/",
    // so the audio's address changes while the video's stays the same.
    std::function<json(const std::string& audio_prefix)> formats;
  } cases[] = {
      {"direct streams",
       [&](const std::string& prefix) {
         json audio = direct_audio();
         audio["url"] = url(prefix + "audio.m4a");
         return json{direct_video(), audio};
       }},
      {"DASH fragments",
       [&](const std::string& prefix) {
         return json{dash_format(url("/m/dash/"), 0), dash_format(url(prefix + "dash/"), 1)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    mivo_test::Sandbox core_box;
    mivo_test::CoreSession session(core_box);
    const std::string id = fmt::format("task-same-process-{}", c.what);
    session.core().register_download_task({.id = id, .kind = "ytdlp", .url = "http://page/"});
    const fs::path audio_part = out_ / "Pair.mp4.mvd" / "final_audio.m4a";

    Call first;
    first.core = session.core();
    first.task_id = id;
    // Watches the audio, the second stream, so the video is already finished when the pause comes.
    const PauseWhenPast pause(audio_part, 5'000, first.cancel);
    auto r = run_canned(first, {{"title", "Pair"}, {"formats", c.formats("/slow/")}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "cancelled");
    // Late events of the first run must be in before this snapshot, because its length later marks
    // where the second run's events begin.
    ASSERT_TRUE(session.settle());
    const auto before = session.events_of("Progress");
    ASSERT_FALSE(before.empty());
    const double last_shown = before.back()["progress"].get<double>();
    const std::uint64_t last_bytes = before.back()["eta"].get<std::uint64_t>();
    // If nothing had been shown yet, the comparison with the second run would hold for any value.
    ASSERT_GT(last_shown, 0.0);
    server_.clear_log();

    Call second;
    second.core = session.core();
    second.task_id = id;
    r = run_canned(second, {{"title", "Pair"}, {"formats", c.formats("/m/")}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(stream_types(probe(r->path)), (std::vector<std::string>{"video", "audio"}));
    for (const auto& request : server_.requests()) {
      if (request.path == "/m/video.mp4" || request.path.find("-stream0") != std::string::npos) {
        // The one request allowed for the finished stream is the single-byte probe.
        EXPECT_EQ(request.header("Range"), "bytes=0-0")
            << "the finished first stream is fetched again: " << request.path;
      }
    }
    ASSERT_TRUE(session.settle());
    const auto all = session.events_of("Progress");
    ASSERT_GT(all.size(), before.size());
    // For the fragments eta carries a byte count, which must not fall either. The direct streams
    // are judged by their progress alone.
    const bool eta_is_bytes = std::string_view(c.what) == "DASH fragments";
    // The session collects the events of both runs, so the check skips those of the first.
    for (std::size_t i = before.size(); i < all.size(); ++i) {
      EXPECT_GE(all[i]["progress"].get<double>(), last_shown)
          << "report " << i - before.size() << ": " << all[i].dump();
      if (eta_is_bytes) {
        EXPECT_GE(all[i]["eta"].get<std::uint64_t>(), last_bytes) << all[i].dump();
      }
    }
    EXPECT_DOUBLE_EQ(all.back()["progress"].get<double>(), 1.0);
  }
}

TEST_F(YtdlpPipeline, a_long_title_and_a_long_language_code_make_names_that_fit) {
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\xE6\x97\xA5";  // 300 bytes of Japanese
  // Forty characters, of which the expected sidecar name keeps sixteen.
  const std::string lang(40, 'x');
  std::ofstream(media().dir / "long.json3") << "{\"events\": []}";
  json subs = {{lang, {{{"url", url("/m/long.json3")}, {"ext", "json3"}}}}};
  Call c;
  c.subtitle_langs = {lang};
  // The line break at the end of the title must not get into the file name.
  auto r = run_canned(c, {{"title", cjk + "\n"}, {"formats", {direct_video(), direct_audio()}}, {"subtitles", subs}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // 213 bytes are 71 whole characters of three bytes, so none is cut in two. The work folder's
  // name then has 221 bytes and the sidecar's 236, both within the 255 that common file systems
  // allow.
  const std::string base = cjk.substr(0, 213);
  EXPECT_EQ(r->path, out_ / (base + ".mp4"));
  EXPECT_EQ(stream_types(probe(r->path)), (std::vector<std::string>{"video", "audio"}));
  EXPECT_EQ(left_in_output(), (std::vector<std::string>{base + ".mp4", base + "." + lang.substr(0, 16) + ".json3"}));
}

TEST_F(YtdlpPipeline, single_streams_are_moved_and_unreadable_subtitles_stay_beside_the_file) {
  std::ofstream(media().dir / "en.json3") << "{\"events\": []}";
  json subs = {{"en", {{{"url", url("/m/en.json3")}, {"ext", "json3"}}}}};
  // Video and audio with a subtitle ffmpeg cannot read: muxed without it.
  {
    Call c;
    c.subtitle_langs = {"en"};
    // The given name wins over the page's title, and the blanks around it are trimmed.
    c.file_name = "  My name  ";
    auto r = run_canned(c, {{"title", "T"}, {"formats", {direct_video(), direct_audio()}}, {"subtitles", subs}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->title, "My name");
    EXPECT_EQ(stream_types(probe(r->path)), (std::vector<std::string>{"video", "audio"}));
    // The json3 subtitle cannot go into the MP4, so it is kept as a file beside it and the
    // download still succeeds.
    EXPECT_EQ(left_in_output(), (std::vector<std::string>{"My name.en.json3", "My name.mp4"}));
  }
  // Audio only: the stream itself, moved.
  {
    fs::remove_all(out_);
    Call c;
    c.audio_only = true;
    c.subtitle_langs = {"en"};
    auto r = run_canned(c, {{"title", "Song"}, {"formats", {direct_video(), direct_audio()}}, {"subtitles", subs}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->path, out_ / "Song.m4a");
    // Equal bytes show that the audio was moved as it is and not run through ffmpeg.
    EXPECT_TRUE(read_bytes(r->path) == read_bytes(media().audio));
    // Subtitles were asked for here as well, but an audio-only download leaves none beside the
    // file.
    EXPECT_EQ(left_in_output(), (std::vector<std::string>{"Song.m4a"}));
  }
  // Audio only from DASH fragments: the file moved leaves its resume record
  // behind.
  {
    fs::remove_all(out_);
    Call c;
    c.audio_only = true;
    auto r = run_canned(c, {{"title", "Frag"}, {"formats", {dash_format(url("/m/dash/"), 1)}}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->path, out_ / "Frag.m4a");
    EXPECT_EQ(stream_types(probe(r->path)), (std::vector<std::string>{"audio"}));
    EXPECT_FALSE(mivo::read_fragment_record(r->path));
    EXPECT_EQ(left_in_output(), (std::vector<std::string>{"Frag.m4a"}));
  }
  // A chosen video id without audio: video only, subtitles muxed into the mp4.
  {
    fs::remove_all(out_);
    Call c;
    // The page has no audio format, so nothing is added to the chosen video.
    c.video_format_id = "v2";
    c.subtitle_langs = {"en"};
    // This entry has no "ext"; only its address ends in ".vtt", and it must still be muxed.
    json vtt_subs = {{"en", {{{"url", url("/m/en.vtt")}}}}};
    auto r = run_canned(
        c, {{"title", "Vid"}, {"formats", {direct_video("v1"), direct_video("v2")}}, {"subtitles", vtt_subs}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->path, out_ / "Vid.mp4");
    EXPECT_EQ(stream_types(probe(r->path)), (std::vector<std::string>{"video", "subtitle"}));
  }
}

// Killed after the download has finished and before its caller could store
// the completion: the next start finds the download complete.
TEST_F(YtdlpPipeline, a_kill_between_the_finished_file_and_its_completion_never_loses_the_download) {
  const std::string id = "task-killed";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forked before the parent opens a session of its own. The server's threads stay in the parent,
  // which goes on answering the child's requests over the loopback address.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    mivo_test::CoreSession session(box_);
    session.core().register_download_task({.id = id, .kind = "ytdlp", .url = "http://page/"});
    Call c;
    c.core = session.core();
    c.task_id = id;
    auto r = run_canned(c, {{"title", "Kept"}, {"formats", {direct_video()}}});
    // The child reports either the path or the reason, so a failure in it becomes readable in the
    // parent's comparison.
    const std::string said = r ? r->path.string() : "failed: " + r.error().text;
    (void)!::write(ready[1], said.data(), said.size());
    ::close(ready[1]);
    // The child must not leave this block: returning would run destructors that delete the sandbox
    // the parent still needs. Killed here, it cleans up nothing, as in a real crash.
    for (;;) ::pause();  // the caller would store the completion now
  }
  ::close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  // Bounded to a minute, so a child that hangs or a download that stalls fails the test instead of
  // blocking it.
  ASSERT_EQ(::poll(&wait, 1, 60000), 1) << "the child's download did not end";
  char said[4096];
  // One read is enough, because the short message was written to the pipe in a single call.
  const ssize_t n = ::read(ready[0], said, sizeof said);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const fs::path final_path = out_ / "Kept.mp4";
  ASSERT_EQ(std::string(said, n > 0 ? static_cast<std::size_t>(n) : 0), final_path.string());

  // Opened on the same box_ only after the child has been killed and reaped, so two processes
  // never hold the storage at once.
  mivo_test::CoreSession session(box_);  // the next start
  auto view = session.core().get_task(id);
  ASSERT_TRUE(view) << "the download is still listed";
  EXPECT_EQ(view->status, "Completed");
  EXPECT_EQ(view->file_path, final_path.string());
  EXPECT_EQ(view->size, fs::file_size(media().video));
  EXPECT_TRUE(read_bytes(final_path) == read_bytes(media().video));
  ASSERT_TRUE(session.settle());
  // Exactly one history row is expected: finding the download complete must neither lose the entry
  // nor add a second one.
  EXPECT_EQ(
      session.rows("SELECT task_id, path, size FROM history", 3),
      (std::vector<std::vector<std::string>>{{id, final_path.string(), std::to_string(fs::file_size(media().video))}}));
  EXPECT_EQ(left_in_output(), (std::vector<std::string>{"Kept.mp4"}));
}

// Streams and subtitles that the mux cannot do without: missing ffmpeg
// ends the download as a missing tool, and no second mux is tried without
// the subtitles.
TEST_F(YtdlpPipeline, a_mux_without_ffmpeg_fails_as_a_missing_tool) {
  Call c;
  c.subtitle_langs = {"en"};
  // Hides ffmpeg from the download only; the media served here were made with it beforehand.
  c.find_tool = [](std::string_view) -> std::optional<fs::path> { return std::nullopt; };
  json subs = {{"en", {{{"url", url("/m/en.vtt")}}}}};
  auto r = run_canned(c, {{"title", "T"}, {"formats", {direct_video(), direct_audio()}}, {"subtitles", subs}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "ffmpeg not found — cannot merge/mux streams");
  EXPECT_EQ(r.error().kind, mivo::FailureKind::ToolMissing);
  EXPECT_EQ(left_in_output(), (std::vector<std::string>{"T.mp4.mvd"})) << "no sidecar subtitles of a failed mux";
}

// A download whose output folder's disk would be left without its reserve
// stops as a full disk, while a stream is fetched or before ffmpeg writes
// the mux; it keeps its work folder, and its next run (Retry) continues
// from it once room is freed, to the whole file.
TEST_F(YtdlpPipeline, a_full_disk_stops_the_download_and_retry_completes_it) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Twelve MiB more than the reserve, so the test can set the usable room by filling the rest,
  // without touching the machine's own disk.
  mivo_test::SmallFileSystem disk(box_.path() / "small", mivo::kDiskReserve + 12 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  // Moves the output onto the small file system; the served files stay in the ordinary sandbox.
  out_ = disk.path() / "out";
  const std::string body = random_bytes(6 * kMiB, 61);
  server_.on("/big.mp4", mivo_test::HttpReply{.headers = {{"ETag", "\"b1\""}}, .body = body});
  json big = direct_video();
  big["url"] = url("/big.mp4");
  big["filesize"] = body.size();
  const std::uint64_t streams = fs::file_size(media().video) + fs::file_size(media().audio);
  struct Case {
    const char* what;
    json record;
    std::uint64_t left;  // free bytes above the reserve when it starts
    std::string final_name;
  };
  // In the first row a stream of 6 MiB meets 3 MiB of room and stops part-way. In the second both
  // streams fit and leave half their size free, while the mux needs about their whole size again,
  // so it is the mux that is refused.
  const std::vector<Case> cases = {
      {"while a stream is fetched", {{"title", "Big"}, {"formats", {big}}}, 3 * kMiB, "Big.mp4"},
      {"before the mux",
       {{"title", "Both"}, {"formats", {direct_video(), direct_audio()}}},
       streams + streams / 2,
       "Both.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    fs::create_directories(out_);
    disk.fill(disk.path() / "filler", mivo::kDiskReserve + c.left);
    auto r = run_canned(Call{}, c.record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, mivo::FailureKind::DiskFull) << r.error();
    // The error names a path inside the output folder, which tells the user which disk is full.
    EXPECT_TRUE(r.error().path && r.error().path->starts_with(out_.string())) << r.error().path.value_or("(none)");
    // The 64 KiB allow for small files and the file system's own bookkeeping.
    EXPECT_GE(fs::space(disk.path()).available, mivo::kDiskReserve - 64 * 1024) << "the reserve is left free";
    const std::string work = c.final_name + ".mvd";
    EXPECT_EQ(left_in_output(), (std::vector<std::string>{work})) << "the work folder stays for the retry";

    // Removing the filler is the only change before the retry, so its success comes from the freed
    // room and the kept work folder.
    fs::remove(disk.path() / "filler");
    server_.clear_log();
    r = run_canned(Call{}, c.record);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->path, out_ / c.final_name);
    EXPECT_EQ(left_in_output(), (std::vector<std::string>{c.final_name}));
    if (c.record["formats"].size() == 1) {
      EXPECT_TRUE(read_bytes(r->path) == body);
      // 6291455 is the last position of the 6 MiB body, so this range would mean fetching all of
      // it again.
      for (const auto& g : server_.requests("/big.mp4")) EXPECT_NE(g.header("Range"), "bytes=0-6291455") << "refetched";
    } else {
      EXPECT_EQ(stream_types(probe(r->path)), (std::vector<std::string>{"video", "audio"}));
      EXPECT_EQ(server_.requests("/m/video.mp4").size(), 1u) << "only the size probe: the streams were kept";
    }
  }
}

}  // namespace
