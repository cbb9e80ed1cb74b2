// The HLS engine's HTTP client against servers on 127.0.0.1: where captured
// credentials may go, and answers that misbehave.
#include <string>

#include <gtest/gtest.h>

#include "mivo/m3u8_http.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/raw_http_server.hpp"

namespace {

using namespace mivo::m3u8;
using mivo_test::HttpReply;
using mivo_test::HttpServer;

const HeaderMap kCaptured = HeaderMap::from_list(
    {{"Cookie", "session=1"}, {"Authorization", "Bearer t"}, {"Referer", "https://page.example/"}});

TEST(M3u8Http, credentials_follow_a_redirect_only_to_the_same_scheme_host_and_port) {
  HttpServer origin;
  HttpServer other_port;  // the same host, another server
  origin.on("/landing", HttpReply{.body = "here"});
  other_port.on("/landing", HttpReply{.body = "there"});
  origin.on("/stay", HttpReply{.status = 302, .headers = {{"Location", origin.url("/landing")}}});
  origin.on("/leave", HttpReply{.status = 302, .headers = {{"Location", other_port.url("/landing")}}});
  const CredentialScope scope = CredentialScope::for_url(origin.url("/"));
  HttpClient client;

  auto stayed = client.get(origin.url("/stay"), kCaptured, scope);
  ASSERT_TRUE(stayed) << stayed.error().message;
  auto kept = origin.requests("/landing").at(0);
  EXPECT_EQ(kept.header("Cookie"), "session=1");
  EXPECT_EQ(kept.header("Authorization"), "Bearer t");

  auto left = client.get(origin.url("/leave"), kCaptured, scope);
  ASSERT_TRUE(left) << left.error().message;
  auto elsewhere = other_port.requests("/landing").at(0);
  EXPECT_FALSE(elsewhere.header("Cookie"));
  EXPECT_FALSE(elsewhere.header("Authorization"));
  EXPECT_EQ(elsewhere.header("Referer"), "https://page.example/");
}

TEST(M3u8Http, a_credential_scope_covers_one_origin_and_never_clear_text_from_https) {
  const CredentialScope scope = CredentialScope::for_url("https://media.example/live/index.m3u8?t=1");
  struct Case {
    const char* url;
    bool covered;
  } cases[] = {
      {"https://media.example/seg/1.ts", true},      {"https://MEDIA.example:443/key", true},
      {"http://media.example/seg/1.ts", false},      {"https://media.example:8443/seg/1.ts", false},
      {"https://cdn.media.example/seg/1.ts", false}, {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.covers(c.url), c.covered) << c.url;
  EXPECT_FALSE(CredentialScope::none().covers("https://media.example/"));
  EXPECT_FALSE(CredentialScope::for_url("file:///etc/passwd").covers("file:///etc/passwd"));
}

// Each request has an easy handle of its own, yet one client's requests,
// redirect hops among them, travel on one kept-open connection.
TEST(M3u8Http, the_requests_of_one_client_share_one_connection) {
  HttpServer server;
  server.on("/a", HttpReply{.body = "a"});
  server.on("/hop", HttpReply{.status = 302, .headers = {{"Location", server.url("/a")}}});
  HttpClient client;
  for (const char* path : {"/a", "/hop", "/a"}) {
    auto answer = client.get(server.url(path), {}, CredentialScope::none());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// libcurl 7.88 keeps a pointer into the previous answer's headers in a
// reused handle, which curl_easy_reset does not clear: a first header line
// folded onto nothing then reads freed memory (the sanitizer build reports
// it), after an answer with any header at all, an empty-named one or a
// plain one. Every request and every redirect hop has its own handle, so
// the fold is refused as the malformed answer it is.
TEST(M3u8Http, an_answer_whose_first_header_line_is_folded_is_refused_after_any_earlier_answer) {
  mivo_test::RawHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /first ")) return std::string("HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 2\r\n\r\nok");
    if (head.starts_with("GET /plain ")) {
      return std::string("HTTP/1.1 200 OK\r\nX-Plain: x\r\nContent-Length: 2\r\n\r\nok");
    }
    if (head.starts_with("GET /hop ")) {
      return std::string("HTTP/1.1 302 Found\r\n: x\r\nLocation: /folded\r\nContent-Length: 0\r\n\r\n");
    }
    return std::string("HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 5\r\n\r\nhello");
  });
  HttpClient client;
  auto first = client.get(server.url("/first"), {}, CredentialScope::none());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 200);
  auto folded = client.get(server.url("/folded"), {}, CredentialScope::none());
  ASSERT_FALSE(folded) << "after a request";
  EXPECT_EQ(folded.error().message, mivo::kMalformedAnswer);
  auto hopped = client.get(server.url("/hop"), {}, CredentialScope::none());
  ASSERT_FALSE(hopped) << "after a redirect hop";
  EXPECT_EQ(hopped.error().message, mivo::kMalformedAnswer);
  auto plain = client.get(server.url("/plain"), {}, CredentialScope::none());
  ASSERT_TRUE(plain) << plain.error().message;
  auto after_plain = client.get(server.url("/folded"), {}, CredentialScope::none());
  ASSERT_FALSE(after_plain) << "after an answer with a plain header";
  EXPECT_EQ(after_plain.error().message, mivo::kMalformedAnswer);
  EXPECT_EQ(after_plain.error().kind, mivo::FailureKind::BadAnswer);
}

mivo::TransferLimits short_stall_window() {
  mivo::TransferLimits limits;
  limits.low_speed_time = std::chrono::seconds(1);
  return limits;
}

// A media body has no whole-request bound: one that keeps arriving above
// the stall rule's rate is read to its end, one that stops is cut.
TEST(M3u8Http, a_body_without_a_whole_request_bound_ends_only_when_it_stalls) {
  HttpServer server;
  server.on("/slow", HttpReply{.body = std::string(9000, 's'), .bytes_per_second = 3000});
  server.on("/stopped", HttpReply{.body = std::string(9000, 's'), .stall = true});
  HttpClient client(short_stall_window());
  HttpOptions options;
  options.timeout = std::chrono::milliseconds(0);

  auto slow = client.get(server.url("/slow"), {}, CredentialScope::none(), options);
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->body.size(), 9000u);

  auto stopped = client.get(server.url("/stopped"), {}, CredentialScope::none(), options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kTimedOut);
  EXPECT_TRUE(stopped.error().in_body);
}

// A reset, 429 and 5xx are asked again (Retry-After honoured); a refusal is
// final.
TEST(M3u8Http, transient_failures_are_asked_again_within_the_attempts) {
  HttpServer server;
  HttpReply busy{.status = 503, .headers = {{"Retry-After", "0"}}};
  HttpReply limited{.status = 429, .headers = {{"Retry-After", "0"}}};
  HttpReply reset{.body = std::string(4000, 'r'), .cut_after = 100};
  const HttpReply good{.body = "#EXTM3U\n"};
  server.on("/busy", mivo_test::in_turn({busy, busy, good}));
  server.on("/limited", mivo_test::in_turn({limited, good}));
  server.on("/reset", mivo_test::in_turn({reset, good}));
  server.on("/gone", mivo_test::in_turn({HttpReply{.status = 404}, good}));
  HttpClient client;
  HttpOptions options;
  options.attempts = 3;
  options.retry_pause = std::chrono::milliseconds(10);
  for (const char* path : {"/busy", "/limited", "/reset"}) {
    auto answer = client.get(server.url(path), {}, CredentialScope::none(), options);
    ASSERT_TRUE(answer) << path << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(answer->body.size(), 8u) << path;
  }
  EXPECT_EQ(server.count("/busy"), 3u);
  auto gone = client.get(server.url("/gone"), {}, CredentialScope::none(), options);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(server.count("/gone"), 1u);

  server.on("/down", HttpReply{.status = 503, .headers = {{"Retry-After", "0"}}});
  auto down = client.get(server.url("/down"), {}, CredentialScope::none(), options);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(down->status, 503);  // the last answer, after every attempt
  EXPECT_EQ(server.count("/down"), 3u);
}

}  // namespace
