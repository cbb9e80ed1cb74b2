#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "media_fixture.hpp"
#include "mivo/ytdlp_transfer.hpp"

namespace {

using namespace ytdlp_test;
using mivo::ytdlp::TransferPacing;
using mivo_test::HttpReply;
using mivo_test::HttpRequest;

constexpr TransferPacing kFast{std::chrono::milliseconds(10), std::chrono::milliseconds(0)};

class YtdlpTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = mivo::ytdlp::make_stream_client();
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
  }
  mivo::HttpTransfer& client() { return *client_; }
  fs::path out(std::string_view name) { return box_.path() / name; }

  mivo_test::Sandbox box_;
  mivo_test::HttpServer server_;
  std::optional<mivo::HttpTransfer> client_;
};

std::vector<std::string> ranges_asked(const std::vector<HttpRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.header("Range").value_or("(none)"));
  return out;
}

TEST_F(YtdlpTransfer, a_large_file_comes_in_10_mib_ranges_byte_for_byte) {
  server_.on("/big.bin", HttpReply{.file = media().big});
  std::vector<std::uint64_t> reports;
  auto r = mivo::ytdlp::download_direct(client(), server_.url("/big.bin"), {{"X-Test", "1"}}, out("big"), nullptr, 1,
                                        [&](std::uint64_t b) { reports.push_back(b); }, kFast);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto size = fs::file_size(media().big);
  EXPECT_EQ(*r, size);
  EXPECT_EQ(read_bytes(out("big")), read_bytes(media().big));
  EXPECT_EQ(ranges_asked(server_.requests("/big.bin")),
            (std::vector<std::string>{"bytes=0-0", "bytes=0-10485759", fmt::format("bytes=10485760-{}", size - 1)}));
  for (const auto& req : server_.requests("/big.bin")) EXPECT_EQ(req.header("X-Test"), "1");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), size);  // the closing report
}

TEST_F(YtdlpTransfer, servers_that_bend_ranges_end_as_the_file_or_as_a_clear_error) {
  const std::string body = read_bytes(media().big);
  const std::uint64_t n = body.size();
  auto slice = [&](std::uint64_t a, std::uint64_t b) { return body.substr(a, b - a + 1); };
  auto range_of = [](const HttpRequest& r) {
    std::uint64_t a = 0, b = 0;
    std::sscanf(r.header("Range").value_or("bytes=0-0").c_str(), "bytes=%lu-%lu", &a, &b);
    return std::pair{a, b};
  };
  struct Case {
    std::string what;
    mivo_test::HttpHandler handler;
    std::uint32_t attempts;
    std::optional<std::string> error;  // none: the whole file arrives
  } cases[] = {
      {"Range ignored: one 200 with the whole file",
       [&](const HttpRequest&) { return HttpReply{.body = body, .ranges = false}; }, 1, std::nullopt},
      {"total unknown (*): ranges until a 416 at the end",
       [&](const HttpRequest& r) {
         auto [a, b] = range_of(r);
         if (a >= n) return HttpReply{.status = 416, .headers = {{"Content-Range", fmt::format("bytes */{}", n)}}};
         b = std::min(b, n - 1);
         std::string cr = a == 0 && b == 0 ? "bytes 0-0/*" : fmt::format("bytes {}-{}/*", a, b);
         return HttpReply{.status = 206, .headers = {{"Content-Range", cr}}, .body = slice(a, b), .ranges = false};
       },
       1, std::nullopt},
      {"200 after a first range: the file starts over",
       [&](const HttpRequest& r) {
         auto [a, b] = range_of(r);
         if (a == 0) {
           b = std::min(b, n - 1);
           return HttpReply{.status = 206, .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", a, b, n)}},
                            .body = slice(a, b), .ranges = false};
         }
         return HttpReply{.body = body, .ranges = false};
       },
       1, std::nullopt},
      {"a Content-Range that starts elsewhere",
       [&](const HttpRequest& r) {
         auto [a, b] = range_of(r);
         std::uint64_t s = a == 0 ? 0 : a + 5;
         b = std::min(b, n - 1);
         return HttpReply{.status = 206, .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", s, b, n)}},
                          .body = slice(a, b), .ranges = false};
       },
       1, "answered range bytes=10485760-"},
      {"a 200 shorter than the known total",
       [&](const HttpRequest& r) {
         if (r.header("Range") == "bytes=0-0") {
           return HttpReply{.status = 206, .headers = {{"Content-Range", fmt::format("bytes 0-0/{}", n)}},
                            .body = body.substr(0, 1), .ranges = false};
         }
         return HttpReply{.body = body.substr(0, 1000), .ranges = false};
       },
       1, fmt::format("ended after 1000 of {} bytes", n)},
      {"404 is retried like 503, then reported",
       [&](const HttpRequest&) { return HttpReply{.status = 404, .body = "no"}; }, 3,
       "returned 404 Not Found for range bytes=0-10485759"},
  };
  for (const auto& c : cases) {
    server_.clear_log();
    server_.on("/f", c.handler);
    auto r = mivo::ytdlp::download_direct(client(), server_.url("/f"), {}, out("f"), nullptr, c.attempts, {}, kFast);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, n) << c.what;
      EXPECT_TRUE(read_bytes(out("f")) == body) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_NE(r.error().find(*c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // The 404 case: probe plus three attempts of the first range.
  EXPECT_EQ(server_.count("/f"), 4u);
}

TEST_F(YtdlpTransfer, a_raised_cancel_flag_removes_the_partial_file) {
  server_.on("/big.bin", HttpReply{.file = media().big});
  std::atomic<bool> cancel{false};
  auto r = mivo::ytdlp::download_direct(client(), server_.url("/big.bin"), {}, out("c"), &cancel, 1,
                                        [&](std::uint64_t) { cancel = true; }, kFast);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_FALSE(fs::exists(out("c")));
}

TEST_F(YtdlpTransfer, dash_fragments_are_joined_and_client_errors_fail_at_once) {
  server_.serve_dir("/dash/", media().dir / "dash");
  server_.on("/gone.m4s", HttpReply{.status = 404});
  server_.on("/flaky.m4s", mivo_test::in_turn({HttpReply{.status = 503}, HttpReply{.body = "tail"}}));
  std::vector<std::string> fragments = {server_.url("/dash/init-stream0.m4s"),
                                        server_.url("/dash/chunk-stream0-00001.m4s"), server_.url("/flaky.m4s")};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto r = mivo::ytdlp::download_dash_segments(
      client(), fragments, {}, out("v.mp4"), nullptr, 2,
      [&](std::uint64_t n, std::uint64_t b) { reports.emplace_back(n, b); }, kFast);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::string expected = read_bytes(media().dir / "dash/init-stream0.m4s") +
                         read_bytes(media().dir / "dash/chunk-stream0-00001.m4s") + "tail";
  EXPECT_EQ(read_bytes(out("v.mp4")), expected);
  EXPECT_EQ(*r, expected.size());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{3, expected.size()}));
  EXPECT_EQ(server_.count("/flaky.m4s"), 2u);

  auto gone = mivo::ytdlp::download_dash_segments(client(), {server_.url("/gone.m4s")}, {}, out("g"), nullptr, 3,
                                                  {}, kFast);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "fragment 0 returned 404 Not Found");
  EXPECT_EQ(server_.count("/gone.m4s"), 1u);

  // One fragment: one report, after it.
  reports.clear();
  ASSERT_TRUE(mivo::ytdlp::download_dash_segments(client(), {server_.url("/dash/init-stream1.m4s")}, {}, out("a"),
                                                  nullptr, 1, [&](auto n, auto b) { reports.emplace_back(n, b); },
                                                  TransferPacing{})
                  .has_value());
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(YtdlpTransfer, subtitles_are_chosen_once_per_language_and_failures_are_skipped) {
  server_.on("/en.vtt", HttpReply{.body = kVtt});
  server_.on("/empty.vtt", HttpReply{.body = ""});
  server_.on("/missing.vtt", HttpReply{.status = 404});
  using mivo::ytdlp::SubtitleTrack;
  std::vector<SubtitleTrack> offered = {
      {"en", "English", "vtt", server_.url("/en.vtt"), false},
      {"de", std::nullopt, "vtt", server_.url("/empty.vtt"), false},
      {"fr", std::nullopt, "vtt", server_.url("/missing.vtt"), false},
      {"en", std::nullopt, "vtt", server_.url("/en.vtt"), true},
  };
  mivo::ytdlp::VideoFormat video;
  video.http_headers = {{"Referer", "http://page/"}, {"Bad\nName", "x"}, {"X-Evil", "a\r\nInjected: 1"}};
  video.cookies = "sid=1";
  auto got = mivo::ytdlp::download_selected_subtitles(client(), offered, {"en", " EN ", "de", "fr", "xx"},
                                                      box_.path(), video, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, box_.path() / "sub_0_en.vtt");
  EXPECT_EQ(read_bytes(got[0].first), kVtt);
  EXPECT_FALSE(got[0].second.is_auto);
  auto req = server_.requests("/en.vtt").at(0);
  EXPECT_EQ(req.header("Referer"), "http://page/");
  EXPECT_EQ(req.header("Cookie"), "sid=1");
  EXPECT_FALSE(req.header("X-Evil"));
  EXPECT_FALSE(req.header("Injected"));
  EXPECT_FALSE(fs::exists(box_.path() / "sub_1_de.vtt"));

  EXPECT_EQ(mivo::ytdlp::download_subtitle(client(), server_.url("/empty.vtt"), {}, out("e")).error(), "empty body");
  EXPECT_EQ(mivo::ytdlp::download_subtitle(client(), server_.url("/missing.vtt"), {}, out("m")).error(),
            "HTTP 404 Not Found");
  std::atomic<bool> cancel{true};
  EXPECT_TRUE(mivo::ytdlp::download_selected_subtitles(client(), offered, {"en"}, box_.path(), std::nullopt, &cancel)
                  .empty());
}

TEST_F(YtdlpTransfer, the_probe_reads_the_total_after_the_slash_whatever_the_status) {
  struct Case {
    std::string content_range;
    int status;
    std::optional<std::uint64_t> total;
  } cases[] = {{"bytes 0-0/1234", 206, 1234}, {"bytes */99", 416, 99}, {"bytes 0-0/*", 206, std::nullopt},
               {"bytes 0-0", 206, std::nullopt}, {"bytes 0-0/12x", 206, std::nullopt}};
  for (const auto& c : cases) {
    server_.on("/p", HttpReply{.status = c.status, .headers = {{"Content-Range", c.content_range}}, .body = "x",
                               .ranges = false});
    EXPECT_EQ(mivo::ytdlp::probe_content_length(client(), server_.url("/p"), {}), c.total) << c.content_range;
  }
  server_.on("/none", HttpReply{.body = "x", .ranges = false});
  EXPECT_FALSE(mivo::ytdlp::probe_content_length(client(), server_.url("/none"), {}));
}

TEST(YtdlpSpeedWindow, averages_over_the_last_three_seconds) {
  mivo::ytdlp::SpeedWindow w;
  auto t0 = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  EXPECT_EQ(w.add(t0, 0), 0u);                           // one sample
  EXPECT_EQ(w.add(t0, 0), 0u);                           // no time passed
  EXPECT_EQ(w.add(t0 + milliseconds(50), 500), 10000u);  // 500 bytes in 50 ms
  EXPECT_EQ(w.add(t0 + milliseconds(1000), 1000), 1000u);
  EXPECT_EQ(w.add(t0 + milliseconds(2000), 3000), 1500u);
  // t0 and t0+50 ms are older than 3 s now: the oldest left is t0+1 s.
  EXPECT_EQ(w.add(t0 + milliseconds(3100), 5000), 1904u);  // (5000-1000)/2.1, truncated
}

}  // namespace
