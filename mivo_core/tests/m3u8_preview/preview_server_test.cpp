// The preview server over real loopback connections: playlist, progress,
// segment long-polls, access rules and shutdown.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo/m3u8_preview_server.hpp"
#include "mivo_test/descriptor_exhaustion.hpp"
#include "mivo_test/sandbox.hpp"
#include "keep_alive_client.hpp"
#include "preview_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using namespace std::chrono_literals;
using mivo_test::Sandbox;
using preview_test::Ask;
using preview_test::Reply;

// The token runs from after "token=" to the end of the URL, 6 being the length of that text, so it
// has to stay the last thing in playlist_url().
std::string token_of(const HlsPreviewServer& server) {
  const std::string url = server.playlist_url();
  return url.substr(url.find("token=") + 6);
}

// `path` with the server's token.
std::string at(const HlsPreviewServer& server, const std::string& path) {
  // `path` must carry no query of its own, since the "?" is added here. A further parameter can
  // follow the result with "&", as the header limit test does.
  return fmt::format("{}?token={}", path, token_of(server));
}

// Indices run from 0 without holes and every segment lasts `duration`, so media_segments(6, 4) is
// 24 seconds of media. The false marks an ordinary segment, not an init section; the gap flag
// after it keeps its default.
std::vector<PreviewSegment> media_segments(int count, double duration) {
  std::vector<PreviewSegment> segments;
  for (int i = 0; i < count; ++i) segments.push_back({static_cast<std::uint64_t>(i), duration, false});
  return segments;
}

// A failed start throws, which gtest reports as a failure of the calling test with the server's
// own message. The handle is moved out of the result because `*started` is an lvalue and would
// otherwise be copied.
HlsPreviewServer start(const std::vector<PreviewSegment>& segments, const fs::path& dir,
                       const PreviewOptions& options = {}) {
  auto started = HlsPreviewServer::start(segments, dir, options);
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

// The index is padded to six digits, so 5 becomes segments/000005.ts. A server finds the file only
// if it was started on box.path() / "segments". Call this before mark_ready, which releases
// waiting requests to read the file at once.
void write_segment(const Sandbox& box, std::uint64_t index, const std::string& bytes) {
  box.write(fmt::format("segments/{:06}.ts", index), bytes);
}

// HTTP/1.1 without a Connection header leaves the connection open after the answer, which the
// keep-alive tests rely on. The Host names the server's own port because any other is refused with
// 403.
std::string request_text(const HlsPreviewServer& server, const std::string& method, const std::string& target) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", method, target, server.port());
}

// The client reports status 0 when it gets no answer. A running server does answer this request,
// if only with a 403 for the missing token, so any other status means the port is served.
bool port_accepts(std::uint16_t port) { return preview_test::send(port, preview_test::ask("GET", "/")).status != 0; }

TEST(PreviewServer, playlist_url_names_the_loopback_port_and_a_fresh_token) {
  Sandbox box;
  auto a = start(media_segments(1, 4), box.path());
  auto b = start(media_segments(1, 4), box.path());
  const std::string token = token_of(a);
  EXPECT_EQ(a.playlist_url(), fmt::format("http://127.0.0.1:{}/playlist.m3u8?token={}", a.port(), token));
  // The token is put into addresses unescaped, which works because lower-case hex digits and
  // hyphens need no escaping in a query.
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef-"), std::string::npos) << token;
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(token_of(a), token_of(b));
}

// Compares the whole playlist text byte for byte, so a changed tag, tag order or number format
// shows up here.
TEST(PreviewServer, playlist_lists_every_segment_as_a_finished_vod_stream) {
  struct Case {
    const char* what;
    std::vector<PreviewSegment> segments;
    std::string expected;  // segment addresses: {0}, the index, {1}
  };
  // The target duration is the longest segment rounded up: 6.006 gives 7, 0.4 gives 1, and 4 stays
  // 4. With two init sections, index 4 becomes the map and index 0 falls back to a plain entry of
  // 0.000 seconds. Index 2, absent from the input, is listed the same way, so a segment's place in
  // the list still equals its index.
  const std::vector<Case> cases = {
      {"three decimals, target rounded up",
       {{0, 6.006, false}, {1, 6.006, false}, {2, 3.2, false}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXTINF:6.006,\n{0}0{1}\n#EXTINF:6.006,\n{0}1{1}\n#EXTINF:3.200,\n{0}2{1}\n#EXT-X-ENDLIST\n"},
      {"short segments target 1",
       {{0, 0.4, false}, {1, 0.4, false}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXTINF:0.400,\n{0}0{1}\n#EXTINF:0.400,\n{0}1{1}\n#EXT-X-ENDLIST\n"},
      {"init section",
       {{0, 0, true}, {1, 4, false}, {2, 2, false}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXT-X-MAP:URI=\"{0}0{1}\"\n#EXTINF:4.000,\n{0}1{1}\n#EXTINF:2.000,\n{0}2{1}\n#EXT-X-ENDLIST\n"},
      {"two init sections: the last one is the map, gaps are listed",
       {{0, 0, true}, {1, 5, false}, {3, 5, false}, {4, 0, true}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXT-X-MAP:URI=\"{0}4{1}\"\n#EXTINF:0.000,\n{0}0{1}\n#EXTINF:5.000,\n{0}1{1}\n#EXTINF:0.000,\n{0}2{1}\n"
       "#EXTINF:5.000,\n{0}3{1}\n#EXT-X-ENDLIST\n"},
      {"a segment missing on the server is marked as the gap it is",
       {{0, 4, false}, {1, 4, false, true}, {2, 2, false}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXTINF:4.000,\n{0}0{1}\n#EXT-X-GAP\n#EXTINF:4.000,\n{0}1{1}\n#EXTINF:2.000,\n{0}2{1}\n#EXT-X-ENDLIST\n"},
  };
  Sandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own server, so port and token are known only now and the expected text is
    // filled in after the start.
    auto server = start(c.segments, box.path());
    // Every address carries the token.
    const std::string expected = fmt::format(
        fmt::runtime(c.expected), fmt::format("http://127.0.0.1:{}/seg/", server.port()), "?token=" + token_of(server));
    // Nothing has been marked ready or written to disk, yet the full list is served. A player
    // therefore sees a complete stream from the start, and the waiting happens at the segment
    // addresses instead.
    Reply reply = preview_test::get(server.port(), at(server, "/playlist.m3u8"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected);
    EXPECT_EQ(reply.header("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(reply.header("cache-control"), "no-cache, no-store");
  }
}

// A second server supplies a token that is well formed but belongs elsewhere, which shows that the
// value is compared and not just its shape.
TEST(PreviewServer, answers_only_requests_with_its_token_and_its_own_host) {
  Sandbox box;
  auto server = start(media_segments(2, 4), box.path());
  auto other = start(media_segments(2, 4), box.path());
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* what;
    std::string target;
    // With nullopt the Host is left to preview_test::ask. The first case gets its 200 that way, so
    // that default has to be one the server accepts.
    std::optional<std::string> host;
    int expected;
  };
  // /progress answers at once when access is granted, so a 403 there comes from the access check
  // alone. The token placed in the path gives 403 and not 404, so access is checked before
  // routing. The last case must be refused without entering the wait for segment 0, which is never
  // made ready.
  const std::vector<Case> cases = {
      {"token and host", at(server, "/progress"), std::nullopt, 200},
      {"localhost by name", at(server, "/progress"), "localhost:" + port, 200},
      {"no token", "/progress", std::nullopt, 403},
      {"empty token", "/progress?token=", std::nullopt, 403},
      {"another server's token", at(other, "/progress"), std::nullopt, 403},
      {"token in the path only", "/" + token_of(server) + "/progress", std::nullopt, 403},
      {"foreign host (rebinding)", at(server, "/progress"), "attacker.example:" + port, 403},
      {"other port", at(server, "/progress"), "127.0.0.1:1", 403},
      {"no host header", at(server, "/progress"), "", 403},
      {"no token for a segment", "/seg/0", std::nullopt, 403},
  };
  for (const auto& c : cases) {
    Reply reply = preview_test::send(server.port(), preview_test::ask("GET", c.target, c.host));
    EXPECT_EQ(reply.status, c.expected) << c.what;
    // A refusal has the same status and an empty body whichever check failed, so it does not tell
    // the caller whether token or host was wrong.
    if (c.expected == 403) {
      EXPECT_EQ(reply.body, "") << c.what;
    }
  }
}

TEST(PreviewServer, cors_is_answered_for_the_application_origin_only) {
  Sandbox box;
  write_segment(box, 0, "seg");
  auto server = start(media_segments(1, 4), box.path() / "segments");
  // Segment 0 is on disk and ready before the loop, so /seg/0 answers 200 at once like the other
  // two paths.
  server.state()->mark_ready(0);
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> allowed;
  };
  // The origin has to match as a whole: the last entry begins with the allowed origin and still
  // gets no header. When a match is found, the header repeats that origin and not a wildcard.
  const std::vector<Case> cases = {
      {"mivo://localhost", "mivo://localhost"},
      {std::nullopt, std::nullopt},
      {"http://attacker.example", std::nullopt},
      {"null", std::nullopt},
      {"mivo://localhost.attacker.example", std::nullopt},
  };
  // Three paths times five origins makes fifteen requests. An origin that is not allowed still
  // gets its 200, since CORS works by leaving the header out, and the browser then withholds the
  // answer from the page.
  for (const char* path : {"/playlist.m3u8", "/progress", "/seg/0"}) {
    for (const auto& c : cases) {
      Ask ask = preview_test::ask("GET", at(server, path));
      if (c.origin) ask.headers.emplace_back("Origin", *c.origin);
      Reply reply = preview_test::send(server.port(), ask);
      EXPECT_EQ(reply.status, 200) << path;
      EXPECT_EQ(reply.header("access-control-allow-origin"), c.allowed) << path << " " << c.origin.value_or("-");
      // Vary is expected even when the request had no Origin. The answer depends on that header,
      // and a cache without this hint could hand one origin's copy to another.
      EXPECT_EQ(reply.header("vary"), "Origin") << path;
    }
  }
}

TEST(PreviewServer, router_answers_methods_paths_and_bad_indices) {
  Sandbox box;
  auto server = start(media_segments(3, 4), box.path());
  struct Case {
    const char* method;
    std::string path;
    int expected;
  };
  // An index that does not parse is a 400, while an empty or nested one matches no route and is a
  // 404. The twenty nines exceed 18446744073709551615, the largest 64-bit value, so they count as
  // unparsable. PUT on /seg/1 gets its 405 without waiting for the segment.
  const std::vector<Case> cases = {
      {"GET", "/nothing", 404},        {"GET", "/seg/", 404},        {"GET", "/seg/1/2", 404},
      {"POST", "/playlist.m3u8", 405}, {"DELETE", "/progress", 405}, {"PUT", "/seg/1", 405},
      {"GET", "/seg/abc", 400},        {"GET", "/seg/-1", 400},      {"GET", "/seg/99999999999999999999", 400},
  };
  for (const auto& c : cases) {
    Reply reply = preview_test::send(server.port(), preview_test::ask(c.method, at(server, c.path)));
    EXPECT_EQ(reply.status, c.expected) << c.method << " " << c.path;
  }

  // HEAD must announce the length GET would send while sending no body. The two lengths can be
  // compared because the same server, port and token give the same playlist text.
  Reply get = preview_test::get(server.port(), at(server, "/playlist.m3u8"));
  Reply head = preview_test::send(server.port(), preview_test::ask("HEAD", at(server, "/playlist.m3u8")));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
}

TEST(PreviewServer, progress_reports_the_ready_set_and_playing_time) {
  Sandbox box;
  auto server = start(media_segments(6, 4), box.path());
  auto progress = [&] { return preview_test::get(server.port(), at(server, "/progress")); };
  Reply before = progress();
  EXPECT_EQ(before.body, R"({"ready":0,"total":6,"max_ready_seconds":0.000,"total_seconds":24.000,"finalized":false})");
  EXPECT_EQ(before.header("content-type"), "application/json");
  EXPECT_EQ(before.header("cache-control"), "no-cache, no-store");
  // Ready segments need not be contiguous. max_ready_seconds is the end of the furthest ready one
  // on the timeline, here (4 + 1) * 4 = 20, and not the 12 seconds that the three ready segments
  // hold.
  for (std::uint64_t i : {0, 1, 4}) server.state()->mark_ready(i);
  EXPECT_EQ(progress().body,
            R"({"ready":3,"total":6,"max_ready_seconds":20.000,"total_seconds":24.000,"finalized":false})");
  // Finalizing flips only the flag: the segments still not ready stay uncounted, and ready remains
  // below total.
  server.finalize();
  EXPECT_EQ(progress().body,
            R"({"ready":3,"total":6,"max_ready_seconds":20.000,"total_seconds":24.000,"finalized":true})");

  // The init section counts as a segment.
  auto with_init = start({{0, 0, true}, {1, 2.5, false}, {2, 2.5, false}}, box.path());
  // The init section raises the ready count to 1 but has no playing time, so max_ready_seconds
  // stays 0 and the total is 2.5 + 2.5.
  with_init.state()->mark_ready(0);
  EXPECT_EQ(preview_test::get(with_init.port(), at(with_init, "/progress")).body,
            R"({"ready":1,"total":3,"max_ready_seconds":0.000,"total_seconds":5.000,"finalized":false})");
}

TEST(PreviewServer, segment_request_waits_until_its_segment_is_ready) {
  Sandbox box;
  auto server = start(media_segments(8, 4), box.path() / "segments");
  // The request runs on its own thread because it blocks until the segment is ready, while this
  // thread goes on to change the state.
  auto pending = std::async(std::launch::async, [&] { return preview_test::get(server.port(), at(server, "/seg/5")); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "answered before the segment existed";
  server.state()->mark_ready(4);  // another segment wakes it, but it keeps waiting
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // The length is passed explicitly: one byte from the escape, which ends at the "s" because that
  // is no hex digit, plus twelve characters make 13. The HEAD check below expects the same number.
  // The file is complete before mark_ready lets the pending request read it.
  write_segment(box, 5, std::string("\x47segment five", 13));
  server.state()->mark_ready(5);
  Reply reply = pending.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string("\x47segment five", 13));
  EXPECT_EQ(reply.header("content-type"), "video/mp2t");
  EXPECT_EQ(reply.header("cache-control"), "no-cache");

  // Ready before the request: answered at once, HEAD without the body.
  Reply head = preview_test::send(server.port(), preview_test::ask("HEAD", at(server, "/seg/5")));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "13");
  EXPECT_EQ(head.body, "");
}

// Goes through the ways a segment request can end without data: finalize, an index past the end, a
// missing file, a gap and a wait that runs out.
TEST(PreviewServer, segment_that_never_arrives_gets_404) {
  Sandbox box;
  // A wait far beyond the test: only finalize can end the first two.
  auto server = start(media_segments(8, 4), box.path() / "segments", {.segment_wait = std::chrono::minutes(10)});
  auto waiting = std::async(std::launch::async, [&] { return preview_test::get(server.port(), at(server, "/seg/6")); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // After finalize no further segment is expected, so it has to wake the request already waiting
  // as well as change the answer for later ones.
  server.finalize();
  EXPECT_EQ(waiting.get().status, 404);
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/seg/7")).status, 404) << "after finalize: at once";
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/seg/100")).status, 404);

  // Ready but its file is gone.
  server.state()->mark_ready(3);
  // Being marked ready is not enough for a 200; the file is looked up when the request is
  // answered, and 000003.ts was never written.
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/seg/3")).status, 404);

  // A gap is never on disk: answered at once, long before its wait ends.
  auto gapped = start({{0, 4, false}, {1, 4, false, true}, {2, 4, false}}, box.path() / "segments",
                      {.segment_wait = std::chrono::minutes(10)});
  EXPECT_EQ(preview_test::get(gapped.port(), at(gapped, "/seg/1")).status, 404);

  // Not finalized: the wait runs out.
  auto short_wait = start(media_segments(2, 4), box.path() / "segments", {.segment_wait = 200ms});
  // Nothing marks segment 1 ready or finalizes this server, so only the 200 ms limit can bring the
  // answer.
  EXPECT_EQ(preview_test::get(short_wait.port(), at(short_wait, "/seg/1")).status, 404);
}

// With max_waiting at 2, the third request for an absent segment is told to retry with a 503 and
// does not join the wait.
TEST(PreviewServer, waiting_requests_are_capped) {
  Sandbox box;
  auto server = start(media_segments(4, 4), box.path() / "segments", {.max_waiting = 2});
  std::vector<std::future<Reply>> asks;
  for (int i = 1; i <= 3; ++i) {
    // `i` is captured by value because the loop changes it while the tasks run. The references to
    // server and box hold because the futures are used up within this test.
    asks.push_back(std::async(std::launch::async, [&, i] {
      return preview_test::get(server.port(), at(server, fmt::format("/seg/{}", i)));
    }));
  }
  // Whichever came last is turned away; the other two wait.
  std::optional<std::size_t> refused;
  const auto until = std::chrono::steady_clock::now() + 120s;
  // Which request is refused depends on thread timing, so all three are polled, at most 10 ms each
  // per round. No segment is ready yet, so the one that finishes early is the refusal. The 120
  // seconds only keep a broken server from hanging the test.
  while (!refused && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < asks.size(); ++i) {
      if (asks[i].wait_for(10ms) == std::future_status::ready) refused = i;
    }
  }
  ASSERT_TRUE(refused);
  Reply turned_away = asks[*refused].get();
  EXPECT_EQ(turned_away.status, 503);
  EXPECT_EQ(turned_away.header("retry-after"), "1");
  // All three segments are supplied, the refused one too, so this loop need not know which two are
  // still waiting.
  for (std::uint64_t i = 1; i <= 3; ++i) {
    write_segment(box, i, "s" + std::to_string(i));
    server.state()->mark_ready(i);
  }
  for (std::size_t i = 0; i < asks.size(); ++i) {
    // The refused future was already emptied by get(), and a std::future can give its result only
    // once.
    if (i == *refused) continue;
    Reply reply = asks[i].get();
    EXPECT_EQ(reply.status, 200);
    // asks[0] requested /seg/1, hence the shift by one between position and body.
    EXPECT_EQ(reply.body, "s" + std::to_string(i + 1));
  }
}

// Each request being answered holds a slot; a request that begins while
// every slot is taken waits for one instead of being turned away.
TEST(PreviewServer, a_request_beyond_the_slots_waits_for_one) {
  Sandbox box;
  auto server = start(media_segments(3, 4), box.path() / "segments", {.max_connections = 2});
  // Sent in this order, the two segment requests are older than the third
  // and take the slots first.
  std::vector<std::unique_ptr<preview_test::KeepAliveConnection>> connections;
  // send only writes the request and does not wait for the answer, so one thread can have all
  // three under way on separate connections.
  for (const std::string path : {"/seg/1", "/seg/2", "/progress"}) {
    connections.push_back(std::make_unique<preview_test::KeepAliveConnection>(server.port()));
    ASSERT_TRUE(connections.back()->send(request_text(server, "GET", at(server, path))));
  }
  // Status 0 here means that no answer came within 300 ms. /progress never waits for a segment, so
  // the missing slot is the only thing holding it back. The connection stays usable and its answer
  // is read further down.
  EXPECT_EQ(connections[2]->next(300ms).status, 0) << "answered without a slot";
  for (std::uint64_t i = 1; i <= 2; ++i) {
    write_segment(box, i, "s" + std::to_string(i));
    server.state()->mark_ready(i);
  }
  EXPECT_EQ(connections[0]->next(20s).body, "s1");
  EXPECT_EQ(connections[1]->next(20s).body, "s2");
  EXPECT_EQ(connections[2]->next(20s).status, 200) << "a freed slot serves the waiting request";
}

// Connections that send nothing hold no slot: however many there are, a
// real request is answered.
TEST(PreviewServer, silent_connections_do_not_lock_out_a_request) {
  Sandbox box;
  // The defaults are kept in a variable so that the loop below exceeds the very limit this server
  // runs with, whatever its value.
  const PreviewOptions options;
  auto server = start(media_segments(2, 4), box.path() / "segments", options);
  // The vector keeps every connection open until the test ends; closing them early would leave
  // nothing to compete with the request.
  std::vector<std::unique_ptr<preview_test::KeepAliveConnection>> silent;
  for (std::size_t i = 0; i < options.max_connections + 8; ++i) {
    silent.push_back(std::make_unique<preview_test::KeepAliveConnection>(server.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/progress")).status, 200);
}

// A request that has begun but does not finish gives its slot up at the
// request deadline, so the next request gets it.
TEST(PreviewServer, an_unfinished_request_gives_its_slot_up_by_the_request_deadline) {
  Sandbox box;
  auto server = start(media_segments(2, 4), box.path() / "segments", {.max_connections = 2, .request_read = 300ms});
  std::vector<std::unique_ptr<preview_test::KeepAliveConnection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<preview_test::KeepAliveConnection>(server.port()));
    // The text ends after the Host line, without the blank line that closes the head. The request
    // has begun and takes a slot but can never be complete, and two of these occupy both slots.
    ASSERT_TRUE(stalled.back()->send("GET /progress HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  // Succeeds only once a stalled request has been dropped, which the 300 ms deadline brings about.
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/progress")).status, 200);
  for (auto& connection : stalled) EXPECT_TRUE(connection->closed_within(20s));
}

// Silent connections are bounded too: past the cap the oldest of them is
// closed, so they cannot use up the process's descriptors.
TEST(PreviewServer, past_the_idle_cap_the_oldest_silent_connection_is_closed) {
  Sandbox box;
  auto server = start(media_segments(2, 4), box.path() / "segments", {.max_idle_connections = 4});
  std::vector<std::unique_ptr<preview_test::KeepAliveConnection>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<preview_test::KeepAliveConnection>(server.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/progress")).status, 200);
  // Eight silent connections against a cap of four mean that at least the first four, indices 0 to
  // 3, have to go. The younger ones are not checked.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(silent[static_cast<std::size_t>(i)]->closed_within(20s)) << i;
}

TEST(PreviewServer, dropping_the_handle_stops_it_and_frees_the_port) {
  Sandbox box;
  // A grace no test run waits out: stopping must not need it.
  auto server = std::make_optional(start(media_segments(3, 4), box.path() / "segments", {.stop_grace = 1h}));
  // The port is copied because the handle is gone by the time the last checks need it.
  const std::uint16_t port = server->port();
  ASSERT_TRUE(port_accepts(port));
  // The target is built in the capture, on this thread and before the task starts. The task must
  // not touch `server`, which is reset while its request is still waiting.
  auto waiting =
      std::async(std::launch::async, [&, target = at(*server, "/seg/2")] { return preview_test::get(port, target); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  // An idle keep-alive connection does not hold the shutdown up either.
  boost::asio::io_context io;
  // The connect is synchronous, so the io_context never has to run. The socket stays open and
  // silent across the reset.
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});

  const auto before = std::chrono::steady_clock::now();
  // Destroying the handle stops the server and returns only when that is done. The 30 minute bound
  // below is loose on purpose: it is passed only if the one-hour grace was waited out.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30min) << "stopping waited for the grace period";
  // The pending request still gets a proper 404 and not a cut connection, so stopping releases the
  // waiters first.
  EXPECT_EQ(waiting.get().status, 404);
  EXPECT_FALSE(port_accepts(port));
}

// Once finalized, the playlist depends on the segment directory still existing, since a merge
// removes the segments it points to. Before finalize a missing directory does not matter: the huge
// durations test below gets its playlist without ever creating one.
TEST(PreviewServer, finished_download_without_its_segments_serves_no_playlist) {
  Sandbox box;
  const fs::path segments = box.path() / "segments";
  // The directory has to exist for the first request to get its 200, because the server is already
  // finalized by then.
  fs::create_directories(segments);
  auto server = start(media_segments(2, 4), segments);
  server.finalize();
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/playlist.m3u8")).status, 200);
  fs::remove_all(segments);
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/playlist.m3u8")).status, 404);
}

TEST(PreviewServer, start_refuses_an_empty_playlist) {
  Sandbox box;
  // Calls the server's own start, because the helper above would turn the error into an exception.
  auto started = HlsPreviewServer::start({}, box.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "preview server: no segments provided");
}

TEST(PreviewState, ready_media_prefix_counts_the_contiguous_media_segments_from_zero) {
  struct Case {
    std::vector<PreviewSegment> segments;
    std::vector<std::uint64_t> ready;
    std::uint64_t expected;
  };
  const auto plain = media_segments(6, 4);
  const std::vector<PreviewSegment> with_init = {
      {0, 0, true}, {1, 4, false}, {2, 4, false}, {3, 4, false}, {4, 4, false}};
  const std::vector<PreviewSegment> gapped = {{0, 4, false}, {1, 4, false, true}, {2, 4, false}, {3, 4, false}};
  // The count stops at the first media segment that is not ready: with {0, 1, 3, 4, 5} it ends
  // before 2 and gives 2. An init section must be ready but is not counted, so {0, 1, 2} gives 2
  // with it, and without index 0 the result is 0. In `gapped`, index 1 is skipped, so {0, 2, 3}
  // gives 3.
  const std::vector<Case> cases = {
      {plain, {}, 0},
      {plain, {0, 1, 2}, 3},
      {plain, {1, 2, 3, 4}, 0},  // segment 0 missing
      {plain, {0, 1, 3, 4, 5}, 2},
      {with_init, {0, 1, 2}, 2},
      {with_init, {0, 1, 2, 3}, 3},
      {with_init, {1, 2, 3, 4}, 0},
      {gapped, {0, 2, 3}, 3},  // the gap neither ends the run nor counts
      {gapped, {0}, 1},
      {gapped, {2, 3}, 0},
  };
  for (const auto& c : cases) {
    // No server is involved, and the directory need not exist because the prefix is worked out
    // from the ready marks alone.
    PreviewState state(c.segments, "/nowhere");
    for (auto i : c.ready) state.mark_ready(i);
    EXPECT_EQ(state.ready_media_prefix(), c.expected) << ::testing::PrintToString(c.ready);
  }
  EXPECT_EQ(PreviewState(with_init, "/nowhere").init_index(), 0u);
  EXPECT_EQ(PreviewState(plain, "/nowhere").init_index(), std::nullopt);
}

}  // namespace

// Every answer, errors included, has its length: a player that keeps its
// connection open gets the next answer on it at once. An index past the
// playlist's end is a 404 without the segment wait.
TEST(PreviewServerHardening, every_answer_on_a_kept_connection_has_its_length) {
  Sandbox box;
  auto server = start(media_segments(3, 4), box.path() / "segments", {.segment_wait = std::chrono::minutes(10)});
  write_segment(box, 0, "zero");
  server.state()->mark_ready(0);
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    int status;
  };
  // Order matters, as all cases share one connection: an answer without a length would leave the
  // client unable to tell where the next begins. Three segments make index 3 the first past the
  // end. 18446744073709551615 still fits 64 bits, so it parses and is a 404, not a 400. A HEAD
  // answer announces a length that no bytes follow, so the client is told when to expect that.
  const std::vector<Case> cases = {
      {"no token", "GET", "/playlist.m3u8", 403},
      {"wrong token", "GET", "/progress?token=nope", 403},
      {"unknown path", "GET", at(server, "/elsewhere"), 404},
      {"other method", "POST", at(server, "/playlist.m3u8"), 405},
      {"index past the end", "GET", at(server, "/seg/3"), 404},
      {"index far past the end", "GET", at(server, "/seg/18446744073709551615"), 404},
      {"bad index", "GET", at(server, "/seg/x"), 400},
      {"head of a segment", "HEAD", at(server, "/seg/0"), 200},
      {"segment", "GET", at(server, "/seg/0"), 200},
  };
  preview_test::KeepAliveConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(connection.send(request_text(server, c.method, c.target)));
    // Far below the segment wait and the 60 s idle limit.
    const auto answer = connection.next(10s, c.method == "HEAD");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.headers.count("content-length"));
  }
}

TEST(PreviewServerHardening, a_request_that_stops_half_way_loses_its_connection) {
  Sandbox box;
  auto server = start(media_segments(2, 4), box.path() / "segments", {.request_read = 300ms});
  struct Case {
    const char* what;
    std::string sent;
  };
  // Each request stops at a different stage: after the request line, before the blank line, and
  // inside the body, where 3 of 100 announced bytes arrive. The 300 ms deadline therefore has to
  // cover reading the body as well as the head.
  const std::vector<Case> cases = {
      {"request line only", fmt::format("GET {} HTTP/1.1\r\n", at(server, "/progress"))},
      {"headers without their end",
       fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: 1\r\n", at(server, "/progress"), server.port())},
      {"body shorter than announced",
       fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\nabc", at(server, "/progress"),
                   server.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    preview_test::KeepAliveConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.sent));
    EXPECT_TRUE(connection.closed_within(20s)) << "held open although the request never finished";
    EXPECT_EQ(connection.unread(), "") << "nothing is answered to half a request";
  }
  // The abandoned requests must leave the server able to answer a complete one.
  EXPECT_EQ(preview_test::get(server.port(), at(server, "/progress")).status, 200);
}

TEST(PreviewServerHardening, headers_over_the_limit_get_431_and_a_close) {
  Sandbox box;
  auto server = start(media_segments(2, 4), box.path() / "segments");
  preview_test::KeepAliveConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  // The request is valid apart from its size: one header value of 20480 bytes, with the right
  // token and host, so that only the size can cause the refusal.
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Big: {}\r\n\r\n",
                                          at(server, "/progress"), server.port(), std::string(20 * 1024, 'a'));
  connection.send(request);  // the server may stop reading part-way
  const auto answer = connection.next(10s);
  EXPECT_EQ(answer.status, 431);
  // The rest of the request may be unread, so the start of a next one could not be found on this
  // connection. The answer has to announce the close, and the close has to follow.
  EXPECT_EQ(answer.headers.count("connection") ? answer.headers.at("connection") : "", "close");
  EXPECT_TRUE(connection.closed_within(10s));
}

// The limit is on the whole head: a request line and header fields that
// are each under it but together over it get 431 as well.
TEST(PreviewServerHardening, the_header_limit_counts_the_request_line_too) {
  Sandbox box;
  auto server = start(media_segments(2, 4), box.path() / "segments");
  struct Case {
    const char* what;
    std::size_t line_pad;
    std::size_t field_pad;
    int status;
  };
  // The middle case adds up to 20 KiB and would pass if line and fields were measured separately
  // at 10 KiB each. The small case shows that the extra `pad` parameter does not by itself disturb
  // the token check.
  const std::vector<Case> cases = {
      {"both small", 100, 100, 200},
      {"line and fields each under the limit, together over it", 10 * 1024, 10 * 1024, 431},
      {"a long line alone", 17 * 1024, 0, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    preview_test::KeepAliveConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    // The result of send is ignored because the server may answer and close before it has read
    // everything.
    connection.send(fmt::format("GET {}&pad={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: {}\r\n\r\n",
                                at(server, "/progress"), std::string(c.line_pad, 'a'), server.port(),
                                std::string(c.field_pad, 'b')));
    EXPECT_EQ(connection.next(10s).status, c.status);
  }
}

// Out of file descriptors, the accept thread rests between tries and logs
// the error at most once a second; it serves again once descriptors free.
TEST(PreviewServerHardening, running_out_of_descriptors_neither_spins_nor_floods_the_log) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so the used-up descriptors do not affect the other tests.
  // It passes if the child exits with 0 and its error output contains "served=1". The probing
  // request has no token, so the 403 is the sign that the server is answering again.
  EXPECT_EXIT(
      {
        Sandbox box;
        auto server = start(media_segments(2, 4), box.path() / "segments");
        mivo_test::exhaust_descriptors_and_report(
            server.port(), box.path(), "[preview] accept error: ",
            fmt::format("GET /progress HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server.port()),
            "HTTP/1.1 403 Forbidden");
      },
      testing::ExitedWithCode(0), "served=1");
}

TEST(PreviewServerHardening, huge_durations_still_give_a_playlist_and_json) {
  Sandbox box;
  // Adding 4 to 2e300 changes nothing in a double, so the total checked below is exactly the two
  // huge segments.
  auto server = start({{0, 1e300, false}, {1, 1e300, false}, {2, 4, false}}, box.path() / "segments");
  server.state()->mark_ready(0);
  Reply playlist = preview_test::get(server.port(), at(server, "/playlist.m3u8"));
  ASSERT_EQ(playlist.status, 200);
  // The target duration is an integer, so 1e300 is capped, here at 2 to the power 53, up to which
  // a double holds every whole number exactly.
  EXPECT_NE(playlist.body.find("#EXT-X-TARGETDURATION:9007199254740992\n"), std::string::npos) << playlist.body;
  Reply progress = preview_test::get(server.port(), at(server, "/progress"));
  ASSERT_EQ(progress.status, 200);
  // With exceptions switched off, invalid JSON gives a discarded value, so the assertion below can
  // print the body. Infinity or NaN in the text would fail here, as JSON has no such numbers.
  const auto json = nlohmann::json::parse(progress.body, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << progress.body;
  EXPECT_DOUBLE_EQ(json["max_ready_seconds"].get<double>(), 1e300);
  EXPECT_DOUBLE_EQ(json["total_seconds"].get<double>(), 2e300);
}
