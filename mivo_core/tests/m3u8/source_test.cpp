// Where a download's playlist comes from: fetches against a local server,
// the extension payload, the playlist cache and the resume decision.
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "mivo/base64.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/m3u8_source.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using mivo_test::HttpReply;
using mivo_test::HttpServer;

// Checks how a playlist is obtained, decoded, cached and refreshed, using real HTTP requests to an
// in-process server and real files in a sandbox folder. Typically a test registers canned replies
// by path, builds a source with source_for, calls one entry point, then compares the result, the
// server's request log and the files left on disk. A reply has to be registered before the call
// that asks for it, and registering a path again replaces its answer. The cache tests share one
// folder and one server between the rounds of a loop, so those loops wipe the work folder at the
// start of a round.
const std::string kMedia = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ns0.ts\n#EXTINF:4,\ns1.ts\n#EXT-X-ENDLIST\n";

// Only status and text are set here; a test that needs headers, a delay or a stall sets them on
// the returned reply before registering it.
HttpReply body(std::string text, int status = 200) {
  HttpReply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

// The credential scope comes from the same URL that is fetched, so captured headers belong to that
// origin. Each call makes its own cancel flag, so raising it stops one source and leaves the
// others alone. A payload of nullopt means none was supplied, while a blank string is passed on as
// it is.
PlaylistSource source_for(const std::string& url, std::optional<std::string> payload = std::nullopt,
                          const HeaderList& headers = {}) {
  return PlaylistSource{url, HeaderMap::from_list(headers), CredentialScope::for_url(url), std::move(payload),
                        std::make_shared<std::atomic<bool>>(false)};
}

std::string zlib(std::string_view text) {
  // compress reads size as the room available and writes back the length it used. compressBound
  // gives the worst case, so the output fits, and the resize below cuts off the unused zero bytes
  // that would otherwise be encoded as part of the payload.
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  out.resize(size);
  return out;
}

TEST(M3u8Source, fetch_errors_name_the_url_without_its_query) {
  HttpServer server;
  // The route has no query although the request carries one: the server matches on the path alone.
  // The token therefore reaches the request, and the error text has to leave it out by itself.
  server.on("/gone.m3u8", body("no", 403));
  HttpClient client;
  auto refused = fetch_text(client, server.url("/gone.m3u8?token=secret"), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "fetch " + server.url("/gone.m3u8") + " returned 403 Forbidden");
  EXPECT_EQ(refused.error().kind, mivo::FailureKind::HttpStatus);
  EXPECT_EQ(refused.error().http_status, 403);
  // 599 has no standard reason phrase, so the message must fall back to a placeholder instead of
  // ending after the number.
  server.on("/odd.m3u8", body("", 599));
  auto odd = fetch_text(client, server.url("/odd.m3u8"), {}, {});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "fetch " + server.url("/odd.m3u8") + " returned 599 <unknown status code>");

  // The inner block ends the server's life and keeps its URL, which gives an address where nothing
  // listens any more. The connection is then refused at once, with no waiting for a time-out.
  std::string closed_url;
  {
    HttpServer closed;
    closed_url = closed.url("/x.m3u8?token=secret");
  }
  auto unreachable = fetch_text(client, closed_url, {}, {});
  ASSERT_FALSE(unreachable);
  // Only the start of the message is compared, because what follows the colon depends on the
  // platform's own connection error. The search for the token below covers that tail as well.
  EXPECT_EQ(unreachable.error().text.rfind("fetch " + closed_url.substr(0, closed_url.find('?')) + ": ", 0), 0u)
      << unreachable.error();
  EXPECT_EQ(unreachable.error().text.find("secret"), std::string::npos);
  EXPECT_EQ(unreachable.error().kind, mivo::FailureKind::CannotConnect) << unreachable.error();
}

TEST(M3u8Source, decodes_every_payload_form) {
  const std::string playlist = "#EXTM3U\n#EXTINF:4,\ns.ts";  // a plain payload is trimmed
  // In a raw string the \n stays as two characters, which the JSON parser turns into a line break.
  // Of the three keys only the first is usable: the second is not base64 and the third is a
  // number. Bad keys are dropped one by one and do not fail the payload, so the loop expects
  // exactly one key, the bytes 0 to 3.
  const std::string json =
      R"({"playlist":"#EXTM3U\n#EXTINF:4,\ns.ts","keys":{"https://k/1":"AAECAw==","https://k/bad":"***","https://k/num":5}})";
  // The forms cross two contents, bare playlist text and JSON with keys, with three wrappings:
  // none, base64, and zlib inside base64. The second form also has spaces and a line break around
  // the base64, which must be ignored.
  struct Case {
    std::string payload;
    bool with_keys;
  } forms[] = {
      {playlist, false},
      {"  " + mivo::base64_encode(playlist) + "\n", false},
      {mivo::base64_encode(zlib(playlist)), false},
      {json, true},
      {mivo::base64_encode(json), true},
      {mivo::base64_encode(zlib(json)), true},
  };
  for (const auto& form : forms) {
    auto decoded = decode_payload(form.payload);
    ASSERT_TRUE(decoded) << form.payload;
    EXPECT_EQ(decoded->playlist, playlist);
    if (form.with_keys) {
      ASSERT_EQ(decoded->keys.size(), 1u) << form.payload;
      EXPECT_EQ(decoded->keys.at("https://k/1"), (Bytes{0, 1, 2, 3}));
    } else {
      EXPECT_TRUE(decoded->keys.empty());
    }
  }
  // Unwrapping is not enough: what comes out must be a playlist. The JSON entry parses well but
  // its playlist is the word hello, so it is refused just like blank input.
  for (const char* junk : {"", "   \n", "not a playlist", "aGVsbG8=", R"({"playlist":"hello"})", "/w=="}) {
    EXPECT_FALSE(decode_payload(junk)) << junk;
  }
}

// One server answer and whether the payload should replace it; the flag selects which segment name
// the test expects.
struct PayloadCase {
  const char* name;
  HttpReply server_answer;
  bool uses_payload;
};

// A 200 status does not make an answer usable: the HTML page falls back to the payload just as the
// 403 does. When the server does send a playlist, it wins over the payload.
TEST(M3u8Source, payload_stands_in_when_the_direct_fetch_gives_no_playlist) {
  const std::string payload_text = "#EXTM3U\n#EXTINF:3,\nfrom-payload.ts\n";
  PayloadCase cases[] = {
      {"forbidden", body("denied", 403), true},
      {"html page", body("<html>login</html>"), true},
      {"playlist", body("#EXTM3U\n#EXTINF:5,\nfrom-server.ts\n"), false},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.on("/v.m3u8", c.server_answer);
    HttpClient client;
    auto playlist = fetch_and_parse(client, source_for(server.url("/v.m3u8"), payload_text));
    ASSERT_TRUE(playlist) << c.name << ": " << playlist.error();
    ASSERT_EQ(playlist->segments.size(), 1u) << c.name;
    // The payload's segment has a relative name and still resolves against the source URL, because
    // the payload text carries no address of its own.
    EXPECT_EQ(playlist->segments[0].url, server.url(c.uses_payload ? "/from-payload.ts" : "/from-server.ts")) << c.name;
    // One request in every case: a 403 is not tried again, unlike the 503 in a later test, and
    // falling back to the payload costs no further fetch.
    EXPECT_EQ(server.count("/v.m3u8"), 1u) << c.name;
  }
}

TEST(M3u8Source, a_slow_playlist_loses_the_race_to_the_payload_but_a_blank_payload_waits_for_it) {
  HttpServer server;
  HttpReply slow = body("#EXTM3U\n#EXTINF:5,\nfrom-server.ts\n");
  slow.delay = std::chrono::milliseconds(1000);  // never sooner: the race limit below always ends first
  server.on("/slow.m3u8", slow);
  struct Case {
    const char* name;
    std::string payload;
    const char* segment;
    bool race_lost;
  } cases[] = {
      {"payload", "#EXTM3U\n#EXTINF:3,\nfrom-payload.ts\n", "/from-payload.ts", true},
      {"blank payload", " \n\t", "/from-server.ts", false},
  };
  for (const auto& c : cases) {
    // The query carries a token so that the captured log can be searched for it after the race.
    PlaylistSource source = source_for(server.url("/slow.m3u8?sig=secret"), c.payload);
    // With a usable payload the fetch gets 150 ms against a reply delayed by 1000 ms, so the
    // payload wins. A blank payload leaves nothing to fall back to, so the same limit does not
    // apply and the full second is waited out.
    source.payload_race_timeout = std::chrono::milliseconds(150);
    HttpClient client;
    // Capture has to end before the first ASSERT, which would return from the test with stderr
    // still redirected. A second capture cannot start while one is active, so the next round
    // depends on this too.
    testing::internal::CaptureStderr();
    auto playlist = fetch_and_parse(client, source);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(playlist) << c.name << ": " << playlist.error();
    ASSERT_EQ(playlist->segments.size(), 1u) << c.name;
    EXPECT_EQ(playlist->segments[0].url, server.url(c.segment)) << c.name;
    EXPECT_EQ(log.find("[m3u8] URL fetch timed out (12s), using extension payload\n") != std::string::npos, c.race_lost)
        << c.name << ": " << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << c.name << ": " << log;
  }
}

TEST(M3u8Source, payload_keys_serve_the_fetched_playlist_but_not_a_variant) {
  HttpServer server;
  // Payload keys are looked up by the key's absolute URL, so the same string goes into the
  // playlist and into the payload's key map.
  const std::string key_url = server.url("/key.bin");
  const std::string keyed = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + key_url + "\"\n#EXTINF:4,\ns.ts\n";
  server.on("/media.m3u8", body(keyed));
  server.on("/master.m3u8", body("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmedia.m3u8\n"));
  // The server's key is all n and the payload's is all p, so the key bytes in the result show
  // which source was used.
  server.on("/key.bin", body(std::string(16, 'n')));
  const std::string payload = R"({"playlist":"#EXTM3U\n#EXTINF:1,\nx.ts\n","keys":{")" + key_url + R"(":")" +
                              mivo::base64_encode(std::string(16, 'p')) + R"("}})";
  HttpClient client;

  // The server's playlist is used, not the payload's x.ts, yet the key still comes from the
  // payload and is never requested.
  auto direct = fetch_and_parse(client, source_for(server.url("/media.m3u8"), payload));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->segments[0].encryption->key, Bytes(16, 'p'));
  EXPECT_EQ(server.count("/key.bin"), 0u);

  // Here the fetched document is a master, and the media playlist it leads to names the same key
  // URL. The payload's keys no longer apply after that step, so this key is fetched from the
  // server, once.
  auto via_master = fetch_and_parse(client, source_for(server.url("/master.m3u8"), payload));
  ASSERT_TRUE(via_master) << via_master.error();
  EXPECT_EQ(via_master->base_url, server.url("/media.m3u8"));
  EXPECT_EQ(via_master->segments[0].encryption->key, Bytes(16, 'n'));
  EXPECT_EQ(server.count("/key.bin"), 1u);
}

// One 503 (or 429, or a reset) on the playlist or the key is a moment's
// trouble, not the end of the download.
TEST(M3u8Source, a_busy_playlist_variant_or_key_is_asked_again) {
  HttpServer server;
  HttpReply busy = body("", 503);
  // Zero seconds lets the repeated requests go out without a pause, which keeps the test fast.
  busy.headers = {{"Retry-After", "0"}};
  const std::string keyed = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n#EXTINF:4,\ns.ts\n";
  // in_turn hands out one reply per request, in order. The expected counts follow from that: one
  // busy answer plus a good one makes 2 for the master, two busy plus one makes 3 for the variant,
  // and one plus one makes 2 for the key.
  server.on("/master.m3u8", mivo_test::in_turn({busy, body("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmedia.m3u8\n")}));
  server.on("/media.m3u8", mivo_test::in_turn({busy, busy, body(keyed)}));
  server.on("/key.bin", mivo_test::in_turn({busy, body(std::string(16, 'k'))}));
  HttpClient client;
  auto media = fetch_and_parse(client, source_for(server.url("/master.m3u8")));
  ASSERT_TRUE(media) << media.error();
  ASSERT_TRUE(media->segments.at(0).encryption);
  EXPECT_EQ(media->segments[0].encryption->key, Bytes(16, 'k'));
  EXPECT_EQ(server.count("/master.m3u8"), 2u);
  EXPECT_EQ(server.count("/media.m3u8"), 3u);
  EXPECT_EQ(server.count("/key.bin"), 2u);
}

// Covers answers that arrive without trouble but hold nothing to download. No payload is given, so
// the parser's own error reaches the caller.
TEST(M3u8Source, playlists_that_cannot_be_downloaded_fail_clearly) {
  HttpServer server;
  server.on("/empty.m3u8", body("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n"));
  // An init section alone is not media: it does not count as a segment.
  server.on("/init-only.m3u8", body("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXT-X-ENDLIST\n"));
  // The line that should name the variant is blank, so the tag yields no variant at all.
  server.on("/no-variants.m3u8", body("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n\n"));
  // The variant is itself a master playlist. Only one level is followed, so the error is about
  // nesting, not about the inner playlist's lack of variants.
  server.on("/nested.m3u8", body("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nno-variants.m3u8\n"));
  server.on("/html", body("<html></html>"));
  // The single listed segment is marked as a gap and left out, which makes the playlist count as
  // empty although it has an EXTINF entry.
  server.on("/gaps-only.m3u8",
            body("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-GAP\n#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n"));
  using mivo::FailureKind;
  struct Case {
    const char* path;
    const char* error;
    FailureKind kind;
  } cases[] = {
      {"/empty.m3u8", "playlist has no segments", FailureKind::NotAVideo},
      {"/init-only.m3u8", "playlist has no segments", FailureKind::NotAVideo},
      {"/gaps-only.m3u8", "playlist has no segments", FailureKind::NotAVideo},
      {"/no-variants.m3u8", "master playlist has no variants", FailureKind::NotAVideo},
      {"/nested.m3u8", "nested master playlist not supported", FailureKind::Other},
      {"/html", "not a valid M3U8 file", FailureKind::BadAnswer},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto result = fetch_and_parse(client, source_for(server.url(c.path)));
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().text, c.error) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path;
  }
}

TEST(M3u8Source, credentials_reach_only_the_origin_they_were_captured_for) {
  HttpServer origin;
  // A second loopback address gives a different host, and so a different origin, without any name
  // lookup.
  HttpServer other("127.0.0.2");
  // The requests cross origins at each step: master on origin, media on other, key URL back on
  // origin, then a redirect to other. The scope must be checked for each request and again for
  // each redirect hop.
  origin.on("/master.m3u8", body("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + other.url("/media.m3u8") + "\n"));
  other.on("/media.m3u8",
           body("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + origin.url("/redirect-key") + "\"\n#EXTINF:4,\ns.ts\n"));
  HttpReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", other.url("/key.bin")}};
  origin.on("/redirect-key", redirect);
  other.on("/key.bin", body(std::string(16, 'k')));
  const HeaderList captured = {{"Cookie", "session=1"},
                               {"Authorization", "Bearer t"},
                               {"Proxy-Authorization", "Basic p"},
                               {"Referer", "https://page.example/"}};
  HttpClient client;
  auto playlist = fetch_and_parse(client, source_for(origin.url("/master.m3u8"), std::nullopt, captured));
  ASSERT_TRUE(playlist) << playlist.error();

  // Lists which of the four captured headers arrived, in the order Cookie, Authorization,
  // Proxy-Authorization, Referer, to match the two expected vectors below.
  auto sent = [](const mivo_test::HttpRequest& r) {
    return std::vector<bool>{r.header("Cookie").has_value(), r.header("Authorization").has_value(),
                             r.header("Proxy-Authorization").has_value(), r.header("Referer").has_value()};
  };
  const std::vector<bool> all = {true, true, true, true};
  const std::vector<bool> referer_only = {false, false, false, true};
  ASSERT_EQ(origin.count("/master.m3u8"), 1u);
  EXPECT_EQ(sent(origin.requests("/master.m3u8")[0]), all);
  // Credentials return when the chain comes back to their origin: having visited another host in
  // between does not drop them for good.
  EXPECT_EQ(sent(origin.requests("/redirect-key")[0]), all);
  EXPECT_EQ(sent(other.requests("/media.m3u8")[0]), referer_only);
  // The redirect started on a request that carried credentials, so they have to be removed for
  // this hop. Referer is not a credential here and travels everywhere.
  EXPECT_EQ(sent(other.requests("/key.bin")[0]), referer_only);
}

// The time the user's speed limit holds a body is the limit's, not the
// server's: a request it stretches past the time-out still arrives whole,
// while a server that stalls under the limit still times out.
TEST(M3u8Source, time_held_by_the_speed_limit_does_not_count_against_the_time_out) {
  HttpServer server;
  const std::string big(5'000'000, 'x');
  server.on("/big.ts", body(big));
  HttpReply stalled;
  stalled.body = big;  // announced, never sent
  stalled.stall = true;
  server.on("/stalled.ts", stalled);
  // The limiter is shared by the whole process. A destructor resets it even when an ASSERT returns
  // early; otherwise the tests that run later would be slowed down too.
  struct NoLimitAfterwards {
    ~NoLimitAfterwards() { mivo::update_global_limiter_static(nullptr); }
  } no_limit_afterwards;
  // At 1,000,000 bytes a second the 5,000,000 byte body has about 4 seconds left after the full
  // bucket is spent, against a time-out of 1 second. The check below asks for 4.0 / 1.3, about 3.1
  // seconds, which still lies well beyond the time-out.
  mivo::update_global_limiter_static(mivo::make_rate_limiter(1'000'000));
  HttpClient client;
  HttpOptions options;
  options.timeout = std::chrono::milliseconds(1000);

  const auto start = std::chrono::steady_clock::now();
  auto answer = client.get(server.url("/big.ts"), {}, CredentialScope::none(), options);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body.size(), big.size());
  // One second's worth from the full bucket, the rest at no more than the
  // limit: longer than the time-out.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0 / 1.3);

  // No body bytes arrive, so the limiter holds nothing and the wait counts fully against the
  // server.
  auto stalled_answer = client.get(server.url("/stalled.ts"), {}, CredentialScope::none(), options);
  ASSERT_FALSE(stalled_answer);
  EXPECT_EQ(stalled_answer.error().message, kTimedOut);
}

TEST(M3u8Source, header_map_drops_pseudo_colons_invalid_pairs_and_keeps_the_last_value) {
  // Traced: the leading colon goes from :authority, the name with a space and the value with a
  // control character are dropped whole, and the tab is kept. Names are lowered, so both Referer
  // entries share one key and second wins. In a\x01z the z also ends the hex escape, where a
  // letter from a to f would have been read into it.
  HeaderMap map = HeaderMap::from_list({{":authority", "a.example"},
                                        {"X-Bad Name", "v"},
                                        {"X-Ctl", "a\x01z"},
                                        {"X-Tab", "a\tb"},
                                        {"Referer", "first"},
                                        {"referer", "second"}});
  EXPECT_EQ(map.entries(), (HeaderList{{"authority", "a.example"}, {"x-tab", "a\tb"}, {"referer", "second"}}));
}

// Bodies a playlist can make any size are read only up to a limit: a key,
// a playlist, and a payload that inflates far beyond what it weighs.
TEST(M3u8Source, keys_playlists_and_payloads_have_a_size_limit) {
  HttpServer server;
  server.on("/big.key", body(std::string(kMaxKeyBytes + 1, 'k')));
  server.on("/ok.key", body(std::string(16, 'k')));
  // The header line is 8 bytes, so this body passes the limit by exactly that much.
  server.on("/huge.m3u8", body("#EXTM3U\n" + std::string(kMaxPlaylistBytes, '#')));
  // The template is a run-time string, which fmt accepts only through fmt::runtime; the braces
  // take the key's name.
  const std::string media = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"{}\"\n#EXTINF:4,\ns.ts\n";
  server.on("/v.m3u8", body(fmt::format(fmt::runtime(media), "big.key")));
  server.on("/ok.m3u8", body(fmt::format(fmt::runtime(media), "ok.key")));

  HttpClient client;
  auto keyed = fetch_and_parse(client, source_for(server.url("/v.m3u8")));
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().text, "failed to fetch encryption key from " + server.url("/big.key"));
  EXPECT_EQ(keyed.error().kind, mivo::FailureKind::TooLarge) << "the text names the key, the kind says why";
  auto fine = fetch_and_parse(client, source_for(server.url("/ok.m3u8")));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->segments.at(0).encryption->key, Bytes(16, 'k'));

  auto huge = fetch_and_parse(client, source_for(server.url("/huge.m3u8")));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text.find(fmt::format("the server sent more than {} bytes", kMaxPlaylistBytes)),
            std::string::npos)
      << huge.error();
  EXPECT_TRUE(huge.error().is(mivo::FailureKind::TooLarge)) << huge.error();

  // Twice the limit of playlist text in a payload of a few kilobytes.
  std::string bomb = "#EXTM3U\n#EXT-X-VERSION:3\n";
  // The padding is one long comment line, still valid playlist text, and a repeated character
  // compresses to almost nothing.
  bomb.resize(2 * kMaxPlaylistBytes, '#');
  const std::string payload = mivo::base64_encode(zlib(bomb));
  // Makes sure the payload itself is small, so the refusal below can only come from its inflated
  // size.
  ASSERT_LT(payload.size(), 100u * 1024);
  EXPECT_FALSE(decode_payload(payload));
  // Shrinking keeps the header lines at the front. The text has no segments and still decodes, so
  // decoding checks the form and the size but not whether there is anything to download.
  bomb.resize(kMaxPlaylistBytes / 2);
  EXPECT_TRUE(decode_payload(mivo::base64_encode(zlib(bomb)))) << "a large playlist within the limit still decodes";
}

// Gives each test its own sandbox and server. The folder name clip.mp4.mvd is written out in
// work() and again in the paths passed to box.write, and must match the title clip given to
// stale_cached_playlist, so a change has to reach all of them.
class PlaylistCacheTest : public ::testing::Test {
 protected:
  fs::path work() const { return box.path() / "clip.mp4.mvd"; }
  fs::path segments() const { return work() / "segments"; }
  // Creates finished segments under their six-digit names, so index 1 becomes 000001.ts. The tests
  // look at whether the files exist, not at their content.
  void put_segments(int n) {
    for (int i = 0; i < n; ++i) box.write(fmt::format("clip.mp4.mvd/segments/{:06}.ts", i), "data");
  }
  // Builds a playlist as if it had been fetched from /v.m3u8. The token changes only the query of
  // the segment URLs, so two calls with equal n describe the same stream with different tokens.
  // source_url has to equal the URL asked for later, or the cache is taken for another stream's.
  MediaPlaylist playlist(int n, const std::string& token = "a") {
    MediaPlaylist p;
    p.base_url = server.url("/v.m3u8");
    for (int i = 0; i < n; ++i) {
      Segment s;
      s.index = static_cast<std::uint64_t>(i);
      s.url = server.url(fmt::format("/s{}.ts?t={}", i, token));
      s.duration = 4;
      s.sequence = s.index;
      p.segments.push_back(s);
    }
    p.total_duration = 4.0 * n;
    p.source_url = server.url("/v.m3u8");
    return p;
  }
  mivo::Result<MediaPlaylist> obtain(const std::string& path = "/v.m3u8") {
    HttpClient client;
    return obtain_playlist(client, source_for(server.url(path)), work());
  }

  mivo_test::Sandbox box;
  HttpServer server;
};

TEST_F(PlaylistCacheTest, a_readable_cache_resumes_without_any_request) {
  fs::create_directories(work());
  // No route is registered in this test, so the playlist can come only from the cache. Comparing
  // the whole object also proves that saving and loading lose nothing.
  ASSERT_TRUE(save_cached_playlist(work() / "playlist.json", playlist(3)));
  EXPECT_FALSE(fs::exists(work() / "playlist.json.tmp"));
  put_segments(2);
  auto p = obtain();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, playlist(3));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::exists(segments() / "000001.ts"));
}

TEST_F(PlaylistCacheTest, a_cancel_stops_the_fetch) {
  server.on("/v.m3u8", body(kMedia));
  fs::create_directories(work());
  HttpClient client;
  auto source = source_for(server.url("/v.m3u8"));
  // The route would answer normally, so the flag raised beforehand is the only cause of the
  // failure. No cache may be written, or the next run would resume from a fetch that was
  // cancelled.
  source.cancel->store(true);
  auto cancelled = obtain_playlist(client, source, work());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "cancelled");
  EXPECT_FALSE(fs::exists(work() / "playlist.json"));
}

TEST_F(PlaylistCacheTest, a_corrupt_cache_counts_as_absent) {
  // The JSON breaks off after the first name. Such a file must lead to a fresh fetch, not an
  // error, and reading it back below shows that a good cache has replaced it.
  box.write("clip.mp4.mvd/playlist.json", "{\"base_url\":");
  server.on("/v.m3u8", body(kMedia));
  auto p = obtain();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(server.count("/v.m3u8"), 1u);
  auto cached = load_cached_playlist(work() / "playlist.json");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->segments.size(), 2u);
  EXPECT_EQ(cached->source_url, server.url("/v.m3u8"));
}

TEST_F(PlaylistCacheTest, recaptured_stream_keeps_its_segments_only_when_it_is_the_same_stream) {
  struct Case {
    const char* name;
    int fresh_segments;
    bool kept;
  } cases[] = {{"same stream, fresh tokens", 3, true}, {"one more segment", 4, false}};
  for (const auto& c : cases) {
    fs::remove_all(work());
    fs::create_directories(work());
    ASSERT_TRUE(save_cached_playlist(work() / "playlist.json", playlist(3, "old")));
    put_segments(2);
    // Marking as stale renames the cache and leaves the segments where they are. Their fate is
    // decided later, when the fresh playlist is there to compare: 3 segments against 3 keeps them,
    // 3 against 4 does not.
    stale_cached_playlist(box.path(), "clip");
    EXPECT_FALSE(fs::exists(work() / "playlist.json")) << c.name;
    EXPECT_TRUE(fs::exists(work() / "playlist.stale.json")) << c.name;

    MediaPlaylist fresh = playlist(c.fresh_segments, "new");
    reconcile_stale_playlist(work(), segments(), fresh);
    EXPECT_EQ(fs::exists(segments() / "000001.ts"), c.kept) << c.name;
    // The stale file goes in both outcomes, so an old playlist cannot be compared again on a later
    // run.
    EXPECT_FALSE(fs::exists(work() / "playlist.stale.json")) << c.name;
  }
}

// Without a playlist beside them nothing tells which stream the files came from, and resuming
// could mix two streams in one output.
TEST_F(PlaylistCacheTest, segments_no_cache_describes_are_discarded) {
  put_segments(2);
  server.on("/v.m3u8", body(kMedia));
  auto p = obtain();
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(fs::exists(segments() / "000000.ts"));
}

TEST_F(PlaylistCacheTest, a_cache_of_another_stream_is_not_resumed) {
  fs::create_directories(work());
  MediaPlaylist old = playlist(2);
  // The cache is readable but names a different source URL, so it is passed over, and its segments
  // go with it.
  old.source_url = server.url("/other.m3u8");
  ASSERT_TRUE(save_cached_playlist(work() / "playlist.json", old));
  put_segments(2);
  server.on("/v.m3u8", body("#EXTM3U\n#EXTINF:9,\nz.ts\n"));
  auto p = obtain();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(server.count("/v.m3u8"), 1u);
  EXPECT_EQ(p->segments.size(), 1u);
  EXPECT_FALSE(fs::exists(segments() / "000000.ts"));
}

// A browser re-capture of a stream with a separate audio rendition: each
// playlist keeps its finished segments only while it is the same stream.
TEST_F(PlaylistCacheTest, a_recaptured_stream_reconciles_its_audio_on_its_own) {
  const std::string master =
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"a.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n";
  const std::string video = "#EXTM3U\n#EXTINF:4,\nv0.ts\n#EXTINF:4,\nv1.ts\n";
  struct Case {
    const char* what;
    std::string fresh_audio;
    bool audio_kept;
  };
  const std::vector<Case> cases = {
      {"same audio", "#EXTM3U\n#EXTINF:4,\na0.ts?t=new\n#EXTINF:4,\na1.ts\n", true},
      {"other audio", "#EXTM3U\n#EXTINF:4,\na0.ts\n#EXTINF:4,\na1.ts\n#EXTINF:4,\na2.ts\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work());
    server.on("/master.m3u8", body(master));
    server.on("/v.m3u8", body(video));
    server.on("/a.m3u8", body("#EXTM3U\n#EXTINF:4,\na0.ts?t=old\n#EXTINF:4,\na1.ts\n"));
    HttpClient client;
    auto first = obtain_stream(client, source_for(server.url("/master.m3u8")), work());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->audio);
    // The video playlist records the address of its audio, so the cached video alone tells that a
    // separate audio playlist belongs to it.
    EXPECT_EQ(first->video.audio_url, server.url("/a.m3u8"));
    // The files are added after the first call on purpose: segments present before any cache
    // exists would be discarded by it.
    put_segments(2);
    box.write("clip.mp4.mvd/audio/segments/000000.ts", "audio");

    stale_cached_playlist(box.path(), "clip");
    EXPECT_TRUE(fs::exists(work() / "audio" / "playlist.stale.json"));
    // Only the audio answer changes between the captures. In the first case just a token differs
    // and the two segments match; in the second there are three against two, so the audio folder's
    // segments go while the video's stay.
    server.on("/a.m3u8", body(c.fresh_audio));
    auto again = obtain_stream(client, source_for(server.url("/master.m3u8")), work());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(fs::exists(segments() / "000001.ts")) << "the video is the same stream";
    EXPECT_EQ(fs::exists(work() / "audio" / "segments" / "000000.ts"), c.audio_kept);
    EXPECT_FALSE(fs::exists(work() / "audio" / "playlist.stale.json"));

    // The caches resume together, without a request.
    server.clear_log();
    auto resumed = obtain_stream(client, source_for(server.url("/master.m3u8")), work());
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE(server.requests().empty());
    ASSERT_TRUE(resumed->audio);
    EXPECT_EQ(*resumed->audio, *again->audio);
  }

  // A capture that now has no separate audio drops the old audio folder.
  server.on("/master.m3u8", body(video));
  // The last round left a valid cache for this same URL. Without removing it the call would resume
  // from disk and never see that the address now answers with a plain media playlist.
  fs::remove(work() / "playlist.json");
  HttpClient client;
  auto plain = obtain_stream(client, source_for(server.url("/master.m3u8")), work());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->audio);
  EXPECT_FALSE(fs::exists(work() / "audio"));
}

}  // namespace

// Only the exact directive names are removed: _HLS_msnx stays. The question mark goes when no
// parameter is left, the fragment stays, and empty parts, %2F and + are not re-encoded, since a
// signed query may be valid only as written.
TEST(M3u8Source, delivery_directives_leave_the_url_and_the_rest_of_its_query_stays_as_written) {
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://h/live.m3u8?_HLS_msn=5&_HLS_part=1", "https://h/live.m3u8"},
      {"https://h/live.m3u8?token=a%2Fb&_HLS_skip=YES&x=1#t", "https://h/live.m3u8?token=a%2Fb&x=1#t"},
      {"https://h/live.m3u8?_HLS_msn=5&sig=Zm9v+YmFy", "https://h/live.m3u8?sig=Zm9v+YmFy"},
      {"https://h/live.m3u8?_HLS_msnx=5&a=&&b", "https://h/live.m3u8?_HLS_msnx=5&a=&&b"},
      {"https://h/live.m3u8", "https://h/live.m3u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_delivery_directives(c.url), c.expected) << c.url;

  HttpServer server;
  server.on("/live.m3u8", body(kMedia));
  HttpClient client;
  auto playlist = fetch_and_parse(client, source_for(server.url("/live.m3u8?token=t&_HLS_msn=12&_HLS_part=3")));
  ASSERT_TRUE(playlist) << playlist.error();
  ASSERT_EQ(server.requests("/live.m3u8").size(), 1u);
  EXPECT_EQ(server.requests("/live.m3u8")[0].target, "/live.m3u8?token=t");
  // The base URL is the cleaned one too, so the directives do not come back through the address
  // kept with the playlist.
  EXPECT_EQ(playlist->base_url, server.url("/live.m3u8?token=t"));
}

TEST(M3u8Source, a_delta_update_is_fetched_again_whole_or_fails_saying_so) {
  // EXT-X-SKIP stands for ten segments that are not listed, so this text alone cannot give a
  // complete download.
  const std::string delta =
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:10\n#EXT-X-SKIP:SKIPPED-SEGMENTS=10\n"
      "#EXTINF:4,\ns20.ts\n";
  struct Case {
    const char* name;
    std::vector<HttpReply> answers;
    std::string error;  // empty: the whole playlist is the result
  } cases[] = {
      {"payload is a delta, server busy at first", {body("", 503), body(kMedia)}, ""},
      {"payload is a delta, server refuses", {body("", 403)}, "refused"},
      {"server answers a delta", {body(delta)}, std::string(kDeltaUpdateError)},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.on("/live.m3u8", mivo_test::in_turn(c.answers));
    HttpClient client;
    auto playlist = fetch_and_parse(client, source_for(server.url("/live.m3u8?_HLS_skip=YES"), delta));
    if (c.error.empty()) {
      ASSERT_TRUE(playlist) << c.name << ": " << playlist.error();
      EXPECT_EQ(playlist->segments.size(), 2u) << c.name;
    } else if (c.error == "refused") {
      // The word refused is a marker, not the expected text: the real message contains the
      // server's URL, which differs from round to round, so it is put together here. It must give
      // both reasons, the delta and the failed fetch.
      ASSERT_FALSE(playlist) << c.name;
      EXPECT_EQ(playlist.error().text, std::string(kDeltaUpdateError) +
                                           ", and the whole playlist could not be fetched: fetch " +
                                           server.url("/live.m3u8") + " returned 403 Forbidden")
          << c.name;
      EXPECT_EQ(playlist.error().http_status, 403) << c.name;
    } else {
      ASSERT_FALSE(playlist) << c.name;
      EXPECT_EQ(playlist.error().text, c.error) << c.name;
      EXPECT_EQ(playlist.error().kind, mivo::FailureKind::BadAnswer) << c.name;
    }
    // Holds for repeated requests as well: if the skip directive were sent again, the server could
    // answer with another delta.
    for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/live.m3u8") << c.name;
  }
}

TEST_F(PlaylistCacheTest, a_refresh_keeps_the_segments_of_the_same_stream_with_its_new_urls) {
  struct Case {
    const char* name;
    std::string answer;
    bool kept;
  } cases[] = {
      {"same stream, new tokens",
       "#EXTM3U\n#EXTINF:4,\ns0.ts?t=new\n#EXTINF:4,\ns1.ts?t=new\n#EXTINF:4,\ns2.ts?t=new\n", true},
      {"another stream", "#EXTM3U\n#EXTINF:4,\ns0.ts?t=new\n#EXTINF:4,\ns1.ts?t=new\n", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(work());
    fs::create_directories(work());
    ASSERT_TRUE(save_cached_playlist(work() / "playlist.json", playlist(3, "old")));
    put_segments(2);
    server.on("/v.m3u8", body(c.answer));
    HttpClient client;
    auto source = source_for(server.url("/v.m3u8"));
    // The cache is readable and for the right URL, so without this flag it would be resumed and
    // the server not asked.
    source.refresh = true;
    auto stream = obtain_stream(client, source, work());
    ASSERT_TRUE(stream) << c.name << ": " << stream.error();
    EXPECT_FALSE(stream->from_cache) << c.name;
    // The new URLs are used even when the old segments are kept, because the segments still
    // missing have to be fetched with tokens that work. The cache must hold them as well, for the
    // next resume.
    EXPECT_EQ(stream->video.segments.front().url, server.url("/s0.ts?t=new")) << c.name;
    EXPECT_EQ(fs::exists(segments() / "000001.ts"), c.kept) << c.name;
    auto cached = load_cached_playlist(work() / "playlist.json");
    ASSERT_TRUE(cached) << c.name;
    EXPECT_EQ(cached->segments.front().url, server.url("/s0.ts?t=new")) << c.name;
    EXPECT_FALSE(fs::exists(work() / "playlist.stale.json")) << c.name;
  }
}

TEST_F(PlaylistCacheTest, a_refresh_that_cannot_fetch_leaves_the_cache_as_it_was) {
  fs::create_directories(work());
  ASSERT_TRUE(save_cached_playlist(work() / "playlist.json", playlist(3, "old")));
  put_segments(2);
  server.on("/v.m3u8", body("", 403));
  HttpClient client;
  auto source = source_for(server.url("/v.m3u8"));
  auto refreshed = refresh_stream(client, source, work());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().text, "fetch " + server.url("/v.m3u8") + " returned 403 Forbidden");
  // The old playlist may be set aside only once a new one is in hand. After a refused fetch the
  // cache, the segments and the absence of a stale file must all be as before.
  EXPECT_EQ(load_cached_playlist(work() / "playlist.json"), playlist(3, "old"));
  EXPECT_FALSE(fs::exists(work() / "playlist.stale.json"));
  EXPECT_TRUE(fs::exists(segments() / "000001.ts"));

  // Asked for on a resume, the refresh then gives way to the cache.
  source.refresh = true;
  auto stream = obtain_stream(client, source, work());
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_TRUE(stream->from_cache);
  EXPECT_EQ(stream->video, playlist(3, "old"));
  EXPECT_EQ(server.count("/v.m3u8"), 2u);
}
