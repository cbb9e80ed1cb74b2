// The HLS engine's HTTP client against servers on 127.0.0.1: kept
// connections and answers that misbehave.
#include <string>

#include <gtest/gtest.h>

#include "mivo/m3u8_http.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/raw_http_server.hpp"

namespace {

using namespace mivo::m3u8;
using mivo_test::HttpReply;
using mivo_test::HttpServer;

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

// libcurl 7.88 kept a pointer into the previous answer's headers in a
// reused handle: a first header line folded onto nothing then read freed
// memory (the sanitizer build reports it). Every request and every redirect
// hop has its own handle, so the fold is refused as the malformed answer it is.
TEST(M3u8Http, an_answer_whose_first_header_line_is_folded_is_refused_after_any_earlier_answer) {
  mivo_test::RawHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /first ")) return std::string("HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 2\r\n\r\nok");
    if (head.starts_with("GET /hop ")) {
      return std::string("HTTP/1.1 302 Found\r\n: x\r\nLocation: /folded\r\nContent-Length: 0\r\n\r\n");
    }
    return std::string("HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 5\r\n\r\nhello");
  });
  HttpClient client;
  auto first = client.get(server.url("/first"), {}, CredentialScope::none());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(client.get(server.url("/folded"), {}, CredentialScope::none())) << "after a request";
  EXPECT_FALSE(client.get(server.url("/hop"), {}, CredentialScope::none())) << "after a redirect hop";
}

}  // namespace
