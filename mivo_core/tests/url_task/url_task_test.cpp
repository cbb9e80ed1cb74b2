/*
 * Checks how an address is sorted into one of three download routes, how the resulting task or
 * file gets its name, and how a run that throws ends its task. The route tests start with a
 * decision on a prepared answer head and go on to real probes of a local HTTP server, whose
 * request log shows what each probe sent. The naming tests work on plain values and need no
 * server. The last two tests use a core session in a sandbox and read the outcome twice, from the
 * task's record and from its events.
 */
#include "mivo/url_task.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "mivo/task_records.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/poll.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

using mivo::UrlRoute;
using mivo_test::HttpReply;
using mivo_test::HttpRequest;

// Gives each route a text so that EXPECT_STREQ prints a readable name on a mismatch instead of a
// bare enum value.
const char* route_name(UrlRoute route) {
  switch (route) {
    case UrlRoute::Hls:
      return "hls";
    case UrlRoute::Ytdlp:
      return "ytdlp";
    case UrlRoute::Direct:
      return "direct";
  }
  // Reached only by a value that no case names; it matches none of the expected texts, so such a
  // value fails the comparison.
  return "?";
}

// The rows fix which header wins. An attachment disposition gives Direct even for text/html, while
// inline leaves the decision to the type. A 404 goes to Ytdlp although its type is a zip, and so
// does an answer without headers. Types and dispositions match in any letter case, and parameters
// such as a charset do not disturb the match.
TEST(UrlRoute, the_answer_head_tells_a_single_file_from_a_page_and_a_playlist) {
  struct Case {
    long status;
    std::vector<std::pair<std::string, std::string>> headers;
    UrlRoute route;
  } cases[] = {
      {200, {{"Content-Type", "application/zip"}}, UrlRoute::Direct},
      {200, {{"Content-Type", "application/octet-stream"}}, UrlRoute::Direct},
      {206, {{"Content-Type", "video/mp4"}}, UrlRoute::Direct},
      {200, {{"Content-Type", "application/pdf"}}, UrlRoute::Direct},
      {200, {{"Content-Type", "text/html; charset=utf-8"}}, UrlRoute::Ytdlp},
      {200, {{"Content-Type", "TEXT/HTML"}}, UrlRoute::Ytdlp},
      {200, {{"Content-Type", "application/xhtml+xml"}}, UrlRoute::Ytdlp},
      {200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, UrlRoute::Hls},
      {200, {{"Content-Type", "audio/x-mpegURL"}}, UrlRoute::Hls},
      {200, {{"Content-Type", "application/dash+xml"}}, UrlRoute::Ytdlp},
      {200, {}, UrlRoute::Ytdlp},
      {200,
       {{"Content-Type", "text/html"}, {"Content-Disposition", "attachment; filename=\"a.html\""}},
       UrlRoute::Direct},
      {200, {{"Content-Disposition", "Attachment"}}, UrlRoute::Direct},
      {200, {{"Content-Type", "text/html"}, {"Content-Disposition", "inline"}}, UrlRoute::Ytdlp},
      {404, {{"Content-Type", "application/zip"}}, UrlRoute::Ytdlp},
  };
  for (const auto& c : cases) {
    mivo::ResponseHead head;
    head.status = c.status;
    head.headers = c.headers;
    // The message shows the first header's value to identify the row; the empty check is needed
    // because one row has no headers and front() on an empty vector is undefined.
    EXPECT_STREQ(route_name(mivo::route_of_answer(head)), route_name(c.route))
        << c.status << " " << (c.headers.empty() ? "" : c.headers.front().second);
  }
}

// One request decides: a HEAD, or a GET of the first byte where the server
// refuses HEAD.
TEST(UrlRoute, a_probe_asks_with_head_and_falls_back_to_a_ranged_get) {
  mivo_test::HttpServer server;
  const std::string zip(4096, 'z');
  server.on("/file.zip", {.headers = {{"Content-Type", "application/zip"}}, .body = zip});
  server.on("/watch", {.headers = {{"Content-Type", "text/html"}}, .body = "<html></html>"});
  server.on("/live", {.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}}, .body = "#EXTM3U\n"});
  // A signed storage link: HEAD is refused with an error page.
  server.on("/signed", [&](const HttpRequest& r) {
    // Both the 403 and the HTML type would lead to Ytdlp, so the Direct expected for this path
    // proves that the GET's answer decided and the HEAD's was dropped.
    if (r.method == "HEAD") return HttpReply{.status = 403, .headers = {{"Content-Type", "text/html"}}, .body = "no"};
    return HttpReply{.headers = {{"Content-Type", "application/octet-stream"}}, .body = zip};
  });
  // Both methods get the 404 here, so falling back to a GET cannot rescue this path and it ends
  // with Ytdlp.
  server.on("/gone", {.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "missing"});
  struct Case {
    const char* path;
    UrlRoute route;
  } cases[] = {{"/file.zip", UrlRoute::Direct},
               {"/watch", UrlRoute::Ytdlp},
               {"/live", UrlRoute::Hls},
               {"/signed", UrlRoute::Direct},
               {"/gone", UrlRoute::Ytdlp}};
  for (const auto& c : cases) {
    EXPECT_STREQ(route_name(mivo::probe_url(server.url(c.path), {}, nullptr).route), route_name(c.route)) << c.path;
  }
  // The log is read in order of arrival: exactly one HEAD, then exactly one GET. The size is
  // asserted first because the next lines index into it.
  auto signed_requests = server.requests("/signed");
  ASSERT_EQ(signed_requests.size(), 2u);
  EXPECT_EQ(signed_requests[0].method, "HEAD");
  EXPECT_EQ(signed_requests[1].method, "GET");
  // Byte ranges include both ends, so 0-0 asks for one byte: enough to obtain the headers without
  // fetching the whole file.
  EXPECT_EQ(signed_requests[1].header("Range"), "bytes=0-0");
  // An accepted HEAD must be the only request; a second entry would mean the fallback also ran
  // without need.
  EXPECT_EQ(server.requests("/file.zip").size(), 1u);
  // An address that is not HTTP still gets a route rather than an exception.
  EXPECT_STREQ(route_name(mivo::probe_url("ftp://127.0.0.1/x", {}, nullptr).route), "ytdlp");
  // A DASH manifest by its name is yt-dlp's, whatever type its server gives.
  server.on("/dash/manifest.mpd", {.headers = {{"Content-Type", "application/octet-stream"}}, .body = "<MPD/>"});
  EXPECT_STREQ(route_name(mivo::probe_url(server.url("/dash/manifest.mpd?x=1"), {}, nullptr).route), "ytdlp");
  // No request at all shows that the name is judged before the network is used. The octet-stream
  // type registered above would have given Direct, and the query after .mpd does not hide the
  // name.
  EXPECT_EQ(server.requests("/dash/manifest.mpd").size(), 0u);
}

// The answer that decided the route comes with it: the file's name and
// type are read from it, from the HEAD or the ranged GET alike.
TEST(UrlRoute, a_probe_gives_the_head_of_the_answer_that_decided) {
  mivo_test::HttpServer server;
  const std::vector<std::pair<std::string, std::string>> named = {
      {"Content-Type", "application/x-tar"},
      {"Content-Disposition", "attachment; filename=\"Holiday Photos 2026.tar\""}};
  server.on("/7731", {.headers = named, .body = std::string(64, 't')});
  server.on("/signed/7732", [&](const HttpRequest& r) {
    // This refusal carries no headers, so a probe that returned the HEAD's answer instead of the
    // GET's would fail the disposition check below.
    if (r.method == "HEAD") return HttpReply{.status = 405};
    return HttpReply{.headers = named, .body = std::string(64, 't')};
  });
  for (const char* path : {"/7731", "/signed/7732"}) {
    const mivo::UrlProbe probe = mivo::probe_url(server.url(path), {}, nullptr);
    EXPECT_STREQ(route_name(probe.route), "direct") << path;
    // Asserted, not just expected, since the following lines dereference the head.
    ASSERT_TRUE(probe.head.has_value()) << path;
    EXPECT_EQ(probe.head->header("Content-Disposition"), "attachment; filename=\"Holiday Photos 2026.tar\"") << path;
    EXPECT_EQ(mivo::single_file_name(server.url(path), probe.head), "Holiday Photos 2026.tar") << path;
  }
  // Where no HTTP answer decided the route, the probe must leave the head empty; callers have to
  // check it before use.
  EXPECT_FALSE(mivo::probe_url("ftp://127.0.0.1/x", {}, nullptr).head.has_value());
}

// Only a query is cut off before the ending is compared. A fragment stays in place, so m.mpd#frag
// does not count, and the match is case-sensitive, so m.MPD does not either.
TEST(DashManifestUrl, is_the_manifest_path_before_the_query_in_lower_case) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://a.test/m.mpd", true},       {"https://a.test/m.mpd?x=1", true}, {"https://a.test/m.MPD", false},
      {"https://a.test/m.mpd#frag", false}, {"https://a.test/m.m3u8", false},
  };
  for (const auto& [url, dash] : cases) EXPECT_EQ(mivo::is_dash_manifest_url(url), dash) << url;
}

// Names are tried in order: the title, the playlist's own name, the nearest folder that says
// something, the host, and last "download". For /harbour-tour/hls/720p/playlist.m3u8 the words
// playlist, 720p and hls are passed over as generic, which leaves harbour-tour. The host loses its
// port and a leading www, and %20 in a folder is decoded to a space.
TEST(StreamTaskName, a_stream_is_named_after_its_title_its_playlist_or_its_folder) {
  struct Case {
    // A title of blanks counts as no title, and a colon in a title becomes an underscore.
    std::optional<std::string> title;
    const char* url;
    const char* name;
  } cases[] = {
      {"Night Market: Part 1", "http://h/x/index.m3u8", "Night Market_ Part 1"},
      {"   ", "http://h/shows/night-market.m3u8", "night-market"},
      {std::nullopt, "http://127.0.0.1:8000/night-market.m3u8?token=1", "night-market"},
      {std::nullopt, "http://h/videos/harbour-tour/index.m3u8", "harbour-tour"},
      {std::nullopt, "http://h/harbour-tour/hls/720p/playlist.m3u8", "harbour-tour"},
      {std::nullopt, "http://h/vod/concert_2024/1080/chunklist_w1234.m3u8", "concert_2024"},
      {std::nullopt, "http://h/Tour%20de%20Ville/v2/master.m3u8", "Tour de Ville"},
      {std::nullopt, "http://h/a/prog_index.m3u8", "a"},
      // A path of generic words only: the site's name.
      {std::nullopt, "http://h/1920x1080/5000k/Manifest.m3u8", "h"},
      {std::nullopt, "http://127.0.0.1:8080/hls/index.m3u8", "127.0.0.1"},
      {std::nullopt, "https://www.harbour-tv.example/live/master.m3u8?t=1", "harbour-tv.example"},
      {std::nullopt, "not a url", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::stream_task_name(c.title, c.url), c.name) << c.url;
}

// The query is dropped and percent escapes are decoded; a path without a last piece gives
// "download".
TEST(SingleFileName, a_file_is_named_after_the_last_piece_of_its_path) {
  EXPECT_EQ(mivo::single_file_name("http://h/pkg/tool-1.2.zip?sig=x"), "tool-1.2.zip");
  EXPECT_EQ(mivo::single_file_name("http://h/a%20b.pdf"), "a b.pdf");
  EXPECT_EQ(mivo::single_file_name("http://h/"), "download");
}

// The server's name comes first; a name without an extension takes the
// one its type maps to.
TEST(SingleFileName, a_file_is_named_as_its_server_gives_it) {
  // The type adds an extension only where the name has none it accepts. The ".2" of release-1.2
  // does not count as one, so .zip is added, while notes.txt keeps its own ending against a zip
  // type. An unknown type adds nothing, and a server name of ".." falls back to the address.
  struct Case {
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* name;
  } cases[] = {
      {"http://h/7731",
       {{"Content-Disposition", "attachment; filename=\"Holiday Photos 2026.tar\""}},
       "Holiday Photos 2026.tar"},
      {"http://h/7731", {{"Content-Type", "application/x-tar"}}, "7731.tar"},
      {"http://h/7731",
       {{"Content-Type", "application/x-tar"}, {"Content-Disposition", "attachment; filename=\"Holiday Photos\""}},
       "Holiday Photos.tar"},
      {"http://h/get?id=5", {{"Content-Type", "application/pdf; charset=binary"}}, "get.pdf"},
      {"http://h/", {{"Content-Type", "APPLICATION/ZIP"}}, "download.zip"},
      {"http://h/tool.zip", {{"Content-Type", "application/octet-stream"}}, "tool.zip"},
      {"http://h/release-1.2", {{"Content-Type", "application/zip"}}, "release-1.2.zip"},
      {"http://h/notes.txt", {{"Content-Type", "application/zip"}}, "notes.txt"},
      {"http://h/blob", {{"Content-Type", "application/x-unknown-kind"}}, "blob"},
      // The server's name is outside input: no folder, no control bytes.
      {"http://h/x", {{"Content-Disposition", "attachment; filename=\"../../.bashrc\""}}, ".bashrc"},
      {"http://h/x", {{"Content-Disposition", "attachment; filename=\"..\""}}, "x"},
      {"http://h/x.bin", {{"Content-Disposition", "attachment; filename=\"a\tb\r\nc.bin\""}}, "abc.bin"},
  };
  for (const auto& c : cases) {
    mivo::ResponseHead head;
    head.status = 200;
    head.headers = c.headers;
    // Each row needs at least one header, because the failure message reads front() without
    // checking.
    EXPECT_EQ(mivo::single_file_name(c.url, head), c.name) << c.url << " " << c.headers.front().second;
  }
}

// Gives each test a core of its own, so task records and events from one test cannot be seen by
// the other.
class RunGuard : public ::testing::Test {
 protected:
  // Must stay above session_: members are built in declaration order and destroyed in reverse, so
  // the sandbox exists before the session that uses it and outlives it.
  mivo_test::Sandbox box_;
  mivo_test::CoreSession session_{box_};
};

TEST_F(RunGuard, a_run_that_throws_ends_its_task_failed_with_the_reason) {
  mivo::Core& core = session_.core();
  mivo::SharedFlag cancel = core.register_download_task({.id = "t1", .kind = "m3u8", .url = "http://h/a.m3u8"});
  core.notify_task_started("t1");
  // The exception must end inside the guard; if it escaped, the test would fail here before
  // reading the record. With no pause or cancel requested, it counts as a failure.
  mivo::guard_url_run(core, "t1", cancel, [] { throw std::runtime_error("preview server: too many open files"); });
  auto record = core.task_record("t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, mivo::task_status::kFailed);
  // The record is checked at once, but the event may reach the session later, so it is polled for.
  ASSERT_TRUE(mivo_test::poll_until([&] { return !session_.events_of("TaskFailed").empty(); }));
  // The exception's own text has to survive into the event, as that is where the reason is passed
  // on.
  EXPECT_NE(session_.events_of("TaskFailed")[0].dump().find("too many open files"), std::string::npos);
}

TEST_F(RunGuard, a_run_that_throws_after_a_pause_ends_its_task_stopped) {
  mivo::Core& core = session_.core();
  mivo::SharedFlag cancel = core.register_download_task({.id = "t2", .kind = "m3u8", .url = "http://h/a.m3u8"});
  core.notify_task_started("t2");
  // The pause has to come before the run throws: it is what turns the same kind of exception from
  // a failure into a stop.
  ASSERT_TRUE(core.pause("t2"));
  mivo::guard_url_run(core, "t2", cancel, [] { throw std::runtime_error("interrupted"); });
  auto record = core.task_record("t2");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, mivo::task_status::kStopped);
  ASSERT_TRUE(mivo_test::poll_until([&] { return !session_.events_of("TaskStopped").empty(); }));
  // Checked only after TaskStopped has arrived; earlier, an empty list could merely mean that no
  // event had come yet.
  EXPECT_TRUE(session_.events_of("TaskFailed").empty());
}

}  // namespace
