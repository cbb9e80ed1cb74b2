// Browser download requests end to end: a real core, a real WebSocket
// client, a real HLS stream made by ffmpeg served over HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "mivo/core.hpp"
#include "mivo/m3u8_merge.hpp"
#include "mivo/process.hpp"
#include "mivo/task_records.hpp"
#include "mivo/ws.hpp"
#include "mivo/ws_request.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/sandbox.hpp"
#include "ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::ws::HeaderPair;
using mivo::ws::Headers;
using mivo_test::WsClient;
using nlohmann::json;
using namespace std::chrono_literals;

// Tries the predicate every 10 ms until a steady-clock deadline, so changes to the system time
// cannot shorten or stretch the wait. The predicate runs many times on the calling thread and must
// be repeatable without side effects that matter.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still gets one check.
  return pred();
}

// The keys of a prompt's payload, in ascending order, as the interface reads them.
std::vector<std::string> key_names(const json& payload) {
  // A json object keeps its members in a sorted map, so no sort is needed here. Comparing the
  // whole list catches an added key as well as a missing one.
  std::vector<std::string> names;
  for (const auto& member : payload.items()) names.push_back(member.key());
  return names;
}

// ---- the small rules --------------------------------------------------------

TEST(DownloadHeaders, drop_every_accept_encoding_and_ask_for_identity) {
  // Three spellings of one header: capitals, the form with a leading colon, and lower case. All
  // must go, while the other headers keep their order and their own capitals, and the single
  // replacement comes last.
  std::vector<HeaderPair> captured = {{"Accept-Encoding", "gzip"},
                                      {"referer", "https://site.test/"},
                                      {":accept-encoding", "br"},
                                      {"accept-encoding", "deflate"},
                                      {"Cookie", "a=1"}};
  Headers expected = {{"referer", "https://site.test/"}, {"Cookie", "a=1"}, {"accept-encoding", "identity"}};
  EXPECT_EQ(mivo::ws::download_headers(captured), expected);
  // The replacement is not tied to finding something to drop: an empty capture still asks for
  // identity.
  EXPECT_EQ(mivo::ws::download_headers({}), (Headers{{"accept-encoding", "identity"}}));
}

TEST(ChooseHandler, dash_first_then_the_plugin_id_then_the_url) {
  struct Case {
    const char* url;
    std::optional<std::string> plugin;
    const char* handler;
  };
  // The rows prove the precedence in pairs. The .mpd address goes to yt-dlp even with the HLS
  // plugin's id, so DASH beats the plugin; master.m3u8 with the yt-dlp plugin's id goes to yt-dlp,
  // so the plugin beats the address. Ids that match neither plugin fall through to the address,
  // and a query such as "?x=1" does not hide the extension.
  const std::vector<Case> cases = {
      {"https://a.test/v/master.m3u8?x=1", std::nullopt, "m3u8"},
      {"https://a.test/v/stream", std::nullopt, "yt-dlp"},
      {"https://a.test/v/stream", std::string(mivo::ws::kHlsPluginId), "m3u8"},
      {"https://a.test/v/manifest.mpd?token=1", std::string(mivo::ws::kHlsPluginId), "yt-dlp"},
      {"https://a.test/v/master.m3u8", std::string(mivo::ws::kYtdlpPluginId), "yt-dlp"},
      {"https://a.test/v/master.m3u8", std::string("C6uWhU803u4z6HfHhCz"), "m3u8"},  // 19 characters
      {"https://a.test/v/page", std::string("XXXXXXXXXXXXXXXXXXXX"), "yt-dlp"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::ws::choose_handler(c.url, c.plugin), c.handler) << c.url;
}

TEST(ExtractDomain, host_without_www_port_and_path_keeping_its_case) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://www.Example.test:8080/path?q", "Example.test"},
      {"https://video.site.test/a/b", "video.site.test"},
      {"no slashes here", std::nullopt},
      {"https://www./x", std::nullopt},
      {"https:///path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, domain] : cases) EXPECT_EQ(mivo::ws::extract_domain(url), domain) << url;
}

// ---- whole requests ---------------------------------------------------------

class BrowserRequestTest : public ::testing::Test {
 protected:
  // Only the media is prepared here. The bridge is not started, so each test can choose its
  // environment first and decide whether settings change before or after the server is up.
  void SetUp() override {
    stream = &mivo_test::hls_stream(mivo_test::HlsSpec{.seconds = 2, .segment_seconds = 1});
    http.serve_dir("/", stream->dir);
  }

  // The fatal assertions need a function returning void, so the server and the client are handed
  // over through members. The client connects with the packaged extension's origin, as the server
  // refuses the handshake of other origins.
  void start(mivo::ws::RequestEnvironment env = with_path_tools()) {
    mivo::ws::ServerOptions options;
    options.ports = {0, 0};  // the system picks a free port
    options.requests = std::move(env);
    auto started = mivo::ws::start_ws_server(session.core(), {"0.1.0", "dev-device", std::nullopt}, options);
    ASSERT_TRUE(started) << started.error();
    handle = std::move(*started);
    client = WsClient::connect(handle->port(), mivo::ws::packaged_extension_origin());
    ASSERT_TRUE(client);
  }

  static mivo::ws::RequestEnvironment with_path_tools() {
    mivo::ws::RequestEnvironment env;
    env.hls.find_tool = [](std::string_view tool) { return mivo::find_on_path(tool); };
    return env;
  }

  // The query makes a distinct address for the same playlist. Tests that run several downloads
  // need it, because an address that already belongs to a task is refused as a duplicate.
  std::string playlist_url(const std::string& query = "") { return http.url("/" + stream->playlist) + query; }

  // Builds the extension's message around a fixed tab and two captured headers, one to be kept and
  // one to be replaced. The extra members are merged into "data" and overwrite members of the same
  // name there; anything belonging beside "type" and "id", such as "pluginId", is set by the
  // caller on the returned object.
  static json request(const std::string& id, const std::string& url, const std::string& title,
                      json extra = json::object()) {
    json data = {{"request",
                  {{"url", url},
                   {"requestHeaders", json::array({{{"name", "Cookie"}, {"value", "session=secret"}},
                                                   {{"name", "Accept-Encoding"}, {"value", "gzip"}}})}}},
                 {"tab", {{"url", "https://www.Video.test/watch?v=1"}, {"title", title}}}};
    for (auto& [k, v] : extra.items()) data[k] = v;
    return {{"type", "request"}, {"id", id}, {"data", data}};
  }

  // Installs the user's side of the prompts and records the name of each one asked. Calling it
  // again replaces the answers but leaves the recorded names, so counts taken from questions() run
  // over the whole test.
  void answer(std::function<std::optional<json>(const std::string&, const json&)> fn) {
    session.respond_with([this, fn](const std::string& name, const json& payload) {
      {
        // The lock covers only the list, and is released before fn runs, so a slow answer or one
        // that itself calls questions() cannot block on this non-recursive mutex.
        std::lock_guard lock(asked_mutex);
        asked.push_back(name);
      }
      auto reply = fn(name, payload);
      // No reply becomes an empty object, which is still an answer but carries no "accepted"
      // member.
      return reply ? reply->dump() : std::string("{}");
    });
  }
  // Returns a copy taken under the lock, so the caller can examine it while further prompts are
  // being recorded.
  std::vector<std::string> questions() {
    std::lock_guard lock(asked_mutex);
    return asked;
  }
  // Reads the current settings, changes them and writes them back whole, so a test names only the
  // fields it cares about and earlier changes survive.
  void set_settings(const std::function<void(mivo::AppSettings&)>& change) {
    auto s = session.core().get_settings();
    change(s);
    ASSERT_TRUE(session.core().update_settings(s));
  }
  // Hands back the event itself, so that a test can read members such as "warning" from it.
  std::optional<json> completed(const std::string& task_id) { return session.wait_for("TaskCompleted", task_id, 60s); }

  // The order of these members matters. The session is built from the sandbox and so follows it,
  // and destruction runs backwards: the client and the server handle go before the core they use,
  // and the sandbox goes after the session.
  mivo_test::Sandbox sandbox;
  mivo_test::CoreSession session{sandbox};
  mivo_test::HttpServer http;
  // Not owned: it points at the stream whose reference hls_stream() returned.
  const mivo_test::HlsStream* stream = nullptr;
  std::unique_ptr<mivo::WsHandle> handle;
  std::unique_ptr<WsClient> client;
  std::mutex asked_mutex;
  std::vector<std::string> asked;
};

TEST_F(BrowserRequestTest, an_accepted_request_becomes_a_completed_mp4_with_its_history_row) {
  answer([](const std::string& name, const json& payload) -> std::optional<json> {
    // Other prompts get the empty object, so the expectations below see the payload of the
    // download question alone.
    if (name != "browser_download_confirm") return std::nullopt;
    EXPECT_EQ(key_names(payload), (std::vector<std::string>{"domain", "download_dir", "filename", "handler", "message",
                                                            "tab_title", "tab_url", "thumbnail", "title", "url"}));
    EXPECT_EQ(payload["title"], "Download");
    // The colon of "My: Clip" becomes an underscore here, and the same name returns below as the
    // file "My_ Clip.mp4": what the user confirms is what is written.
    EXPECT_EQ(payload["filename"], "My_ Clip");
    EXPECT_EQ(payload["handler"], "m3u8");
    EXPECT_EQ(payload["domain"], "Video.test");
    return json{{"accepted", true}};
  });
  start();
  client->send(request("job-1", playlist_url("?token=abc"), "My: Clip").dump());
  auto ack = client->wait_message("ack", std::string("job-1"));
  ASSERT_TRUE(ack);
  // Dumping the parsed message sorts its keys, so this checks the exact set of members and values,
  // not their order on the wire. There is no bundled extension version because start() configures
  // none.
  EXPECT_EQ(ack->dump(), R"({"device":"dev-device","jobId":"job-1","status":0,"type":"ack","version":"0.1.0"})");
  auto received = client->wait_message("taskReceived", std::string("job-1"));
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["taskId"], "job-1");
  auto done = completed("job-1");
  ASSERT_TRUE(done);
  const fs::path mp4 = session.data_dir() / "My_ Clip.mp4";
  ASSERT_TRUE(fs::exists(mp4));
  auto info = mivo_test::probe_media(mp4);
  EXPECT_NE(info.format_name.find("mp4"), std::string::npos);
  EXPECT_TRUE(info.first("video"));
  // The completion event alone is not taken as proof that the history can be read; the query waits
  // until the session has settled.
  ASSERT_TRUE(session.settle());
  auto rows = session.rows("SELECT task_id, path FROM history", 2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "job-1");
  EXPECT_EQ(rows[0][1], mp4.string());
  // The announcement names the headers but carries none of their values.
  auto announced = session.events_of("BrowserRequest");
  ASSERT_EQ(announced.size(), 1u);
  // The list is already the one the download will use: the captured "Accept-Encoding" is gone and
  // the lower-case replacement stands last.
  EXPECT_EQ(announced[0]["headers"], json::parse(R"([["Cookie",""],["accept-encoding",""]])"));
  EXPECT_EQ(announced[0].dump().find("secret"), std::string::npos);
  // The download itself used the captured cookie and no compression.
  auto requests = http.requests("/" + stream->playlist);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("cookie"), std::optional<std::string>("session=secret"));
  EXPECT_EQ(requests[0].header("accept-encoding"), std::optional<std::string>("identity"));
}

// Nothing comes after the first segments: the report the pace held back
// goes out when its 500 ms end, not never.
// The browser's HLS runs as the window's: the user's segment setting, a
// name from the stream's address when the page has no title (the card says
// the same), and no preview server kept once the download is done.
TEST_F(BrowserRequestTest, an_untitled_stream_is_named_after_its_folder_and_fetched_with_the_segment_setting) {
  const auto& long_stream = mivo_test::hls_stream(mivo_test::HlsSpec{.seconds = 8, .segment_seconds = 1});
  mivo_test::HttpServer shows;
  // The delay keeps the segment requests overlapping. Without it, early ones could finish before
  // later ones start, and the connection count below would say little about concurrency.
  shows.serve_dir("/shows/harbour-tour/", long_stream.dir, {.delay = 300ms});
  set_settings([](mivo::AppSettings& s) {
    s.default_segments = 8;
    s.auto_accept_plugin_request = true;
  });
  start();
  const std::string url = shows.url("/shows/harbour-tour/" + long_stream.playlist);
  client->send(request("job-n", url, "").dump());
  ASSERT_TRUE(completed("job-n"));
  // With an empty title the name is taken from the folder "harbour-tour" in the address, not from
  // the playlist's own file name.
  EXPECT_TRUE(fs::exists(session.data_dir() / "harbour-tour.mp4"));
  EXPECT_EQ(session.core().task_record("job-n")->name, "harbour-tour");
  EXPECT_FALSE(session.core().has_preview_server("job-n"));
  // Eight segments fetched eight at a time open more connections than the
  // three workers of a fixed concurrency could.
  EXPECT_GE(shows.connections_accepted(), 6u);
}

TEST_F(BrowserRequestTest, a_download_that_stalls_still_shows_the_segments_it_has) {
  const auto& six = mivo_test::hls_stream(mivo_test::HlsSpec{.seconds = 6, .segment_seconds = 1});
  http.serve_dir("/six/", six.dir);
  // The first four segments come at once, the fifth never.
  http.on("/six/" + six.segments[4].name, {.stall = true});
  start();
  set_settings([](mivo::AppSettings& s) { s.auto_accept_plugin_request = true; });
  client->send(request("stall", http.url("/six/" + six.playlist), "Stall").dump());
  const fs::path segments = session.data_dir() / "Stall.mp4.mvd" / "segments";
  // The folder may not exist yet when polling begins. The error_code forms turn that into a count
  // of zero, and the next poll tries again instead of an exception ending the test.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(segments, ec), end; !ec && it != end; it.increment(ec))
      n += it->path().extension() == ".ts" ? 1 : 0;
    return n >= 4;
  }));
  // The segments fill the first 0.9 of the progress: four of six give 4 / 6 * 0.9 = 0.6.
  const double on_disk = 4.0 / static_cast<double>(six.segments.size()) * 0.9;
  // Looks through all the Progress events of this task, so the report may have come before the
  // polling starts. The 1e-9 allows for rounding between this division and the core's.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : session.events_of("Progress"))
          if (e.value("task_id", "") == "stall" && e.value("progress", 0.0) >= on_disk - 1e-9) return true;
        return false;
      },
      10s))
      << "the card still shows what was reported before the last segments";
  // The fifth segment would never let the run end by itself. Pausing it and waiting for the stop
  // leaves no download running when the fixture is torn down.
  ASSERT_TRUE(session.core().pause("stall"));
  EXPECT_TRUE(session.wait_for("TaskStopped", "stall", 60s));
}

// Linux lists one entry per thread of the process in this folder. If the folder cannot be opened
// the count is 0.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A queued browser task holds no thread while it waits for its permit:
// the request's own thread ends once the task is handed to the runner.
TEST_F(BrowserRequestTest, queued_browser_tasks_wait_for_their_permits_without_a_thread_each) {
  // The limit is set before the first request, so that "held" takes the one permit there is and
  // later tasks have to queue.
  set_settings([](mivo::AppSettings& s) {
    s.auto_accept_plugin_request = true;
    s.concurrent_limit = 1;
  });
  // The first task holds the only permit: its first segment never comes.
  http.serve_dir("/held/", stream->dir);
  http.on("/held/" + stream->segments[0].name, {.stall = true});
  start();
  client->send(request("held", http.url("/held/" + stream->playlist), "Held").dump());
  ASSERT_TRUE(session.wait_for("TaskStarted", "held", 30s));
  // Gives the first request's short-lived thread time to end. Counted in the baseline, it would
  // hide one extra thread later.
  std::this_thread::sleep_for(200ms);
  const std::size_t threads = threads_of_this_process();
  constexpr int kQueued = 100;
  std::vector<std::string> queued;
  for (int i = 0; i < kQueued; ++i) {
    // The id also serves as query and title, so the hundred requests differ in address and in file
    // name and none is refused as a duplicate.
    queued.push_back(fmt::format("q{}", i));
    client->send(request(queued.back(), playlist_url("?" + queued.back()), queued.back()).dump());
  }
  // A received reply for every id shows that the whole queue has been taken in before states and
  // threads are examined.
  for (const auto& id : queued) ASSERT_TRUE(client->wait_message("taskReceived", id)) << id;
  std::this_thread::sleep_for(300ms);
  // The comparison is meaningful only while the permit is still held; had this task ended, the
  // queue would be running rather than waiting.
  ASSERT_EQ(session.core().task_record("held")->status, mivo::task_status::kRunning);
  for (const auto& id : queued) EXPECT_EQ(session.core().task_record(id)->status, mivo::task_status::kPending) << id;
  // A thread for each waiting task would add about 100. The margin of 20 leaves room for threads
  // that have nothing to do with the queue.
  EXPECT_LT(threads_of_this_process(), threads + 20) << "before the queue: " << threads;
  // The queue is removed while "held" still owns the permit. In the other order a queued task
  // could get the permit and start a real download.
  for (const auto& id : queued) session.core().remove(id, false);
  session.core().remove("held", false);
  // Each removed task takes the permit in turn and stops at once; the test
  // ends only once every run has, so none is cut off half-way at the exit.
  const auto idle = [&] { return session.core().download_sema()->available() == 1; };
  // The permit is free for a moment between one run returning it and the next taking it. Two looks
  // 300 ms apart keep such a gap from passing for the end.
  EXPECT_TRUE(eventually([&] {
    if (!idle()) return false;
    std::this_thread::sleep_for(300ms);
    return idle();
  })) << "the removed tasks' runs did not end";
}

TEST_F(BrowserRequestTest, refusal_no_answer_and_a_duplicate_are_answered_with_their_reasons) {
  // No answer within the core's (shortened) wait: "timeout".
  start();
  // No answer has been installed yet, so the prompt runs into its time limit. This step must
  // therefore come before the first answer() call.
  client->send(request("late", playlist_url(), "Late").dump());
  auto late = client->wait_message("err", std::string("late"));
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["url"], "timeout");

  answer([](const std::string&, const json&) -> std::optional<json> { return json{{"accepted", false}}; });
  client->send(request("no", playlist_url(), "No").dump());
  auto refused = client->wait_message("err", std::string("no"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->dump(), R"({"jobId":"no","type":"err","url":"cancelled"})");

  // A value that merely looks like consent is not enough: the string "yes" is treated as a
  // refusal, just like false.
  answer([](const std::string&, const json&) -> std::optional<json> { return json{{"accepted", "yes"}}; });
  client->send(request("not-true", playlist_url(), "No").dump());
  auto not_true = client->wait_message("err", std::string("not-true"));
  ASSERT_TRUE(not_true);
  EXPECT_EQ((*not_true)["url"], "cancelled");

  // Registers a task for the same address directly, without running it. The three requests before
  // it used that address too and were not called duplicates, because a request that is not
  // accepted leaves no task behind.
  session.core().register_download_task({.id = "earlier", .kind = "m3u8", .url = playlist_url()});
  client->send(request("dup", playlist_url(), "Dup").dump());
  auto dup = client->wait_message("err", std::string("dup"));
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["url"], "duplicate");
  EXPECT_FALSE(session.core().get_task("no"));
  EXPECT_FALSE(session.core().get_task("late"));
}

// The extension shows only the reasons it knows; the engine's own text stays in the log.
TEST_F(BrowserRequestTest, a_folder_without_a_free_name_is_answered_as_a_duplicate) {
  start();
  // A folder text with a NUL: the system sees the folder itself at every candidate path.
  const std::string odd = sandbox.path().string() + std::string("\0x", 2);
  // Dumping the reply writes the NUL as a JSON escape, so it reaches the core as part of the
  // folder text. System calls read a path only up to its NUL, so a file name added after it is
  // lost and the existing folder is found each time.
  answer([odd](const std::string&, const json&) -> std::optional<json> {
    return json{{"accepted", true}, {"download_dir", odd}};
  });
  client->send(request("full", playlist_url(), "Full").dump());
  auto refused = client->wait_message("err", std::string("full"));
  ASSERT_TRUE(refused);
  // The address is new here; it is the search for a free file name that fails, and the client gets
  // the short reason, not the engine's own message.
  EXPECT_EQ(refused->dump(), R"({"jobId":"full","type":"err","url":"duplicate"})");
  EXPECT_FALSE(session.core().get_task("full"));
}

TEST_F(BrowserRequestTest, trusted_sites_and_auto_accept_skip_the_question) {
  start();
  // The installed answer refuses, so a question asked by mistake would also stop the download and
  // not merely show up in the list.
  answer([](const std::string&, const json&) -> std::optional<json> { return json{{"accepted", false}}; });
  ASSERT_TRUE(session.core().add_trusted_site("Video.test"));
  client->send(request("trusted", playlist_url("?a"), "Trusted").dump());
  ASSERT_TRUE(completed("trusted"));
  // The trusted list is emptied in the same change, so the second request can pass only through
  // the automatic acceptance.
  set_settings([](mivo::AppSettings& s) {
    s.trusted_sites.clear();
    s.auto_accept_plugin_request = true;
  });
  client->send(request("auto", playlist_url("?b"), "Auto").dump());
  ASSERT_TRUE(completed("auto"));
  EXPECT_TRUE(questions().empty());
  EXPECT_TRUE(fs::exists(session.data_dir() / "Trusted.mp4"));
  EXPECT_TRUE(fs::exists(session.data_dir() / "Auto.mp4"));
  // Accepting automatically must not add the site to the trusted list as a side effect.
  EXPECT_TRUE(session.core().get_settings().trusted_sites.empty());
}

TEST_F(BrowserRequestTest, two_requests_of_one_title_get_their_own_names) {
  start();
  set_settings([](mivo::AppSettings& s) { s.auto_accept_plugin_request = true; });
  // Both requests are sent without waiting for the first to finish, so the second name has to be
  // settled whatever state the first download is in.
  client->send(request("one", playlist_url("?1"), "Same").dump());
  client->send(request("two", playlist_url("?2"), "Same").dump());
  ASSERT_TRUE(completed("one"));
  ASSERT_TRUE(completed("two"));
  // A set, because the order of a directory listing is unspecified. Only .mp4 entries are taken,
  // so other files of the core do not disturb the comparison.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(session.data_dir()))
    if (entry.path().extension() == ".mp4") files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"Same.mp4", "Same (2).mp4"}));
}

TEST_F(BrowserRequestTest, an_album_session_asks_once_and_fills_its_folder) {
  start();
  answer([](const std::string& name, const json& payload) -> std::optional<json> {
    if (name == "album_folder_confirm") {
      EXPECT_EQ(key_names(payload), (std::vector<std::string>{"default_folder", "download_dir", "message", "session_id",
                                                              "tab_title", "title"}));
      EXPECT_EQ(payload["title"], "Album Download");
      EXPECT_EQ(payload["default_folder"], "Album_ One");
      EXPECT_EQ(payload["session_id"], "s1");
      return json{{"accepted", true}, {"folder_name", "../Holiday"}};
    }
    // The normal question is refused, so these downloads can complete only on the strength of the
    // album's answer.
    return json{{"accepted", false}};
  });
  json album = {{"albumSessionId", "s1"}};
  client->send(request("a1", playlist_url("?1"), "Album: One", album).dump());
  ASSERT_TRUE(completed("a1"));
  // Sent after the first has finished, with the same session id: the remembered folder is used and
  // no second question appears. The equal title gets a name of its own, as the count of two
  // entries below shows.
  client->send(request("a2", playlist_url("?2"), "Album: One", album).dump());
  ASSERT_TRUE(completed("a2"));
  EXPECT_EQ(questions(), std::vector<std::string>{"album_folder_confirm"});
  // The folder name names one folder inside the download directory.
  const fs::path folder = session.data_dir() / ".._Holiday";
  EXPECT_TRUE(fs::exists(folder / "Album_ One.mp4"));
  // Exactly two entries: both videos landed in this folder and no working folder of either
  // download is left in it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  // A declined album is remembered too: later requests go to the normal question.
  answer([](const std::string& name, const json&) -> std::optional<json> {
    return name == "album_folder_confirm" ? json{{"accepted", false}} : json{{"accepted", true}};
  });
  client->send(request("b1", playlist_url("?3"), "B", {{"albumSessionId", "s2"}}).dump());
  ASSERT_TRUE(completed("b1"));
  client->send(request("b2", playlist_url("?4"), "B", {{"albumSessionId", "s2"}}).dump());
  ASSERT_TRUE(completed("b2"));
  auto asked_now = questions();
  // The names add up over both halves of the test: the album question once for "s1" and once for
  // "s2", and the normal question for "b1" and for "b2", which follow the declined album.
  EXPECT_EQ(std::count(asked_now.begin(), asked_now.end(), "album_folder_confirm"), 2);
  EXPECT_EQ(std::count(asked_now.begin(), asked_now.end(), "browser_download_confirm"), 2);
}

TEST_F(BrowserRequestTest, names_and_album_folders_from_the_page_stay_one_name_inside_the_download_folder) {
  start();
  answer([](const std::string& name, const json& payload) -> std::optional<json> {
    if (name == "album_folder_confirm") {
      // The line break in the title is dropped, not replaced, which turns "Trip\n2024" into
      // "Trip2024".
      EXPECT_EQ(payload["default_folder"], "Trip2024");
      return json{{"accepted", true}, {"folder_name", ".."}};
    }
    return json{{"accepted", true}};
  });
  client->send(request("album", playlist_url("?1"), "Trip\n2024", {{"albumSessionId", "s1"}}).dump());
  ASSERT_TRUE(completed("album"));
  // The refused folder name gives way to the default one.
  EXPECT_TRUE(fs::is_regular_file(session.data_dir() / "Trip2024" / "Trip2024.mp4"));

  std::string long_title;
  // Each character takes three bytes, so a cut at a byte count that is not a multiple of three
  // would leave a broken character in the file name.
  for (int i = 0; i < 100; ++i) long_title += "\xE6\x97\xA5";  // 300 bytes of Japanese
  client->send(request("long", playlist_url("?2"), long_title).dump());
  ASSERT_TRUE(completed("long"));
  // The kept 213 bytes are 71 whole characters; with ".mp4" the file name comes to 217 bytes.
  EXPECT_TRUE(fs::is_regular_file(session.data_dir() / (long_title.substr(0, 213) + ".mp4")));

  std::size_t outside = 0;
  // Walks the whole sandbox, not just the expected places, so that a file written beside the
  // download folder would be found wherever it went.
  for (const auto& e : fs::recursive_directory_iterator(sandbox.path()))
    if (e.path().extension() == ".mp4" && !e.path().string().starts_with(session.data_dir().string())) ++outside;
  EXPECT_EQ(outside, 0u) << "no download left the download folder";
}

TEST_F(BrowserRequestTest, a_retry_continues_only_a_failed_task_whose_retry_mivo_offered) {
  start();
  answer([](const std::string&, const json&) -> std::optional<json> { return json{{"accepted", true}}; });
  // A task that failed: its stream was not there.
  client->send(request("first", http.url("/missing.m3u8"), "Again").dump());
  ASSERT_TRUE(session.wait_for("TaskFailed", "first", 60s));

  // The retry names the failed task in "data" but has a job id of its own, so the events show
  // which of the two the core acted on. It also carries a working address in place of the missing
  // one.
  json retry = request("r1", playlist_url(), "Again", {{"taskId", "first"}});
  retry["type"] = "retry";
  // Not offered: handled as a new request under its own job id, with the question.
  client->send(retry.dump());
  ASSERT_TRUE(completed("r1"));
  // One question for "first" and one for "r1": without an offer, the retry is confirmed like any
  // other request.
  EXPECT_EQ(questions().size(), 2u);

  client->send(request("second", http.url("/missing2.m3u8"), "Later").dump());
  ASSERT_TRUE(session.wait_for("TaskFailed", "second", 60s));
  // Broadcasting this message is what makes the offer. The client waits for it before retrying, so
  // the offer is in place when the retry arrives.
  handle->broadcast_json(mivo::ws::BrowserResponse::fail_retry("second", "https://www.Video.test/watch?v=1", false));
  ASSERT_TRUE(client->wait_message("failRetry"));
  json offered = request("r2", playlist_url("?x"), "Ignored title", {{"taskId", "second"}});
  offered["type"] = "retry";
  client->send(offered.dump());
  auto received = client->wait_message("taskReceived", std::string("r2"));
  ASSERT_TRUE(received);
  // The reply goes to job "r2" but names task "second": the failed task is continued and no new
  // one is made.
  EXPECT_EQ((*received)["taskId"], "second");
  ASSERT_TRUE(completed("second"));
  EXPECT_EQ(questions().size(), 3u);  // the offered retry asked nothing
  // The file has the title of the original request; the one sent with the retry is not used.
  EXPECT_TRUE(fs::exists(session.data_dir() / "Later.mp4"));
  auto announced = session.events_of("BrowserRequest");
  ASSERT_GE(announced.size(), 4u);
  // The announcements follow the order of sending: first, r1, second, r2. Index 1 is the retry
  // that was treated as a new request, index 3 the offered one.
  EXPECT_EQ(announced[1]["is_retry"], false);
  EXPECT_EQ(announced[3]["is_retry"], true);
}

TEST_F(BrowserRequestTest, a_ts_result_offers_ffmpeg_where_it_can_be_installed_and_ends_as_its_answer_says) {
  struct Case {
    const char* label;
    bool installable;
    bool accept;
    bool install_ok;
    const char* extension;
    std::optional<std::string> warning;
  };
  // The last row shows that installability is decided first: its answer would accept and the
  // installation would succeed, yet nothing is asked and the TS file stays.
  const std::vector<Case> cases = {
      {"refused", true, false, true, ".ts", "warning.ts_no_ffmpeg"},
      {"install failed", true, true, false, ".ts", "warning.ffmpeg_install_failed"},
      {"installed", true, true, true, ".mp4", std::nullopt},
      {"no install source", false, true, true, ".ts", "warning.ts_no_ffmpeg"},
  };
  // The environment's callbacks read these while the server is running, possibly on other threads,
  // and the loop changes them between cases.
  std::atomic<bool> install_ok{true};
  std::atomic<bool> installable{true};
  mivo::ws::RequestEnvironment env;
  env.hls.find_tool = [](std::string_view) { return std::nullopt; };  // no tools: the merge leaves TS
  env.ffmpeg_available = [](const std::string&) { return false; };
  env.ffmpeg_installable = [&] { return installable.load(); };
  env.install_ffmpeg = [&](const std::string& bundle) -> mivo::Status {
    EXPECT_EQ(bundle, "app.corvalent.mivo");
    if (!install_ok) return mivo::fail("network down");
    return {};
  };
  // The conversion uses the real tools on PATH, although find_tool above hides them from the
  // merge. That way the "installed" case produces an actual MP4 from the TS file.
  env.remux_to_mp4 = [](const fs::path& ts) {
    return mivo::m3u8::try_remux_to_mp4(ts, {mivo::find_on_path("ffmpeg"), mivo::find_on_path("ffprobe")});
  };
  start(env);
  set_settings([](mivo::AppSettings& s) { s.auto_accept_plugin_request = true; });
  int n = 0;
  for (const auto& c : cases) {
    install_ok = c.install_ok;
    installable = c.installable;
    const std::size_t asked_before = questions().size();
    answer([&](const std::string& name, const json&) -> std::optional<json> {
      EXPECT_EQ(name, "ffmpeg_install");
      return json{{"accepted", c.accept}};
    });
    const std::string id = fmt::format("ts{}", n++);
    client->send(request(id, playlist_url("?" + id), id).dump());
    auto done = completed(id);
    ASSERT_TRUE(done) << c.label;
    EXPECT_TRUE(fs::exists(session.data_dir() / (id + c.extension))) << c.label;
    EXPECT_EQ(done->contains("warning") ? std::optional((*done)["warning"].get<std::string>()) : std::nullopt,
              c.warning)
        << c.label;
    // The TS file exists exactly when it is the result; after a successful conversion it must be
    // gone.
    EXPECT_EQ(fs::exists(session.data_dir() / (id + ".ts")), std::string(c.extension) == ".ts") << c.label;
    std::vector<double> steps;
    // Progress up to 0.9 belongs to the segments, so the filter leaves only the steps that follow
    // them.
    for (const auto& e : session.events_of("Progress"))
      if (e.value("task_id", "") == id && e.value("progress", 0.0) > 0.9) steps.push_back(e["progress"]);
    EXPECT_EQ(questions().size() - asked_before, c.installable ? 1u : 0u) << c.label;
    // Refused and "no install source" stop at 0.95, a failed installation reaches 0.96, and a
    // successful one goes on to 0.98. The exact comparison also catches repeated or reordered
    // steps.
    std::vector<double> expected = {0.95};
    if (c.installable && c.accept) expected.push_back(0.96);
    if (c.installable && c.accept && c.install_ok) expected.push_back(0.98);
    EXPECT_EQ(steps, expected) << c.label;
  }
}

TEST_F(BrowserRequestTest, the_ytdlp_branch_gets_the_page_or_the_dash_manifest) {
  std::mutex calls_mutex;
  std::map<std::string, mivo::YtdlpCall> calls;
  mivo::ws::RequestEnvironment env = with_path_tools();
  env.ffmpeg_available = [](const std::string&) { return true; };
  // Takes the place of a real yt-dlp run: it keeps the call for the checks below, writes a
  // five-byte file where the call asks for it and reports that file as the result.
  env.download_ytdlp = [&](const mivo::YtdlpCall& call) -> mivo::Result<mivo::YtdlpDone> {
    {
      std::lock_guard lock(calls_mutex);
      calls.emplace(call.task_id, call);
    }
    fs::path file = call.output_dir / (call.file_name.value_or("Page title") + ".mp4");
    std::ofstream(file) << "media";
    return mivo::YtdlpDone{file, 5};
  };
  start(env);
  set_settings([](mivo::AppSettings& s) {
    s.auto_accept_plugin_request = true;
    s.default_subtitle_langs = {"en"};
  });
  client->send(request("dash", "https://cdn.test/v/manifest.mpd?sig=1", "Dash").dump());
  json page = request("page", "https://cdn.test/v/stream.bin", "Page");
  // The plugin id sits beside "type" and "id", not inside "data". It is needed here to mark the
  // request as one for the page.
  page["pluginId"] = mivo::ws::kYtdlpPluginId;
  client->send(page.dump());
  ASSERT_TRUE(completed("dash"));
  ASSERT_TRUE(completed("page"));
  // Held to the end of the test, because the references taken below point into the map.
  std::lock_guard lock(calls_mutex);
  const auto& dash = calls.at("dash");
  EXPECT_EQ(dash.url, "https://cdn.test/v/manifest.mpd?sig=1");
  EXPECT_EQ(dash.file_name, std::optional<std::string>("Dash"));
  // A manifest is fetched with the headers captured by the browser, after the same filtering as
  // for HLS.
  EXPECT_EQ(dash.headers, (Headers{{"Cookie", "session=secret"}, {"accept-encoding", "identity"}}));
  EXPECT_EQ(dash.subtitle_langs, std::vector<std::string>{"en"});
  EXPECT_EQ(dash.bundle_id, "app.corvalent.mivo");
  const auto& from_page = calls.at("page");
  // For the plugin's request the tab's address replaces the stream's. The captured headers are
  // left out, and with no file name given the downloader picks one itself, here "Page title".
  EXPECT_EQ(from_page.url, "https://www.Video.test/watch?v=1");
  EXPECT_EQ(from_page.file_name, std::nullopt);
  EXPECT_TRUE(from_page.headers.empty());
  auto task = session.core().get_task("page");
  ASSERT_TRUE(task);
}

}  // namespace
