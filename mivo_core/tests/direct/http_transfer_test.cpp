// The engine's one HTTP client against misbehaving servers on 127.0.0.1:
// the stall rule that bounds every body, and the words for an answer curl
// refuses; and the reading of a numeric header value.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mivo/http_transfer.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/raw_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using mivo_test::HttpReply;

mivo::Expected<mivo::TransferResult, mivo::TransferFailure> fetch(const std::string& url,
                                                                  const mivo::TransferLimits& limits) {
  auto client = mivo::HttpTransfer::create();
  EXPECT_TRUE(client) << client.error();
  mivo::TransferRequest request;
  request.url = url;
  request.limits = limits;
  return client->perform(request, {}, {});
}

// No whole-request bound: a body that keeps coming at a few KB/s is read to
// its end however long it takes, one under about 1 KB/s for the stall
// window fails as timed out.
TEST(HttpTransfer, the_stall_rule_cuts_a_body_under_about_1_kb_a_second_and_nothing_faster) {
  mivo_test::HttpServer server;
  server.on("/steady", HttpReply{.body = std::string(10000, 's'), .bytes_per_second = 4000});
  server.on("/crawl", HttpReply{.body = std::string(3000, 'c'), .bytes_per_second = 200});
  mivo::TransferLimits limits;
  limits.low_speed_time = 1s;

  auto steady = fetch(server.url("/steady"), limits);
  ASSERT_TRUE(steady) << steady.error().message;
  EXPECT_EQ(steady->head.status, 200);

  auto crawl = fetch(server.url("/crawl"), limits);
  ASSERT_FALSE(crawl);
  EXPECT_TRUE(crawl.error().timed_out);
  EXPECT_TRUE(crawl.error().in_body);
  EXPECT_NE(crawl.error().message.find("timed out"), std::string::npos) << crawl.error().message;
}

// curl reports an answer it refuses half-way (a first header line folded
// onto nothing) as a bad argument of its own API; the user hears what
// happened instead.
TEST(HttpTransfer, an_answer_curl_refuses_as_malformed_is_named_so) {
  mivo_test::RawHttpServer server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 5\r\n\r\nhello");
  });
  auto answer = fetch(server.url("/folded"), {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, mivo::kMalformedAnswer);
  EXPECT_FALSE(answer.error().timed_out);
}

// Only an optional "+" and decimal digits that fit 64 bits read as a number.
TEST(HeaderU64, reads_plain_decimal_digits_only) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> read;
  };
  const Case cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"\t1", std::nullopt},
      {"1\x01", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mivo::header_u64(c.value), c.read) << (c.value ? std::string(*c.value) : "(none)");
  }
}

}  // namespace
