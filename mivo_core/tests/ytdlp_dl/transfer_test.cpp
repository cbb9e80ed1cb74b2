/*
 * Runs the transfer functions of mivo::ytdlp against local HTTP servers and checks what ends up on
 * disk, which requests were sent and how failures are reported. Most tests share a fixture with a
 * scratch folder, a scripted server and a client: a test registers answers, runs a download
 * synchronously, then compares the file with the served bytes and the server's log with the
 * requests it expects. Resume tests run a download twice, carrying over only what the first run
 * left on disk, usually with a new client. Tables of cases reuse one server and often one output
 * path, so the log and the leftovers are reset before each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include <future>

#include "media_fixture.hpp"
#include "mivo/body_limits.hpp"
#include "mivo/disk_room.hpp"
#include "mivo/range_resume.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/ytdlp_transfer.hpp"
#include "mivo_test/core_session.hpp"
#include "mivo_test/poll.hpp"
#include "mivo_test/raw_http_server.hpp"
#include "mivo_test/small_file_system.hpp"

namespace {

using namespace ytdlp_test;
using mivo::ytdlp::TransferPacing;
using mivo_test::HttpReply;
using mivo_test::HttpRequest;

// Tests that need another stall window or item ceiling copy this value and set that one field, so
// the shared constant stays the same for all of them.
constexpr TransferPacing kFast{std::chrono::milliseconds(10), std::chrono::milliseconds(0)};

// GoogleTest builds a new fixture object for each test, so the folder, the server's routes and
// log, and the client are not shared between tests. Members are destroyed in reverse order: the
// client goes before the server it talks to, and the folder goes last.
class YtdlpTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Making the client can fail, and the fatal ASSERT macros work only in functions returning
    // void, so it is made here and not in a constructor. A fatal failure here keeps the test body
    // from running.
    auto c = mivo::ytdlp::make_stream_client();
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
  }
  // Dereferences the optional unchecked, which holds because a test body runs only after SetUp has
  // filled it.
  mivo::HttpTransfer& client() { return *client_; }
  fs::path out(std::string_view name) { return box_.path() / name; }

  mivo_test::Sandbox box_;
  mivo_test::HttpServer server_;
  std::optional<mivo::HttpTransfer> client_;
};

// Keeps the order of the requests, so comparing the result with a list also checks their sequence.
// A request without a Range header appears as "(none)" and cannot pass for a range.
std::vector<std::string> ranges_asked(const std::vector<HttpRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.header("Range").value_or("(none)"));
  return out;
}

// The expected list has three requests: a one-byte probe, a full range of 10 * 1024 * 1024 =
// 10485760 bytes ending at 10485759, and the rest. The last range is clipped to size - 1, which
// works out only while the media file is larger than 10 MiB and no larger than 20 MiB.
TEST_F(YtdlpTransfer, a_large_file_comes_in_10_mib_ranges_byte_for_byte) {
  server_.on("/big.bin", HttpReply{.file = media().big});
  std::vector<std::uint64_t> reports;
  auto r = mivo::ytdlp::download_direct(
      client(), server_.url("/big.bin"), {{"X-Test", "1"}}, out("big"), nullptr, 1,
      [&](std::uint64_t b, std::uint64_t) { reports.push_back(b); }, kFast);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto size = fs::file_size(media().big);
  EXPECT_EQ(*r, size);
  EXPECT_EQ(read_bytes(out("big")), read_bytes(media().big));
  EXPECT_EQ(ranges_asked(server_.requests("/big.bin")),
            (std::vector<std::string>{"bytes=0-0", "bytes=0-10485759", fmt::format("bytes=10485760-{}", size - 1)}));
  // The caller's headers have to go out with the probe as well as with the ranges, so the whole
  // log is checked.
  for (const auto& req : server_.requests("/big.bin")) EXPECT_EQ(req.header("X-Test"), "1");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), size);  // the closing report
}

// Each handler plays one kind of server, and the same download is run against it. The last case's
// 404 handler stays registered after the loop and the checks below the loop use it, so a case
// added after it would change what they test.
TEST_F(YtdlpTransfer, servers_that_bend_ranges_end_as_the_file_or_as_a_clear_error) {
  const std::string body = read_bytes(media().big);
  const std::uint64_t n = body.size();
  // Both ends are inclusive, as in a Range header: slice(0, 0) is one byte and slice(0, 999) is
  // 1000.
  auto slice = [&](std::uint64_t a, std::uint64_t b) { return body.substr(a, b - a + 1); };
  // A request without a Range header is read as 0-0, the same as the probe.
  auto range_of = [](const HttpRequest& r) {
    std::uint64_t a = 0, b = 0;
    std::sscanf(r.header("Range").value_or("bytes=0-0").c_str(), "bytes=%lu-%lu", &a, &b);
    return std::pair{a, b};
  };
  struct Case {
    std::string what;
    mivo_test::HttpHandler handler;
    std::uint32_t attempts;
    // A piece of the error text to look for, not the whole message.
    std::optional<std::string> error;  // none: the whole file arrives
  } cases[] = {
      {"Range ignored: one 200 with the whole file",
       [&](const HttpRequest&) { return HttpReply{.body = body, .ranges = false}; }, 1, std::nullopt},
      {"total unknown (*): ranges until a 416 at the end",
       [&](const HttpRequest& r) {
         auto [a, b] = range_of(r);
         // With no total announced the client cannot tell where the file ends, so it asks on past
         // it. The first start at or beyond n gets this 416, which here has to count as the normal
         // end and not as a failure.
         if (a >= n) return HttpReply{.status = 416, .headers = {{"Content-Range", fmt::format("bytes */{}", n)}}};
         // The client may ask beyond the end, so the answer is clipped to the last byte, n - 1.
         // The slice and the Content-Range then describe the same bytes.
         b = std::min(b, n - 1);
         std::string cr = a == 0 && b == 0 ? "bytes 0-0/*" : fmt::format("bytes {}-{}/*", a, b);
         return HttpReply{.status = 206, .headers = {{"Content-Range", cr}}, .body = slice(a, b), .ranges = false};
       },
       1, std::nullopt},
      {"200 after a first range: the file starts over",
       [&](const HttpRequest& r) {
         auto [a, b] = range_of(r);
         // Both the probe and the first range start at 0 and get a proper 206. The second range,
         // from 10485760, gets the whole file as a 200, so the 10 MiB already written have to be
         // replaced and not appended to.
         if (a == 0) {
           b = std::min(b, n - 1);
           return HttpReply{.status = 206,
                            .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", a, b, n)}},
                            .body = slice(a, b),
                            .ranges = false};
         }
         return HttpReply{.body = body, .ranges = false};
       },
       1, std::nullopt},
      {"a Content-Range that starts elsewhere",
       [&](const HttpRequest& r) {
         auto [a, b] = range_of(r);
         // The second range asks from 10485760 but the header claims 10485765. The body still
         // holds the bytes asked for, so only the Content-Range can give the mismatch away.
         std::uint64_t s = a == 0 ? 0 : a + 5;
         b = std::min(b, n - 1);
         return HttpReply{.status = 206,
                          .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", s, b, n)}},
                          .body = slice(a, b),
                          .ranges = false};
       },
       1, "answered range bytes=10485760-"},
      {"a 200 shorter than the known total",
       [&](const HttpRequest& r) {
         // The probe announces n bytes, and the range after it is answered by a 200 of 1000 bytes.
         // Without the total from the probe, that short body could pass for a whole file.
         if (r.header("Range") == "bytes=0-0") {
           return HttpReply{.status = 206,
                            .headers = {{"Content-Range", fmt::format("bytes 0-0/{}", n)}},
                            .body = body.substr(0, 1),
                            .ranges = false};
         }
         return HttpReply{.body = body.substr(0, 1000), .ranges = false};
       },
       1, fmt::format("ended after 1000 of {} bytes", n)},
      {"404 is retried like 503, then reported",
       [&](const HttpRequest&) { return HttpReply{.status = 404, .body = "no"}; }, 3,
       "returned 404 Not Found for range bytes=0-10485759"},
  };
  for (const auto& c : cases) {
    // Empties the request log between cases, while the route itself is replaced by the next call
    // of on().
    server_.clear_log();
    fs::remove(out("f"));  // each case a fresh download, nothing to resume
    server_.on("/f", c.handler);
    auto r = mivo::ytdlp::download_direct(client(), server_.url("/f"), {}, out("f"), nullptr, c.attempts, {}, kFast);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, n) << c.what;
      EXPECT_TRUE(read_bytes(out("f")) == body) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_NE(r.error().text.find(*c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // Still served by the 404 handler of the last case. The status has to be in the error's own
  // field, so that callers need not parse the text.
  EXPECT_EQ(mivo::ytdlp::download_direct(client(), server_.url("/f"), {}, out("f"), nullptr, 1, {}, kFast)
                .error()
                .http_status,
            404)
      << "a status is a status failure";
  // The count below covers only the next call, so the requests of the one above must leave the log
  // first.
  server_.clear_log();
  (void)mivo::ytdlp::download_direct(client(), server_.url("/f"), {}, out("f"), nullptr, 3, {}, kFast);
  // The 404 case: probe plus three attempts of the first range.
  EXPECT_EQ(server_.count("/f"), 4u);
}

// After a cut, the next request starts at the first byte not yet written and again spans a full 10
// MiB, not just what was left of the broken range. With 1,000,000 bytes kept it asks for 1000000
// to 1000000 + 10485760 - 1 = 11485759. After a second cut it asks for 2000000 to 12485759.
TEST_F(YtdlpTransfer, a_connection_cut_mid_range_goes_on_from_the_bytes_written_within_the_attempts) {
  const std::string body = read_bytes(media().big);
  const std::uint64_t n = body.size();
  const std::uint64_t last = n - 1;
  // A case with cuts == 0 stands for a cut in the second range. Its list of ranges stays empty,
  // since the loop compares that case with a list of its own.
  struct Case {
    std::string what;
    std::size_t cuts;  // how many range answers are cut, each after 1,000,000 body bytes
    std::uint32_t attempts;
    std::vector<std::string> ranges;
    std::optional<std::string> error;  // prefix; none: the whole file arrives
  } cases[] = {
      {"one cut, then the rest",
       1,
       3,
       {"bytes=0-0", "bytes=0-10485759", "bytes=1000000-11485759", fmt::format("bytes=11485760-{}", last)},
       std::nullopt},
      {"a cut in the second range", 0, 2, {}, std::nullopt},
      {"cut at every attempt",
       99,
       3,
       {"bytes=0-0", "bytes=0-10485759", "bytes=1000000-11485759", "bytes=2000000-12485759"},
       "stream: "},
      {"one attempt: no retry", 1, 1, {"bytes=0-0", "bytes=0-10485759"}, "stream: "},
  };
  for (const auto& c : cases) {
    server_.clear_log();
    fs::remove(out("cut"));  // each case a fresh download, nothing to resume
    std::size_t answered = 0;
    const bool second_range = c.cuts == 0;
    // The handler holds references to locals of this iteration. That works because the download
    // below returns before they go out of scope, and the next iteration registers a new handler.
    server_.on("/cut.bin", [&](const HttpRequest& r) {
      HttpReply reply{.file = media().big};
      const auto range = r.header("Range").value_or("");
      // The probe is neither cut nor counted, so the number in answered is that of real range
      // answers.
      if (range == "bytes=0-0") return reply;
      ++answered;
      // The second-range case matches on the start 10485760 and not on a count. The retry starts
      // at 11485760, after the 1,000,000 bytes that came through, so it no longer matches and runs
      // to the end.
      if (second_range ? range.starts_with("bytes=10485760-") : answered <= c.cuts) reply.cut_after = 1000000;
      return reply;
    });
    auto r =
        mivo::ytdlp::download_direct(client(), server_.url("/cut.bin"), {}, out("cut"), nullptr, c.attempts, {}, kFast);
    auto asked = ranges_asked(server_.requests("/cut.bin"));
    if (second_range) {
      // The retry ends at the same last byte as the broken range, because a full 10 MiB from
      // 11485760 would go past the end of the file.
      EXPECT_EQ(asked,
                (std::vector<std::string>{"bytes=0-0", "bytes=0-10485759", fmt::format("bytes=10485760-{}", last),
                                          fmt::format("bytes=11485760-{}", last)}))
          << c.what;
    } else {
      EXPECT_EQ(asked, c.ranges) << c.what;
    }
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, n) << c.what;
      EXPECT_TRUE(read_bytes(out("cut")) == body) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_TRUE(r.error().text.starts_with(*c.error)) << c.what << ": " << r.error();
    }
  }
}

// The first and last byte of a "bytes=a-b" request.
std::pair<std::uint64_t, std::uint64_t> asked_range(const HttpRequest& r) {
  // Both stay 0 when the header has another form, so such a request reads as 0-0.
  std::uint64_t a = 0, b = 0;
  std::sscanf(r.header("Range").value_or("bytes=0-0").c_str(), "bytes=%lu-%lu", &a, &b);
  return {a, b};
}

// The ranges a call asked for, its probe ("bytes=0-0") left out.
std::vector<std::pair<std::uint64_t, std::uint64_t>> fetched_ranges(const std::vector<HttpRequest>& requests) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& r : requests) {
    // The header is compared before it is parsed, so a request with no Range header at all is not
    // taken for the probe. It stays in the list as {0, 0}, where it would upset the tests that
    // check ranges.
    if (r.header("Range") != "bytes=0-0") out.push_back(asked_range(r));
  }
  return out;
}

// A cancelled transfer keeps its bytes and their validator; the next call
// (a new client, as after a restart) asks only for the rest, with If-Range,
// and the file ends byte for byte the server's.
TEST_F(YtdlpTransfer, a_cancelled_transfer_is_resumed_from_the_bytes_on_disk) {
  // 24 MiB and 777 bytes take three ranges from a fresh start, and the cancel at 7,000,000 bytes
  // falls inside the first. That is why exactly one fetched range is expected of the first run.
  const std::string body = random_bytes(24 * 1024 * 1024 + 777, 11);
  const fs::path served = write_bytes(box_.path() / "served.bin", body);
  server_.on("/big.bin", HttpReply{.headers = {{"ETag", "\"v1\""}}, .file = served});

  std::atomic<bool> cancel{false};
  auto r = mivo::ytdlp::download_direct(
      client(), server_.url("/big.bin"), {}, out("part"), &cancel, 1,
      [&](std::uint64_t bytes, std::uint64_t) {
        // Set from within the progress callback, on data that has already arrived. The transfer
        // may take in more before it sees the flag, so the checks below bound the kept size and do
        // not fix it.
        if (bytes >= 7'000'000) cancel = true;
      },
      kFast);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "cancelled");
  EXPECT_TRUE(r.error().is_cancelled());
  const std::uint64_t kept = fs::file_size(out("part"));
  ASSERT_GE(kept, 7'000'000u);
  ASSERT_LT(kept, body.size());
  // What is kept must be an exact prefix of the served file, since the next run appends to it
  // without fetching it again.
  EXPECT_TRUE(read_bytes(out("part")) == body.substr(0, kept));
  EXPECT_EQ(fetched_ranges(server_.requests("/big.bin")).size(), 1u);
  server_.clear_log();

  // A new client carries no state from the first run, so whatever makes the resume work has to
  // come from the disk.
  auto restarted = mivo::ytdlp::make_stream_client();
  ASSERT_TRUE(restarted.has_value());
  std::vector<std::uint64_t> reports;
  r = mivo::ytdlp::download_direct(
      *restarted, server_.url("/big.bin"), {}, out("part"), nullptr, 1,
      [&](std::uint64_t b, std::uint64_t) { reports.push_back(b); }, kFast);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, body.size());
  EXPECT_TRUE(read_bytes(out("part")) == body);
  ASSERT_FALSE(reports.empty());
  EXPECT_GE(reports.front(), kept) << "the count goes on from the kept bytes";

  // Every byte after the kept ones asked for once, in order, none before.
  const auto gets = server_.requests("/big.bin");
  const auto ranges = fetched_ranges(gets);
  ASSERT_FALSE(ranges.empty());
  // Walks the ranges as a chain: each has to start where the one before it ended, plus one. If
  // 7,340,032 bytes were kept, the first range would have to start at 7340032, and the last has to
  // end at body.size() - 1 = 25166600. A gap, an overlap or a repeat breaks the chain, while the
  // size of the single ranges is left open.
  std::uint64_t next = kept;
  for (const auto& [a, b] : ranges) {
    EXPECT_EQ(a, next);
    next = b + 1;
  }
  EXPECT_EQ(next, body.size());
  for (const auto& g : gets) {
    if (g.header("Range") == "bytes=0-0") continue;  // the probe
    // If-Range asks the server for the range only if the file still has this ETag, and for the
    // whole file otherwise. Kept bytes can thus not be joined silently to another version.
    EXPECT_EQ(g.header("If-Range"), "\"v1\"");
  }
  EXPECT_FALSE(mivo::read_resume_validator(out("part"))) << "a complete file keeps no validator";
}

// The task's count across a core restart: the resumed transfer's first
// Progress already counts the kept bytes (with no speed of its own: they
// came before), and none later counts fewer.
TEST_F(YtdlpTransfer, a_resumed_task_counts_from_the_bytes_on_disk_across_a_core_restart) {
  const std::string body = random_bytes(6 * 1024 * 1024 + 321, 13);
  const fs::path served = write_bytes(box_.path() / "served.bin", body);
  // At 2 MiB per second the 6 MiB file takes about three seconds, so the cancel at 1,500,000 bytes
  // comes well before its end.
  server_.on("/big.bin",
             HttpReply{.headers = {{"ETag", "\"v1\""}}, .file = served, .bytes_per_second = 2 * 1024 * 1024});
  const std::string id = "5c0e7d1a-2b3f-4e6a-8c9d-0a1b2c3d4e5f";
  // Declared outside the block below so that it outlives the first session. The second session
  // opens the same folder, as a restarted core would.
  mivo_test::Sandbox core_box;
  std::uint64_t kept = 0;
  {
    // The inner block ends this session before another one is opened on the same folder. Of the
    // first run only the kept size is carried out of the block.
    mivo_test::CoreSession session(core_box);
    std::atomic<bool> cancel{false};
    // The shared counter starts at 0 here and again for the second run. Kept bytes that show up in
    // the second run's first report can therefore not stem from this counter.
    mivo::ytdlp::ProgressTarget target{session.core(), id, std::make_shared<std::atomic<std::uint64_t>>(0)};
    auto report = mivo::ytdlp::direct_reporter(target, body.size());
    auto r = mivo::ytdlp::download_direct(
        client(), server_.url("/big.bin"), {}, out("part"), &cancel, 1,
        [&](std::uint64_t bytes, std::uint64_t total) {
          // Reported before the cancel is set, so the amount that triggers the cancel has been
          // counted too.
          report(bytes, total);
          if (bytes >= 1'500'000) cancel = true;
        },
        kFast);
    ASSERT_FALSE(r.has_value());
    kept = fs::file_size(out("part"));
    ASSERT_GE(kept, 1'500'000u);
    ASSERT_LT(kept, body.size());
  }
  mivo_test::CoreSession session(core_box);
  auto restarted = mivo::ytdlp::make_stream_client();
  ASSERT_TRUE(restarted.has_value());
  mivo::ytdlp::ProgressTarget target{session.core(), id, std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto r = mivo::ytdlp::download_direct(*restarted, server_.url("/big.bin"), {}, out("part"), nullptr, 1,
                                        mivo::ytdlp::direct_reporter(target, body.size()), kFast);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(read_bytes(out("part")) == body);
  ASSERT_TRUE(session.settle());
  const auto progress = session.events_of("Progress");
  ASSERT_FALSE(progress.empty());
  const double size = static_cast<double>(body.size());
  // The event carries a fraction, so it is multiplied back into bytes. With 1,500,000 kept of
  // 6,291,777 the first event would have to show at least about 0.238.
  EXPECT_GE(progress.front()["progress"].get<double>() * size, static_cast<double>(kept)) << progress.front().dump();
  EXPECT_EQ(progress.front()["speed"], 0) << "the kept bytes are no speed of this run";
  // Holds the last fraction seen, so each event is compared with the one before it. After the loop
  // it is the final fraction, which has to be exactly 1.
  double shown = 0;
  for (const auto& e : progress) {
    EXPECT_GE(e["progress"].get<double>(), shown) << e.dump();
    shown = e["progress"].get<double>();
  }
  EXPECT_DOUBLE_EQ(shown, 1.0);
}

// Kept bytes of another version of the file are never continued: the file
// starts over, whether the server says so by a new validator or by sending
// the whole file for If-Range.
TEST_F(YtdlpTransfer, kept_bytes_of_another_version_are_fetched_again_from_the_start) {
  const std::string old_body = read_bytes(media().big);
  std::string new_body = old_body;
  // Inverts one byte in every 4096 and leaves the length alone, so the size cannot tell the
  // versions apart. The 3,000,000 kept bytes hold 733 of the changed ones, so a file continued
  // from them cannot equal the new body.
  for (std::size_t i = 0; i < new_body.size(); i += 4096) new_body[i] = static_cast<char>(~new_body[i]);
  const fs::path served = write_bytes(box_.path() / "new.bin", new_body);
  struct Case {
    const char* what;
    mivo_test::HttpHandler handler;
  } cases[] = {
      {"a new ETag (If-Range ignored)",
       [&](const HttpRequest&) {
         return HttpReply{.headers = {{"ETag", "\"v2\""}}, .file = served};
       }},
      {"If-Range answered with the whole file",
       [&](const HttpRequest& r) {
         HttpReply reply{.headers = {{"ETag", "\"v2\""}}, .file = served};
         // An If-Range naming another version gets the whole file, as HTTP prescribes, while one
         // with the current ETag or none at all still gets a range.
         if (r.header("If-Range") && r.header("If-Range") != "\"v2\"") reply.ranges = false;
         // The probe shows no validator, so only the range answer tells.
         if (r.header("Range") == "bytes=0-0") reply.headers.clear();
         return reply;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is closed at the end of the statement, so the old bytes are on disk
    // before the download looks for them.
    std::ofstream(out("v"), std::ios::binary) << old_body.substr(0, 3'000'000);
    // Stored next to the old bytes so that they count as resumable. Without a validator the case
    // would not reach the comparison of versions.
    mivo::write_resume_validator(out("v"), "\"v1\"");
    server_.clear_log();
    server_.on("/v.bin", c.handler);
    auto r = mivo::ytdlp::download_direct(client(), server_.url("/v.bin"), {}, out("v"), nullptr, 1, {}, kFast);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, new_body.size());
    EXPECT_TRUE(read_bytes(out("v")) == new_body) << "the file mixes two versions";
  }
}

// No whole-request bound: a request fails only when its line stalls (under
// 1 KiB/s for the stall window), and such a stall is retried within the
// attempts like any other transport failure, keeping the bytes.
TEST_F(YtdlpTransfer, a_stalled_range_or_fragment_fails_by_the_stall_rule_within_its_attempts) {
  const auto limits = mivo::ytdlp::stream_limits();
  EXPECT_EQ(limits.total_timeout.count(), 0) << "a whole-request time-out cuts slow lines";
  EXPECT_EQ(limits.low_speed_bytes, 1024);
  EXPECT_EQ(limits.low_speed_time, std::chrono::seconds(30));
  EXPECT_GT(limits.connect_timeout.count(), 0);

  // Announces 100000 bytes and then stalls, so the transfer can neither finish nor see the
  // connection close.
  server_.on("/stall.bin", HttpReply{.headers = {{"Content-Length", "100000"}}, .stall = true});
  TransferPacing pacing = kFast;
  // Set on a copy, so that the stalled attempts below are judged by a one-second window instead of
  // the 30 seconds checked above.
  pacing.stall_window = std::chrono::seconds(1);
  struct Case {
    const char* what;
    std::function<mivo::Result<std::uint64_t>()> fetch;
    // Direct downloads send a probe first and fragments do not, so two attempts make three
    // requests for the one and two for the other. The probe stalls as well, yet it neither ends
    // the download nor uses up an attempt.
    std::size_t requests;
  } cases[] = {
      {"a range",
       [&] {
         return mivo::ytdlp::download_direct(client(), server_.url("/stall.bin"), {}, out("s"), nullptr, 2, {}, pacing);
       },
       3},  // the probe and two attempts
      {"a fragment",
       [&] {
         return mivo::ytdlp::download_dash_segments(client(), {server_.url("/stall.bin")}, {}, out("d"), nullptr, 2, {},
                                                    pacing);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clear_log();
    auto r = c.fetch();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().kind, mivo::FailureKind::TimedOut) << r.error();
    EXPECT_EQ(server_.count("/stall.bin"), c.requests);
  }
}

TEST_F(YtdlpTransfer, dash_fragments_are_joined_and_client_errors_fail_at_once) {
  server_.serve_dir("/dash/", media().dir / "dash");
  server_.on("/gone.m4s", HttpReply{.status = 404});
  // The first request gets a 503 and the second the body. The fragment therefore succeeds only if
  // a server error is retried, and two requests are expected.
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
  // Each report pairs the number of fragments done with the bytes written so far, so the last one
  // has to be 3 and the full size.
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{3, expected.size()}));
  EXPECT_EQ(server_.count("/flaky.m4s"), 2u);

  // Three attempts are allowed and just one request is expected. For a fragment a 404 is final,
  // unlike for the byte ranges above, where it is retried.
  auto gone =
      mivo::ytdlp::download_dash_segments(client(), {server_.url("/gone.m4s")}, {}, out("g"), nullptr, 3, {}, kFast);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "fragment 0 returned 404 Not Found");
  EXPECT_EQ(gone.error().kind, mivo::FailureKind::HttpStatus);
  EXPECT_EQ(gone.error().http_status, 404);
  EXPECT_EQ(server_.count("/gone.m4s"), 1u);

  // One fragment: besides the opening count of what was kept (nothing), one
  // report, after it.
  reports.clear();
  // Runs with the default pacing and not kFast, as the complete list of reports is compared below
  // and not just the last one.
  ASSERT_TRUE(mivo::ytdlp::download_dash_segments(
                  client(), {server_.url("/dash/init-stream1.m4s")}, {}, out("a"), nullptr, 1,
                  [&](auto n, auto b) { reports.emplace_back(n, b); }, TransferPacing{})
                  .has_value());
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {0, 0}, {1, fs::file_size(media().dir / "dash/init-stream1.m4s")}}));
}

// Fragments of distinct bytes served at "/frag/{i}.m4s".
struct ServedFragments {
  // Parallel lists: index i gives the path, the address and the bytes of the same fragment. The
  // joined string holds the bodies in that order, which is what a finished file must equal.
  std::vector<std::string> paths, urls, bodies;
  std::string joined;
  // The bytes of the first `n` fragments.
  std::uint64_t bytes_of_first(std::size_t n) const {
    // The count must not exceed the number of fragments, and 0 gives 0. With the sizes set in
    // serve_fragments the first three come to 40,000 + 41,000 + 42,000 = 123,000 bytes.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bodies[i].size();
    return sum;
  }
};

ServedFragments serve_fragments(mivo_test::HttpServer& server, std::size_t count) {
  ServedFragments f;
  for (std::size_t i = 0; i < count; ++i) {
    f.paths.push_back(fmt::format("/frag/{}.m4s", i));
    f.urls.push_back(server.url(f.paths.back()));
    // Each fragment has a length and a seed of its own, so a swapped, repeated or skipped one
    // changes the joined file.
    f.bodies.push_back(random_bytes(40'000 + 1'000 * i, static_cast<unsigned>(100 + i)));
    f.joined += f.bodies.back();
    server.on(f.paths.back(), HttpReply{.body = f.bodies.back()});
  }
  return f;
}

// A DASH transfer cancelled after some fragments keeps them; the next call
// (a new client and a new core, as after a restart) asks only for the
// fragments after the last whole one, the file ends as the fragments
// joined, and the task's first Progress already carries the kept bytes, at
// no speed of its own.
TEST_F(YtdlpTransfer, a_cancelled_dash_transfer_resumes_after_its_last_whole_fragment) {
  const ServedFragments frags = serve_fragments(server_, 8);
  std::atomic<bool> cancel{false};
  auto r = mivo::ytdlp::download_dash_segments(
      client(), frags.urls, {}, out("v.mp4"), &cancel, 1,
      [&](std::uint64_t n, std::uint64_t) {
        // Setting the flag at the third report gives an exact kept size, unlike in a direct
        // download. Anything of a later fragment is cut off again, so the file ends at 123,000
        // bytes.
        if (n >= 3) cancel = true;
      },
      kFast);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "cancelled");
  const std::uint64_t kept = frags.bytes_of_first(3);
  ASSERT_TRUE(fs::exists(out("v.mp4"))) << "a cancel keeps the whole fragments";
  EXPECT_EQ(fs::file_size(out("v.mp4")), kept);
  server_.clear_log();

  mivo_test::Sandbox core_box;
  mivo_test::CoreSession session(core_box);
  const std::string id = "0d6c2a4e-dash-resume";
  mivo::ytdlp::ProgressTarget target{session.core(), id, std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto restarted = mivo::ytdlp::make_stream_client();
  ASSERT_TRUE(restarted.has_value());
  // The same list of fragments is passed again. A different number of them would not fit the
  // record on disk and would start the file over.
  r = mivo::ytdlp::download_dash_segments(*restarted, frags.urls, {}, out("v.mp4"), nullptr, 1,
                                          mivo::ytdlp::dash_reporter(target, 0, frags.urls.size()), kFast);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, frags.joined.size());
  EXPECT_TRUE(read_bytes(out("v.mp4")) == frags.joined) << "the file is not the fragments joined";
  // Fragments 0 to 2 must not be asked for at all, and each of the other five exactly once.
  for (std::size_t i = 0; i < frags.paths.size(); ++i) {
    EXPECT_EQ(server_.count(frags.paths[i]), i < 3 ? 0u : 1u) << frags.paths[i];
  }

  ASSERT_TRUE(session.settle());
  const auto progress = session.events_of("Progress");
  ASSERT_FALSE(progress.empty());
  // In these events the "eta" field is compared with byte counts and not with a time: 123,000 in
  // the first one and the size of the whole file in the last.
  EXPECT_EQ(progress.front()["eta"], kept) << "the first report counts the kept bytes";
  EXPECT_EQ(progress.front()["speed"], 0) << "the kept bytes are no speed of this run";
  // Progress counts fragments and not bytes: 3 of 8 is 0.375, while 123,000 of 348,000 bytes would
  // be about 0.353.
  EXPECT_DOUBLE_EQ(progress.front()["progress"].get<double>(), 3.0 / 8.0);
  EXPECT_EQ(progress.back()["eta"], frags.joined.size());
}

// What a DASH transfer keeps of the file an earlier one left: the whole
// fragments its record names (the file cut back to them), or nothing when
// the record does not fit the stream or the file.
TEST_F(YtdlpTransfer, a_dash_part_file_is_continued_only_as_far_as_its_record_fits) {
  const ServedFragments frags = serve_fragments(server_, 6);
  const std::string& joined = frags.joined;
  const std::uint64_t three = frags.bytes_of_first(3);
  using mivo::FragmentRecord;
  // A record reads as the number of fragments in the stream, how many of them are whole in the
  // file, and the bytes these take: {6, 3, 123000} here. In first_fetched, 0 means that the file
  // starts over and 6 that no fragment is requested.
  struct Case {
    const char* what;
    std::string on_disk;                   // the file left
    std::optional<FragmentRecord> record;  // its record
    std::size_t first_fetched;             // the first fragment asked for
  } cases[] = {
      {"three whole fragments", joined.substr(0, three), FragmentRecord{6, 3, three}, 3},
      {"and the tail of a fourth, cut back", joined.substr(0, three + 5000), FragmentRecord{6, 3, three}, 3},
      {"every fragment whole", joined, FragmentRecord{6, 6, joined.size()}, 6},
      {"a record of another fragment count", joined.substr(0, three), FragmentRecord{7, 3, three}, 0},
      {"a file shorter than its record", joined.substr(0, three - 1), FragmentRecord{6, 3, three}, 0},
      {"no record", joined.substr(0, three), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(out("v.mp4"), c.on_disk);
    // The case before leaves the record of a complete file. Cleared first, so that the case
    // without a record really runs without one.
    mivo::clear_fragment_record(out("v.mp4"));
    if (c.record) mivo::write_fragment_record(out("v.mp4"), *c.record);
    server_.clear_log();
    auto r = mivo::ytdlp::download_dash_segments(client(), frags.urls, {}, out("v.mp4"), nullptr, 1, {}, kFast);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, joined.size());
    EXPECT_TRUE(read_bytes(out("v.mp4")) == joined) << "the file is not the fragments joined";
    // One rule covers all the cases: nothing before first_fetched is requested, and everything
    // from there on is requested once. For the complete file this means no request at all.
    for (std::size_t i = 0; i < frags.paths.size(); ++i) {
      EXPECT_EQ(server_.count(frags.paths[i]), i < c.first_fetched ? 0u : 1u) << frags.paths[i];
    }
    EXPECT_EQ(mivo::read_fragment_record(out("v.mp4")), (FragmentRecord{6, 6, joined.size()}))
        << "a complete file's record says so, and no later run fetches it again";
  }
}

// Of the five languages asked for just one file comes back. " EN " repeats "en" once trimmed and
// lower-cased, "de" has an empty body, "fr" answers 404 and "xx" is not offered. None of these
// ends the call or shows up as an error.
TEST_F(YtdlpTransfer, subtitles_are_chosen_once_per_language_and_failures_are_skipped) {
  server_.on("/en.vtt", HttpReply{.body = kVtt});
  server_.on("/empty.vtt", HttpReply{.body = ""});
  server_.on("/missing.vtt", HttpReply{.status = 404});
  using mivo::ytdlp::SubtitleTrack;
  // English is offered twice, by hand and automatic (the last field). The check of is_auto below
  // expects the one that is not automatic.
  std::vector<SubtitleTrack> offered = {
      {"en", "English", "vtt", server_.url("/en.vtt"), false},
      {"de", std::nullopt, "vtt", server_.url("/empty.vtt"), false},
      {"fr", std::nullopt, "vtt", server_.url("/missing.vtt"), false},
      {"en", std::nullopt, "vtt", server_.url("/en.vtt"), true},
  };
  mivo::ytdlp::VideoFormat video;
  // Only Referer can be sent as it stands. A line break in a name or value would end the header
  // line early and turn the rest into a line of its own, so the checks below look for both
  // "X-Evil" and "Injected" in the request.
  video.http_headers = {{"Referer", "http://page/"}, {"Bad\nName", "x"}, {"X-Evil", "a\r\nInjected: 1"}};
  video.cookies = "sid=1";
  auto got = mivo::ytdlp::download_selected_subtitles(client(), offered, {"en", " EN ", "de", "fr", "xx"}, box_.path(),
                                                      video, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, box_.path() / "sub_0_en.vtt");
  EXPECT_EQ(read_bytes(got[0].first), kVtt);
  EXPECT_FALSE(got[0].second.is_auto);
  auto req = server_.requests("/en.vtt").at(0);
  EXPECT_EQ(req.header("Referer"), "http://page/");
  EXPECT_EQ(req.header("Cookie"), "sid=1");
  EXPECT_FALSE(req.header("X-Evil"));
  EXPECT_FALSE(req.header("Injected"));
  // A track that fails must not leave an empty file behind under its name.
  EXPECT_FALSE(fs::exists(box_.path() / "sub_1_de.vtt"));

  // Called directly, a single download does report why it failed, while the selection above just
  // leaves the track out.
  EXPECT_EQ(mivo::ytdlp::download_subtitle(client(), server_.url("/empty.vtt"), {}, out("e")).error(), "empty body");
  const auto missing = mivo::ytdlp::download_subtitle(client(), server_.url("/missing.vtt"), {}, out("m"));
  EXPECT_EQ(missing.error().text, "HTTP 404 Not Found");
  EXPECT_EQ(missing.error().http_status, 404);
  // Set before the call starts. A cancelled selection gives an empty list and no error.
  std::atomic<bool> cancel{true};
  EXPECT_TRUE(
      mivo::ytdlp::download_selected_subtitles(client(), offered, {"en"}, box_.path(), std::nullopt, &cancel).empty());
}

// Every kind of transfer keeps to the user's speed limit: each case gets a
// fresh limit of 1,000,000 bytes per second and moves 2,500,000 bytes.
TEST_F(YtdlpTransfer, ranges_fragments_and_subtitles_keep_to_the_speed_limit) {
  std::string body(2'500'000, 'v');
  server_.on("/big.bin", HttpReply{.body = body});
  // Five fragments of 500,000 bytes add up to the same 2,500,000 as the single body, so one time
  // bound fits every case.
  for (int i = 0; i < 5; ++i) server_.on(fmt::format("/f{}.m4s", i), HttpReply{.body = body.substr(0, 500'000)});
  server_.on("/en.vtt", HttpReply{.body = "WEBVTT\n\n" + body});
  // The limiter is global to the process, so one left in place would slow the tests that follow.
  // The destructor clears it even when a failed ASSERT returns early from the test.
  struct NoLimitAfterwards {
    ~NoLimitAfterwards() { mivo::update_global_limiter_static(nullptr); }
  } no_limit_afterwards;
  const std::vector<std::string> fragments = {server_.url("/f0.m4s"), server_.url("/f1.m4s"), server_.url("/f2.m4s"),
                                              server_.url("/f3.m4s"), server_.url("/f4.m4s")};
  struct Case {
    const char* what;
    std::function<bool()> fetch;
  } cases[] = {
      {"byte ranges",
       [&] {
         return mivo::ytdlp::download_direct(client(), server_.url("/big.bin"), {}, out("r"), nullptr, 1, {}, kFast)
             .has_value();
       }},
      {"DASH fragments",
       [&] {
         return mivo::ytdlp::download_dash_segments(client(), fragments, {}, out("d"), nullptr, 1, {}, kFast)
             .has_value();
       }},
      {"a subtitle",
       [&] { return mivo::ytdlp::download_subtitle(client(), server_.url("/en.vtt"), {}, out("s.vtt")).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new limiter starts with a full bucket. If the cases shared one, the bucket drained by one
    // case would change the time the next one takes.
    mivo::update_global_limiter_static(mivo::make_rate_limiter(1'000'000));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.fetch());
    // One second's worth from the full bucket, the rest at no more than
    // the limit (with room for a loaded machine's jitter).
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5 / 1.3);
  }
}

TEST_F(YtdlpTransfer, an_hls_subtitle_rendition_is_its_segments_joined_or_left_out) {
  server_.serve_dir("/m/", media().dir);
  // The head lines go in before the first segment, where a tag such as EXT-X-MAP applies to all
  // the segments. The closing ENDLIST marks the playlist as complete, so there is nothing to
  // reload.
  auto playlist = [](std::vector<std::string> uris, std::string head = "") {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + head;
    for (const auto& u : uris) text += "#EXTINF:1.0,\n" + u + "\n";
    return text + "#EXT-X-ENDLIST\n";
  };
  server_.on("/s/a.vtt", HttpReply{.body = "WEBVTT\n\n00:00.000 --> 00:01.000\nfirst\n"});
  // Repeats the cue of a.vtt before its own, as segments do when a cue spans their border. Joined,
  // the shared cue has to appear once.
  server_.on("/s/b.vtt",
             HttpReply{.body = "WEBVTT\n\n00:00.000 --> 00:01.000\nfirst\n\n00:01.000 --> 00:02.000\nsecond\n"});
  // Valid WebVTT without a single cue. A rendition made up of such segments counts as a failure
  // and not as an empty subtitle.
  server_.on("/s/blank.vtt", HttpReply{.body = "WEBVTT\n"});
  server_.on("/s/joined.m3u8", HttpReply{.body = playlist({"a.vtt", "b.vtt"})});
  // The first segment is fine and the second does not exist. Segments are numbered from 0, so the
  // error names segment 1, and the part already fetched must not be kept.
  server_.on("/s/missing.m3u8", HttpReply{.body = playlist({"a.vtt", "gone.vtt"})});
  server_.on("/s/blank.m3u8", HttpReply{.body = playlist({"blank.vtt", "blank.vtt"})});
  server_.on("/s/ts.m3u8", HttpReply{.body = playlist({"/m/hls_v/index0.ts"})});
  // The one segment is good WebVTT, so it is the EXT-X-MAP tag that gets the playlist turned down.
  server_.on("/s/fmp4.m3u8", HttpReply{.body = playlist({"a.vtt"}, "#EXT-X-MAP:URI=\"init.mp4\"\n")});
  server_.on("/s/master.m3u8", HttpReply{.body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\njoined.m3u8\n"});
  struct Case {
    std::string path;
    std::optional<std::string> error;  // none: kept
  } cases[] = {
      {"/m/hls_sub/stream_0_vtt.m3u8", std::nullopt},
      {"/s/joined.m3u8", std::nullopt},
      {"/s/missing.m3u8", "HLS subtitles: segment 1: HTTP 404 Not Found"},
      {"/s/blank.m3u8", "HLS subtitles: no cues"},
      {"/s/ts.m3u8", "HLS subtitles: segment 0 is not WebVTT"},
      {"/s/fmp4.m3u8", "HLS subtitles: segments in fragmented MP4, not WebVTT text"},
      {"/s/master.m3u8", "HLS subtitles: a master playlist, not a rendition"},
  };
  for (const auto& c : cases) {
    // A rendition kept by an earlier case would make the check that a failed one leaves no file go
    // wrong.
    fs::remove(out("sub.vtt"));
    auto r =
        mivo::ytdlp::download_subtitle(client(), server_.url(c.path), {{"Referer", "http://page/"}}, out("sub.vtt"));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().text, *c.error) << c.path;
      EXPECT_FALSE(fs::exists(out("sub.vtt"))) << c.path;
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    }
  }
  // The caller's headers have to reach the segments too, and not just the playlist. The first
  // request for b.vtt comes from the loop, where the Referer was passed.
  EXPECT_EQ(server_.requests("/s/b.vtt").at(0).header("Referer"), "http://page/");
  // The last kept rendition, as written.
  ASSERT_TRUE(mivo::ytdlp::download_subtitle(client(), server_.url("/s/joined.m3u8"), {}, out("sub.vtt")).has_value());
  // The cue found in both segments is written once, under a single WEBVTT header, and the short
  // times 00:00.000 are written out with hours.
  EXPECT_EQ(read_bytes(out("sub.vtt")),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nfirst\n\n00:00:01.000 --> 00:00:02.000\nsecond\n");

  // In the chosen tracks: the rendition that cannot be joined is left out.
  using mivo::ytdlp::SubtitleTrack;
  std::vector<SubtitleTrack> offered = {{"en", std::nullopt, "vtt", server_.url("/m/hls_sub/stream_0_vtt.m3u8"), false},
                                        {"de", std::nullopt, "vtt", server_.url("/s/blank.m3u8"), false}};
  auto got =
      mivo::ytdlp::download_selected_subtitles(client(), offered, {"en", "de"}, box_.path(), std::nullopt, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.lang_code, "en");
  const std::string en = read_bytes(got[0].first);
  EXPECT_TRUE(en.starts_with("WEBVTT\n\n")) << en;
  EXPECT_NE(en.find("Hello there"), std::string::npos) << en;
  EXPECT_NE(en.find("General Kenobi"), std::string::npos) << en;
  // Any playlist tag in the file would mean that the playlist itself was saved in place of its
  // segments.
  EXPECT_EQ(en.find("#EXT"), std::string::npos) << en;
}

// The total counts only when everything after the slash is a number: "12x" gives none, not 12, and
// neither does "*" or a missing slash. A 416 still tells the total, so its 99 is taken although
// the request failed.
TEST_F(YtdlpTransfer, the_probe_reads_the_total_after_the_slash_whatever_the_status) {
  struct Case {
    std::string content_range;
    int status;
    std::optional<std::uint64_t> total;
  } cases[] = {{"bytes 0-0/1234", 206, 1234},
               {"bytes */99", 416, 99},
               {"bytes 0-0/*", 206, std::nullopt},
               {"bytes 0-0", 206, std::nullopt},
               {"bytes 0-0/12x", 206, std::nullopt}};
  for (const auto& c : cases) {
    server_.on(
        "/p",
        HttpReply{.status = c.status, .headers = {{"Content-Range", c.content_range}}, .body = "x", .ranges = false});
    EXPECT_EQ(mivo::ytdlp::probe_content_length(client(), server_.url("/p"), {}), c.total) << c.content_range;
  }
  // Without a Content-Range there is no total. The one-byte body of this 200 is not taken as the
  // length of the file.
  server_.on("/none", HttpReply{.body = "x", .ranges = false});
  EXPECT_FALSE(mivo::ytdlp::probe_content_length(client(), server_.url("/none"), {}));
}

TEST(YtdlpSpeed, averages_over_the_last_three_seconds) {
  // Each sample pairs a time with the running byte total, not with the bytes since the last one.
  // The times are passed in, so the test need not sleep. The speed is the growth since the oldest
  // sample kept, divided by the time between them: 3000 bytes after two seconds gives 1500.
  mivo::SpeedEstimator w;
  auto t0 = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  EXPECT_EQ(w.add(t0, 0), 0u);                           // one sample
  // A second sample at the same instant would mean dividing by zero, so the answer has to be 0.
  EXPECT_EQ(w.add(t0, 0), 0u);                           // no time passed
  EXPECT_EQ(w.add(t0 + milliseconds(50), 500), 10000u);  // 500 bytes in 50 ms
  EXPECT_EQ(w.add(t0 + milliseconds(1000), 1000), 1000u);
  EXPECT_EQ(w.add(t0 + milliseconds(2000), 3000), 1500u);
  // t0 and t0+50 ms are older than 3 s now: the oldest left is t0+1 s.
  EXPECT_EQ(w.add(t0 + milliseconds(3100), 5000), 1904u);  // (5000-1000)/2.1, truncated
}

// A transfer's outcome without its byte count.
mivo::Status outcome(const mivo::Result<std::uint64_t>& r) {
  // Direct and DASH downloads return a byte count and subtitles just a status. Dropping the count
  // lets one table of cases hold them all, with the error passed on as it is.
  if (!r) return mivo::fail(r.error());
  return {};
}

// A fragment is written to the file as it arrives, never held whole in
// memory; one that breaks off part-way is cut off the file again, which
// then ends at its last whole fragment, as its record says.
TEST_F(YtdlpTransfer, a_fragment_reaches_the_file_as_it_arrives_and_a_broken_one_is_cut_off) {
  const std::string first = random_bytes(50'000, 21);
  const std::string second = random_bytes(6 * 1024 * 1024, 22);
  server_.on("/f0.m4s", HttpReply{.body = first});
  // Sends 5 of its 6 MiB at 1 MiB per second and then breaks off. The pace leaves about five
  // seconds in which the growing file can be watched.
  server_.on("/f1.m4s", HttpReply{.body = second, .cut_after = 5 * 1024 * 1024, .bytes_per_second = 1024 * 1024});
  // Runs on a thread of its own so that the test can look at the file meanwhile. The lambda uses
  // the test's locals by reference, so the result is collected before they go out of scope.
  auto running = std::async(std::launch::async, [&] {
    return mivo::ytdlp::download_dash_segments(client(), {server_.url("/f0.m4s"), server_.url("/f1.m4s")}, {},
                                               out("v.mp4"), nullptr, 1, {}, kFast);
  });
  // While the second fragment arrives, its bytes are on disk already.
  bool seen_on_disk = false;
  mivo_test::poll_until(
      [&] {
        std::error_code ec;
        // The file may not exist yet. On an error file_size returns the largest possible number,
        // which would pass the comparison, so the error code has to be checked as well. The
        // threshold means that over 1 MiB of the second fragment is on disk.
        seen_on_disk = fs::file_size(out("v.mp4"), ec) > first.size() + 1024 * 1024 && !ec;
        // Also stops once the download has ended, so that one which never shows its bytes fails
        // right away and not after the whole two minutes.
        return seen_on_disk || running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(120));
  const auto r = running.get();
  EXPECT_TRUE(seen_on_disk) << "the fragment was held back until it was whole";
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("read fragment 1: ")) << r.error();
  EXPECT_TRUE(read_bytes(out("v.mp4")) == first) << "the broken fragment stays on disk";
  // Of two fragments one is whole, at 50,000 bytes. The record has to match the file as cut back,
  // or the next run could not continue from it.
  EXPECT_EQ(mivo::read_fragment_record(out("v.mp4")), (mivo::FragmentRecord{2, 1, first.size()}));
}

// No server brings more than an item of its kind can be: an answer past
// its announced length, or past the ceiling of its kind where it announces
// none, fails as TooLarge, and what it brought is not kept.
TEST_F(YtdlpTransfer, an_answer_past_its_ceiling_fails_as_too_large_and_is_not_kept) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  TransferPacing pacing = kFast;
  pacing.item_ceiling = kMiB;
  const std::string first = random_bytes(40'000, 31);
  const std::string endless = random_bytes(3 * kMiB, 32);  // as good as endless, past every ceiling here
  // Answers that end with the connection, with no length of their own.
  mivo_test::RawHttpServer raw([&](const std::string& head) -> std::string {
    // Holds the blank line that ends the headers, so it has to come after all the others. With no
    // Content-Length, the end of the connection is the end of the body.
    const std::string close = "Connection: close\r\n\r\n";
    if (head.starts_with("GET /f0 "))
      return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", first.size()) + first;
    if (head.starts_with("GET /range ")) {
      // The probe gets a total of "*", so the client learns no size that could bound the range
      // that follows.
      if (head.find("Range: bytes=0-0\r\n") != std::string::npos) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/*\r\nContent-Length: 1\r\n\r\nx";
      }
      // Announces bytes 0 to 999, which is 1000, and sends 3 MiB. The announced length is the
      // bound here and not the item ceiling, as the error text shows.
      return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/*\r\n" + close + endless;
    }
    // Serves both /f1 and /whole. The same 3 MiB are too much for a fragment under a 1 MiB ceiling
    // and fine for a whole video.
    return "HTTP/1.1 200 OK\r\n" + close + endless;
  });
  // The header's 8 bytes on top of a filler as long as the limit take the body just past it.
  server_.on("/big.vtt", HttpReply{.body = "WEBVTT\n\n" + std::string(mivo::body_limit::kSubtitle, 'x')});
  // One segment of 22 MiB stays within the 64 MiB for a subtitle, and so do two with 44. The third
  // brings the sum to 66, so the error has to name segment 2.
  std::string segment = "WEBVTT\n\n00:00.000 --> 00:01.000\n" + std::string(22 * kMiB, 'y') + "\n";
  server_.on("/seg.vtt", HttpReply{.body = std::move(segment)});
  server_.on("/subs.m3u8",
             HttpReply{.body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg.vtt\n#EXTINF:1.0,\nseg.vtt\n"
                               "#EXTINF:1.0,\nseg.vtt\n#EXT-X-ENDLIST\n"});
  struct Case {
    const char* what;
    std::function<mivo::Status()> fetch;
    std::string error;
    fs::path file;
    // An empty string means that the file is there with nothing in it, as for the range that ran
    // over. No value means that there must be no file.
    std::optional<std::string> kept;  // what is left of the file; none: no file
  };
  const std::vector<Case> cases = {
      {"a fragment of no length past the fragment ceiling",
       [&] {
         return outcome(mivo::ytdlp::download_dash_segments(client(), {raw.url("/f0"), raw.url("/f1")}, {},
                                                            out("d.mp4"), nullptr, 3, {}, pacing));
       },
       "the server sent more than 1 MiB for fragment 1", out("d.mp4"), first},
      {"a range answered past its Content-Range",
       [&] {
         return outcome(
             mivo::ytdlp::download_direct(client(), raw.url("/range"), {}, out("r.mp4"), nullptr, 3, {}, pacing));
       },
       "the server sent more than 1000 bytes for range bytes=0-10485759", out("r.mp4"), ""},
      {"a subtitle past the subtitle ceiling",
       [&] { return mivo::ytdlp::download_subtitle(client(), server_.url("/big.vtt"), {}, out("s.vtt")); },
       "the server sent more than 64 MiB for the subtitle", out("s.vtt"), std::nullopt},
      {"an HLS subtitle rendition whose segments together pass it",
       [&] { return mivo::ytdlp::download_subtitle(client(), server_.url("/subs.m3u8"), {}, out("h.vtt")); },
       "HLS subtitles: segment 2: the server sent more than 64 MiB for the subtitle", out("h.vtt"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const mivo::Status r = c.fetch();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, mivo::FailureKind::TooLarge);
    if (c.kept) {
      EXPECT_TRUE(read_bytes(c.file) == *c.kept) << "what ran past its ceiling is not kept";
    } else {
      EXPECT_FALSE(fs::exists(c.file));
    }
  }
  // The failed fragment must not be counted as whole: the record still says one of two, ending
  // where the first one ends.
  EXPECT_EQ(mivo::read_fragment_record(out("d.mp4")), (mivo::FragmentRecord{2, 1, first.size()}));

  // A whole video may be any size: sent whole with no length, it is taken
  // until it ends (the disk's reserve is its bound).
  const mivo::Status whole =
      outcome(mivo::ytdlp::download_direct(client(), raw.url("/whole"), {}, out("w.mp4"), nullptr, 3, {}, pacing));
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_TRUE(read_bytes(out("w.mp4")) == endless);

  const auto heads = raw.heads();
  // The space after the path keeps longer paths from matching. Three attempts were allowed, so a
  // count of one shows that the failure is not retried.
  EXPECT_EQ(std::count_if(heads.begin(), heads.end(), [](const std::string& h) { return h.starts_with("GET /f1 "); }),
            1)
      << "a fragment past its ceiling is not asked for again";
}

// A whole answer ends the file whatever its 2xx status: a server that
// answers every range with the whole file, as 203 and of no length, is read
// once, not asked again and again.
TEST_F(YtdlpTransfer, a_whole_answer_of_no_length_ends_the_file_whatever_its_2xx_status) {
  const std::string body = random_bytes(300'000, 61);
  mivo_test::RawHttpServer raw([&](const std::string&) {
    return "HTTP/1.1 203 Non-Authoritative Information\r\nConnection: close\r\n\r\n" + body;
  });
  std::atomic<bool> cancel{false};
  // Run on another thread, so that a download which never stops asking can still be ended by the
  // flag and fail the test without hanging it.
  auto running = std::async(std::launch::async, [&] {
    return mivo::ytdlp::download_direct(client(), raw.url("/whole"), {}, out("w.mp4"), &cancel, 1, {}, kFast);
  });
  const bool ended = running.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  cancel = true;  // a transfer that keeps asking is stopped, so the case ends either way
  // Waits for the thread before the first ASSERT, as a failed one returns from the test while the
  // download could still be using its locals.
  const auto r = running.get();
  ASSERT_TRUE(ended) << "the whole file was asked for again and again";
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, body.size());
  EXPECT_TRUE(read_bytes(out("w.mp4")) == body);
  // The probe was answered with the whole file as well, but that body is not used as the download.
  // The range after it brings the file.
  EXPECT_EQ(raw.heads().size(), 2u) << "the probe and one range";
}

// A transfer that would leave its folder's disk without the reserve stops
// as a full disk, naming the folder, keeps what it has, and its next run
// (Retry) continues from it once room is freed, to the server's bytes.
TEST_F(YtdlpTransfer, a_full_disk_stops_a_transfer_at_the_reserve_and_retry_completes_it) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The room above the reserve is 8 MiB and the larger files take 6 MiB. A download fits into the
  // empty file system and fails only once the filler has taken up room.
  mivo_test::SmallFileSystem disk(box_.path() / "small", mivo::kDiskReserve + 8 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  const std::string whole = random_bytes(6 * kMiB, 41);
  server_.on("/big.bin", HttpReply{.headers = {{"ETag", "\"v1\""}}, .body = whole});
  // Built like serve_fragments but with 2 MiB each, so that the 3 MiB left free run out before the
  // 6 MiB are in. The lambda is called on the spot, which lets the result be const.
  const ServedFragments frags = [&] {
    ServedFragments f;
    for (std::size_t i = 0; i < 3; ++i) {
      f.paths.push_back(fmt::format("/frag/{}.m4s", i));
      f.urls.push_back(server_.url(f.paths.back()));
      f.bodies.push_back(random_bytes(2 * kMiB, static_cast<unsigned>(50 + i)));
      f.joined += f.bodies.back();
      server_.on(f.paths.back(), HttpReply{.body = f.bodies.back()});
    }
    return f;
  }();
  // More than twice the 100,000 bytes left free in its case.
  server_.on("/en.vtt", HttpReply{.body = std::string(kVtt) + std::string(200'000, ' ')});
  struct Case {
    const char* what;
    std::uint64_t left;  // free bytes above the reserve when it starts
    std::function<mivo::Status()> fetch;
    fs::path file;
    std::string expected;
  };
  const fs::path dir = disk.path();
  const std::vector<Case> cases = {
      {"byte ranges", 3 * kMiB,
       [&]() -> mivo::Status {
         auto r =
             mivo::ytdlp::download_direct(client(), server_.url("/big.bin"), {}, dir / "r.mp4", nullptr, 1, {}, kFast);
         if (!r) return mivo::fail(r.error());
         return {};
       },
       dir / "r.mp4", whole},
      {"DASH fragments", 3 * kMiB,
       [&] {
         return outcome(
             mivo::ytdlp::download_dash_segments(client(), frags.urls, {}, dir / "d.mp4", nullptr, 1, {}, kFast));
       },
       dir / "d.mp4", frags.joined},
      {"a subtitle", 100'000,
       [&] { return mivo::ytdlp::download_subtitle(client(), server_.url("/en.vtt"), {}, dir / "s.vtt"); },
       dir / "s.vtt", std::string(kVtt) + std::string(200'000, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves the reserve plus the case's own margin free, so that the transfer hits the limit
    // part-way and not at once.
    disk.fill(dir / "filler", mivo::kDiskReserve + c.left);
    const mivo::Status first = c.fetch();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, mivo::FailureKind::DiskFull) << first.error();
    // The error names the folder and not the file being written.
    EXPECT_EQ(first.error().path, dir.string());
    // Allows the transfer to dip up to 64 KiB below the reserve.
    EXPECT_GE(fs::space(dir).available, mivo::kDiskReserve - 64 * 1024) << "the reserve is left free";
    // A missing file counts as nothing kept. The retry then starts from the beginning, and the
    // checks on what is fetched again are skipped.
    const std::uint64_t kept = fs::exists(c.file) ? fs::file_size(c.file) : 0;
    if (kept > 0) EXPECT_TRUE(read_bytes(c.file) == c.expected.substr(0, kept)) << "what is kept is the server's";

    fs::remove(dir / "filler");
    // Clears the requests of the failed run, so that the checks below see just those of the retry.
    server_.clear_log();
    const mivo::Status again = c.fetch();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(read_bytes(c.file) == c.expected);
    if (kept > 0) {
      // Only the rest is fetched.
      for (const auto& req : server_.requests()) EXPECT_NE(req.header("Range"), "bytes=0-10485759") << req.path;
      EXPECT_EQ(server_.count(frags.paths[0]), 0u);
    }
    // Frees the room for the next case. With 6 of the 8 MiB still taken, the filler could not
    // leave 3 MiB above the reserve.
    fs::remove(c.file);
  }
}

}  // namespace
