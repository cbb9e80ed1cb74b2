// The segment downloader against a local scripted server: resume, retries
// and their pauses (on a fake clock), the dead-link and protected-stream
// rules, the sweep, decryption, byte ranges and which headers go where.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "mivo/base64.hpp"
#include "mivo/m3u8_crypto.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/m3u8_segments.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/sandbox.hpp"
#include "aes128.hpp"
#include "fake_clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
namespace crypto = mivo::crypto;
using m3u8_test::FakeClock;
using mivo_test::HttpReply;
using mivo_test::HttpServer;

HttpReply reply(std::string body, int status = 200) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Segment bytes that look like MPEG-TS (a sync byte every 188 bytes).
std::string ts_payload(int seed, std::size_t packets = 3) {
  std::string data(188 * packets, static_cast<char>('a' + seed % 26));
  for (std::size_t i = 0; i < packets; ++i) data[i * 188] = 0x47;
  return data;
}

class SegmentsTest : public ::testing::Test {
 protected:
  // A playlist of `n` segments "/s{i}.ts" on the server.
  MediaPlaylist playlist(std::size_t n) {
    MediaPlaylist p;
    p.base_url = server.url("/index.m3u8");
    for (std::size_t i = 0; i < n; ++i) {
      Segment s;
      s.index = i;
      s.url = server.url(fmt::format("/s{}.ts", i));
      s.duration = 2;
      s.sequence = i;
      p.segments.push_back(s);
    }
    return p;
  }
  void serve_all(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) server.on(fmt::format("/s{}.ts", i), reply(ts_payload(int(i))));
  }
  SegmentJob job_for(const MediaPlaylist& p, unsigned concurrency = 3) {
    SegmentJob job;
    job.playlist = &p;
    job.scope = CredentialScope::for_url(p.base_url);
    job.folder = folder();
    job.concurrency = concurrency;
    job.cancel = cancel;
    job.clock = &clock;
    return job;
  }
  fs::path folder() const { return box.path() / "segments"; }
  std::string file(std::size_t i) const { return mivo_test::Sandbox::read(folder() / fmt::format("{:06}.ts", i)); }

  mivo_test::Sandbox box;
  HttpServer server;
  FakeClock clock;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SegmentsTest, downloads_every_segment_in_index_order_with_progress_and_callbacks) {
  MediaPlaylist p = playlist(6);
  p.segments[3].discontinuity_index = 1;
  p.segments[4].discontinuity_index = 1;
  p.segments[5].discontinuity_index = 2;
  serve_all(6);
  std::mutex m;
  std::vector<std::uint64_t> ready;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> firsts;
  std::uint64_t last_done = 0, max_bytes = 0, calls = 0;
  SegmentJob job = job_for(p, 4);
  job.callbacks.progress = [&](std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
    std::lock_guard lock(m);
    EXPECT_EQ(total, 6u);
    last_done = std::max(last_done, done);
    max_bytes = std::max(max_bytes, bytes);
    ++calls;
  };
  job.callbacks.segment_ready = [&](std::uint64_t i) {
    std::lock_guard lock(m);
    ready.push_back(i);
  };
  job.callbacks.first_of_group = [&](std::uint64_t index, std::uint64_t disc, const fs::path& f) {
    std::lock_guard lock(m);
    EXPECT_TRUE(fs::exists(f));
    firsts.emplace_back(disc, index);
  };
  auto files = download_segments(job);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*files)[i], folder() / fmt::format("{:06}.ts", i));
    EXPECT_EQ(file(i), ts_payload(int(i)));
  }
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(ready, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  std::sort(firsts.begin(), firsts.end());
  ASSERT_EQ(firsts.size(), 3u);  // one per discontinuity group
  EXPECT_EQ(firsts[0].first, 0u);
  EXPECT_EQ(firsts[1].first, 1u);
  EXPECT_EQ(firsts[2], (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
  EXPECT_EQ(last_done, 6u);
  EXPECT_EQ(max_bytes, 6u * 188 * 3);
  EXPECT_GE(calls, 1u + 6u + 6u);  // the start, one per chunk at least, one per finished file
  EXPECT_TRUE(clock.sleeps().empty());
  for (const auto& entry : fs::directory_iterator(folder())) EXPECT_EQ(entry.path().extension(), ".ts");
}

TEST_F(SegmentsTest, resumes_from_the_files_on_disk_and_refetches_empty_ones) {
  MediaPlaylist p = playlist(10);
  serve_all(10);
  fs::create_directories(folder());
  for (int i = 0; i < 5; ++i) box.write(fmt::format("segments/{:06}.ts", i), i == 3 ? "" : "kept");
  box.write("segments/000007.ts.part", "half");
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> first;
  SegmentJob job = job_for(p);
  job.callbacks.progress = [&](std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
    if (first.empty()) first.emplace_back(done, total, bytes);
  };
  auto files = download_segments(job);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], std::make_tuple(5u, 10u, 0u));  // the empty file still counts as a ".ts"
  EXPECT_EQ(files->size(), 10u);
  for (int i : {0, 1, 2, 4}) {
    EXPECT_EQ(server.count(fmt::format("/s{}.ts", i)), 0u) << i;
    EXPECT_EQ(file(i), "kept");
  }
  EXPECT_EQ(server.count("/s3.ts"), 1u);
  EXPECT_EQ(file(3), ts_payload(3));
  EXPECT_EQ(file(7), ts_payload(7));
  EXPECT_FALSE(fs::exists(folder() / "000007.ts.part"));
}

TEST_F(SegmentsTest, all_forbidden_from_the_start_is_content_protected) {
  MediaPlaylist p = playlist(5);
  for (int i = 0; i < 5; ++i) server.on(fmt::format("/s{}.ts", i), reply("no", 403));
  auto files = download_segments(job_for(p, 1));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text, "content protected");
  EXPECT_TRUE(cancel->load());
  // Three protected failures give a five-segment stream up; each had its
  // three attempts, paused by the per-index back-off.
  EXPECT_EQ(server.count("/s0.ts"), 3u);
  EXPECT_EQ(server.count("/s2.ts"), 3u);
  auto sleeps = clock.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), retry_backoff(1, 0).count()), 1);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), retry_backoff(2, 1).count()), 1);
}

TEST_F(SegmentsTest, a_stream_that_dies_midway_is_a_link_expired) {
  MediaPlaylist p = playlist(100);
  for (int i = 0; i < 100; ++i) server.on(fmt::format("/s{}.ts", i), i < 40 ? reply(ts_payload(i)) : reply("", 404));
  clock.real_pause = true;
  auto files = download_segments(job_for(p, 1));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text, "link expired");
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(server.count("/s44.ts"), 3u);           // the fifth protected failure gives up
  EXPECT_EQ(server.count("/s70.ts"), 0u);           // long before the end
  EXPECT_TRUE(fs::exists(folder() / "000039.ts"));  // finished segments stay for a later run
}

TEST_F(SegmentsTest, other_failures_are_swept_one_at_a_time_at_the_end) {
  MediaPlaylist p = playlist(4);
  serve_all(4);
  // Three attempts answer 500 (not a protected failure); the sweep's fourth succeeds.
  server.on("/s1.ts", mivo_test::in_turn({reply("", 500), reply("", 500), reply("", 500), reply(ts_payload(1))}));
  // An empty 2xx body is a failed attempt, retried, never a finished segment.
  server.on("/s2.ts", mivo_test::in_turn({reply(""), reply(ts_payload(2))}));
  std::vector<std::uint64_t> ready;
  std::mutex m;
  SegmentJob job = job_for(p, 2);
  job.callbacks.segment_ready = [&](std::uint64_t i) {
    std::lock_guard lock(m);
    ready.push_back(i);
  };
  auto files = download_segments(job);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), 4u);
  EXPECT_EQ(file(1), ts_payload(1));
  EXPECT_EQ(file(2), ts_payload(2));
  EXPECT_EQ(server.count("/s1.ts"), 4u);
  EXPECT_EQ(server.count("/s2.ts"), 2u);
  EXPECT_EQ(std::count(ready.begin(), ready.end(), 1u), 1);
  auto sleeps = clock.sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 750u), sleeps.end());
}

TEST_F(SegmentsTest, the_sweep_stops_after_eight_failures_in_a_row) {
  MediaPlaylist p = playlist(12);
  for (int i = 0; i < 12; ++i) server.on(fmt::format("/s{}.ts", i), reply("", 503));
  auto files = download_segments(job_for(p, 3));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text, "GET " + server.url("/s0.ts") + " returned 503 Service Unavailable");
  // Three attempts in the main pass and three more in the sweep for the
  // first eight; the sweep gave up before the rest.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(server.count(fmt::format("/s{}.ts", i)), 6u) << i;
  for (int i = 8; i < 12; ++i) EXPECT_EQ(server.count(fmt::format("/s{}.ts", i)), 3u) << i;
  EXPECT_FALSE(cancel->load());
}

TEST_F(SegmentsTest, every_fourth_segment_failing_in_a_row_pauses_the_next_request_four_seconds) {
  MediaPlaylist p = playlist(9);
  for (int i = 0; i < 9; ++i) server.on(fmt::format("/s{}.ts", i), reply("", 500));
  auto files = download_segments(job_for(p, 1));
  ASSERT_FALSE(files);
  // One at a time, so nothing else moves the clock: the requests of
  // segments 4 and 8 each wait out the whole pause (the retry pauses are
  // 2 to 3 s and 6 to 9 s, the sweep's 750 ms comes before its own gate).
  auto sleeps = clock.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 4000u), 2);
  const auto first_pause = std::find(sleeps.begin(), sleeps.end(), 4000u);
  ASSERT_NE(first_pause, sleeps.end());
  // Four segments of three attempts each (two retry pauses per segment)
  // come before it.
  EXPECT_EQ(first_pause - sleeps.begin(), 4 * 2);
}

// A body cut short or stalled is a transport failure like any other: the
// segment is asked again after its backoff, not left to the sweep.
TEST_F(SegmentsTest, a_body_cut_off_or_stalled_is_asked_again_within_its_attempts) {
  HttpReply cut = reply(ts_payload(0, 50));
  cut.cut_after = 1000;
  HttpReply stalled = reply(ts_payload(0, 50));
  stalled.stall = true;
  for (const HttpReply& broken : {cut, stalled}) {
    HttpServer fresh;
    FakeClock fresh_clock;
    MediaPlaylist p;
    p.base_url = fresh.url("/index.m3u8");
    Segment s;
    s.url = fresh.url("/s0.ts");
    p.segments.push_back(s);
    fresh.on("/s0.ts", mivo_test::in_turn({broken, reply(ts_payload(0, 50))}));
    fs::remove_all(folder());
    SegmentJob job = job_for(p, 1);
    job.clock = &fresh_clock;
    job.limits.low_speed_time = std::chrono::seconds(1);
    auto files = download_segments(job);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(fresh.count("/s0.ts"), 2u);
    EXPECT_EQ(fresh_clock.sleeps(), (std::vector<std::uint64_t>{2000})) << "the backoff before attempt 2, no sweep";
    EXPECT_EQ(file(0), ts_payload(0, 50));
  }
}

// Resident memory of this process, in bytes. Read without allocating, so
// that a sanitizer's quarantine of freed blocks does not count.
std::uint64_t resident_bytes() {
  char text[128] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  unsigned long long pages = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &pages, &resident) != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A segment goes into its file as it arrives: however long the answer,
// the process does not grow by it.
TEST_F(SegmentsTest, a_huge_segment_is_written_as_it_arrives_in_flat_memory) {
  constexpr std::uint64_t kSize = 160ull << 20;
  const fs::path huge = box.path() / "huge.ts";  // sparse: no disk, no memory on the serving side
  { std::ofstream(huge, std::ios::binary).flush(); }
  fs::resize_file(huge, kSize);
  MediaPlaylist p = playlist(1);
  server.on("/s0.ts", HttpReply{.file = huge});
  const std::uint64_t before = resident_bytes();
  std::atomic<std::uint64_t> peak{before};
  SegmentJob job = job_for(p, 1);
  job.callbacks.progress = [&](std::uint64_t, std::uint64_t, std::uint64_t) {
    const std::uint64_t now = resident_bytes();
    std::uint64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  };
  auto files = download_segments(job);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(fs::file_size(files->at(0)), kSize);
  EXPECT_LT(peak.load() - before, 48ull << 20) << "grew by " << ((peak.load() - before) >> 20) << " MiB";
}

// Pieces of any length, cipher blocks and the junk scan's window split
// across them, give the same file as the whole answer.
TEST_F(SegmentsTest, an_encrypted_segment_arriving_in_odd_pieces_is_decrypted_and_cleaned_on_the_way) {
  MediaPlaylist p = playlist(1);
  const Bytes key(16, 7);
  p.segments[0].encryption = EncryptionInfo{"AES-128", key, std::nullopt, {}};
  const std::string clear = std::string(100, 'j') + ts_payload(3, 60);
  HttpReply trickled = reply(m3u8_test::aes128_cbc(clear, key.data(), m3u8_test::sequence_iv(0)));
  trickled.bytes_per_second = 20 * 1001;  // 1001-byte pieces
  server.on("/s0.ts", trickled);
  auto files = download_segments(job_for(p, 1));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(file(0), ts_payload(3, 60));
}

// Each failure carries the kind of what happened, where it happened; the
// texts stay as they were.
TEST_F(SegmentsTest, each_failure_carries_its_kind) {
  struct Case {
    const char* name;
    std::function<void(MediaPlaylist&)> arrange;
    mivo::FailureKind kind;
    std::optional<std::uint16_t> status;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"forbidden from the start",
       [&](MediaPlaylist&) {
         for (int i = 0; i < 3; ++i) server.on(fmt::format("/s{}.ts", i), reply("no", 403));
       },
       mivo::FailureKind::Protected, std::nullopt, "content protected"},
      {"a server error",
       [&](MediaPlaylist&) {
         for (int i = 0; i < 3; ++i) server.on(fmt::format("/s{}.ts", i), reply("", 503));
       },
       mivo::FailureKind::HttpStatus, 503, "GET " + server.url("/s0.ts") + " returned 503 Service Unavailable"},
      {"gone",
       [&](MediaPlaylist&) {
         serve_all(3);
         server.on("/s1.ts", reply("", 410));
       },
       mivo::FailureKind::HttpStatus, 410, "GET " + server.url("/s1.ts") + " returned 410 Gone"},
      {"an empty answer",
       [&](MediaPlaylist&) {
         serve_all(3);
         server.on("/s1.ts", reply(""));
       },
       mivo::FailureKind::BadAnswer, std::nullopt, "GET " + server.url("/s1.ts") + ": empty response body"},
      {"no server",
       [&](MediaPlaylist& p) {
         serve_all(3);
         HttpServer gone;
         p.segments[1].url = gone.url("/s1.ts");
         gone.stop();  // nothing listens on its port now
       },
       mivo::FailureKind::CannotConnect, std::nullopt, "GET http://127.0.0.1:"},
      {"a method it cannot decrypt",
       [&](MediaPlaylist& p) {
         serve_all(3);
         p.segments[2].encryption = EncryptionInfo{"SAMPLE-AES", {}, std::nullopt, {}};
       },
       mivo::FailureKind::Protected, std::nullopt, "content protected"},
      {"a cancel", [&](MediaPlaylist&) { cancel->store(true); }, mivo::FailureKind::Cancelled, std::nullopt,
       "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_log();
    for (int i = 0; i < 3; ++i) server.on(fmt::format("/s{}.ts", i), reply(ts_payload(i)));
    fs::remove_all(folder());
    cancel->store(false);
    MediaPlaylist p = playlist(3);
    c.arrange(p);
    auto files = download_segments(job_for(p, 1));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().kind, c.kind) << files.error();
    EXPECT_EQ(files.error().http_status, c.status) << files.error();
    EXPECT_TRUE(files.error().text.starts_with(c.text_start)) << files.error();
  }
}

TEST_F(SegmentsTest, a_cancel_before_the_start_requests_nothing) {
  MediaPlaylist p = playlist(3);
  serve_all(3);
  cancel->store(true);
  auto files = download_segments(job_for(p));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text, "cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SegmentsTest, aes128_segments_are_decrypted_with_the_sequence_number_as_default_iv) {
  MediaPlaylist p = playlist(3);
  const Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const crypto::Block128 explicit_iv = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  for (std::size_t i = 0; i < 3; ++i) {
    p.segments[i].sequence = 40 + i;  // a media sequence that does not start at 0
    p.segments[i].encryption = EncryptionInfo{"AES-128", key, std::nullopt, {}};
  }
  p.segments[2].encryption =
      EncryptionInfo{"AES-128", key, std::nullopt, Bytes(explicit_iv.begin(), explicit_iv.end())};
  for (std::size_t i = 0; i < 3; ++i) {
    const crypto::Block128 iv = i == 2 ? explicit_iv : m3u8_test::sequence_iv(40 + i);
    server.on(fmt::format("/s{}.ts", i), reply(m3u8_test::aes128_cbc(ts_payload(int(i)), key.data(), iv)));
  }
  auto files = download_segments(job_for(p));
  ASSERT_TRUE(files) << files.error();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(file(i), ts_payload(int(i))) << i;
}

TEST_F(SegmentsTest, a_segment_without_key_is_clear_even_when_the_playlist_has_one) {
  MediaPlaylist p = playlist(2);
  p.encryption = EncryptionInfo{"AES-128", Bytes(16, 1), std::nullopt, {}};
  p.segments[0].encryption = p.encryption;
  serve_all(2);
  server.on("/s0.ts", reply(m3u8_test::aes128_cbc(ts_payload(0), Bytes(16, 1).data(), crypto::Block128{})));
  auto files = download_segments(job_for(p));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(file(0), ts_payload(0));
  EXPECT_EQ(file(1), ts_payload(1));
}

TEST_F(SegmentsTest, methods_other_than_aes128_are_content_protected_before_any_request) {
  MediaPlaylist p = playlist(2);
  p.segments[1].encryption = EncryptionInfo{"SAMPLE-AES", {}, std::nullopt, {}};
  serve_all(2);
  auto files = download_segments(job_for(p));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text, "content protected");
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SegmentsTest, decryption_errors_name_the_segment) {
  MediaPlaylist p = playlist(2);
  p.segments[0].encryption = EncryptionInfo{"AES-128", Bytes(32, 1), std::nullopt, {}};
  p.segments[1].encryption = EncryptionInfo{"AES-128", Bytes(16, 1), std::nullopt, {}};
  serve_all(2);
  server.on("/s1.ts", reply(std::string(30, 'x')));  // not a whole number of blocks
  auto files = download_segments(job_for(p, 1));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text, "decrypt config: invalid key length: expected 16, got 32");
  auto again = decrypt_aes128_cbc(Bytes(30, 1), Bytes(16, 1), {}, 0, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "decrypt segment 1: decryption failed: UnpadError");
}

TEST_F(SegmentsTest, byte_range_segments_fetch_their_slice_even_from_servers_without_ranges) {
  std::string resource;
  for (int i = 0; i < 4; ++i) resource += ts_payload(i);
  const std::size_t part = ts_payload(0).size();
  for (bool server_ranges : {true, false}) {
    HttpReply whole = reply(resource);
    whole.ranges = server_ranges;
    server.on("/all.ts", whole);
    MediaPlaylist p = playlist(3);
    for (std::size_t i = 0; i < 3; ++i) {
      p.segments[i].url = server.url("/all.ts");
      p.segments[i].byte_range = ByteRange{part, part * (i + 1)};
    }
    fs::remove_all(folder());
    auto files = download_segments(job_for(p));
    ASSERT_TRUE(files) << files.error();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(file(i), ts_payload(int(i) + 1)) << server_ranges;
    std::set<std::string> asked;
    for (const auto& r : server.requests("/all.ts")) asked.insert(r.header("Range").value_or("none"));
    EXPECT_EQ(asked, (std::set<std::string>{fmt::format("bytes={}-{}", part, part * 2 - 1),
                                            fmt::format("bytes={}-{}", part * 2, part * 3 - 1),
                                            fmt::format("bytes={}-{}", part * 3, part * 4 - 1)}));
    server.clear_log();
  }
}

TEST_F(SegmentsTest, credentials_go_only_to_the_captured_host_and_never_upstream) {
  HttpServer other("127.0.0.2");
  MediaPlaylist p = playlist(3);
  serve_all(3);
  other.on("/s1.ts", reply(ts_payload(1)));
  p.segments[1].url = other.url("/s1.ts");
  // Segment 2 names an upstream copy of itself on its own host.
  std::string upstream = server.url("/up2.ts");
  std::string e = mivo::base64url_encode(R"({"u":")" + upstream + R"("})");
  p.segments[2].url = server.url("/s2.ts?e=" + e + ".sig&x=1");
  server.on("/up2.ts", reply(ts_payload(22)));
  SegmentJob job = job_for(p, 1);
  job.headers = {
      {"Cookie", "c=1"}, {"Authorization", "Bearer t"}, {"Referer", "https://page/"}, {":authority", server.address()}};
  auto files = download_segments(job);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(file(2), ts_payload(22));
  EXPECT_EQ(server.count("/s2.ts"), 0u);

  auto same_host = server.requests("/s0.ts").at(0);
  EXPECT_EQ(same_host.header("Cookie"), "c=1");
  EXPECT_EQ(same_host.header("Authorization"), "Bearer t");
  EXPECT_EQ(same_host.header("authority"), server.address());
  auto other_host = other.requests("/s1.ts").at(0);
  EXPECT_FALSE(other_host.header("Cookie"));
  EXPECT_FALSE(other_host.header("Authorization"));
  EXPECT_EQ(other_host.header("Referer"), "https://page/");
  EXPECT_EQ(other_host.header("authority"), other.address());  // rewritten to the segment's host
  auto upstream_request = server.requests("/up2.ts").at(0);
  EXPECT_FALSE(upstream_request.header("Cookie"));
  EXPECT_FALSE(upstream_request.header("Authorization"));
}

TEST(M3u8SegmentRules, upstream_addresses_count_only_on_the_segments_own_host) {
  auto e = [](const std::string& json) { return mivo::base64url_encode(json); };
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://h.example/s.ts?e=" + e(R"({"u":"https://h.example/real.ts"})") + ".x", "https://h.example/real.ts"},
      {"https://h.example/s.ts?a=1&e=" + e(R"({"u":"http://h.example/r.ts?q=1"})"), "http://h.example/r.ts?q=1"},
      {"https://h.example/s.ts?e=" + e(R"({"u":"https://evil.example/r.ts"})"), std::nullopt},
      {"https://h.example/s.ts?e=" + e(R"({"u":"ftp://h.example/r.ts"})"), std::nullopt},
      {"https://h.example/s.ts?e=" + e(R"({"v":"https://h.example/r.ts"})"), std::nullopt},
      {"https://h.example/s.ts?e=" + mivo::base64_encode(R"({"u":"https://h.example/r.ts"}xx)"), std::nullopt},
      {"https://h.example/s.ts?e=!!!", std::nullopt},
      {"https://h.example/s.ts", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upstream_url(c.url), c.expected) << c.url;
}

TEST(M3u8SegmentRules, backoff_threshold_and_protected_messages) {
  EXPECT_EQ(retry_backoff(1, 0).count(), 2000);
  EXPECT_EQ(retry_backoff(2, 0).count(), 6000);
  EXPECT_EQ(retry_backoff(3, 0).count(), 18000);
  EXPECT_EQ(retry_backoff(1, 1).count(), 2761);
  EXPECT_EQ(retry_backoff(2, 1).count(), 8761);
  for (std::uint64_t i = 0; i < 200; ++i) {
    EXPECT_LT(retry_backoff(1, i).count(), 3000);
    EXPECT_GE(retry_backoff(2, i).count(), 6000);
    EXPECT_LT(retry_backoff(2, i).count(), 9000);
  }
  for (auto [total, threshold] : {std::pair<std::uint64_t, std::uint64_t>{1, 3}, {79, 3}, {100, 5}, {1000, 50}}) {
    EXPECT_EQ(dead_link_threshold(total), threshold) << total;
  }
  // Decided by the answer's status, never by the words.
  EXPECT_TRUE(is_protected_http_error(mivo::Failure::http(403, "GET https://h/s.ts returned 403 Forbidden")));
  EXPECT_TRUE(is_protected_http_error(mivo::Failure::http(401, "anything")));
  EXPECT_TRUE(is_protected_http_error(mivo::Failure::http(404, "GET x returned 404 Not Found")));
  EXPECT_FALSE(is_protected_http_error(mivo::Failure::http(500, "GET x returned 500 Internal Server Error")));
  EXPECT_FALSE(is_protected_http_error(mivo::Failure("GET https://h/s.ts returned 403 Forbidden")));
  EXPECT_FALSE(is_protected_http_error(mivo::Failure(mivo::FailureKind::CannotConnect, "403 Forbidden")));
}

TEST(M3u8SegmentRules, throttle_pauses_every_fourth_failure_in_a_row_at_most_fifteen_times) {
  FakeClock clock;
  Throttle throttle(clock);
  throttle.on_failure();
  throttle.on_failure();
  throttle.on_failure();
  throttle.on_success();  // resets the run
  for (int i = 0; i < 3; ++i) throttle.on_failure();
  EXPECT_EQ(throttle.pause_until_ms(), 0u);
  throttle.on_failure();
  EXPECT_EQ(throttle.pause_until_ms(), throttle.now_ms() + 4000);
  EXPECT_EQ(throttle.penalty_ms(), 4000u);
  for (int pause = 2; pause <= 15; ++pause) {
    std::atomic<bool> never{false};
    clock.sleep_ms(10000, never);
    for (int i = 0; i < 4; ++i) throttle.on_failure();
    EXPECT_EQ(throttle.pause_until_ms(), throttle.now_ms() + 4000) << pause;
  }
  std::atomic<bool> never{false};
  clock.sleep_ms(10000, never);
  std::uint64_t before = throttle.pause_until_ms();
  for (int i = 0; i < 4; ++i) throttle.on_failure();
  EXPECT_EQ(throttle.pause_until_ms(), before);  // the sixteenth pause does not happen
  EXPECT_EQ(throttle.penalty_ms(), 64000u);
}

TEST(M3u8SegmentRules, leading_junk_is_stripped_only_before_ts_packets) {
  std::string ts = ts_payload(0);
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  std::string junk(100, 'j');
  EXPECT_EQ(strip_leading_junk(bytes(junk + ts)), bytes(ts));
  EXPECT_EQ(strip_leading_junk(bytes(ts)), bytes(ts));
  std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(12, '\0') + ts;
  EXPECT_EQ(strip_leading_junk(bytes(mp4)), bytes(mp4));
  std::string no_packets = junk + "\x47" + junk;
  EXPECT_EQ(strip_leading_junk(bytes(no_packets)), bytes(no_packets));
  EXPECT_EQ(strip_leading_junk({}), Bytes{});
}

TEST(M3u8SegmentRules, ctr_mode_round_trips_a_counter_stream) {
  crypto::Key128 key{};
  key[0] = 1;
  crypto::Block128 iv{};
  iv[15] = 0xff;  // the counter carries into the next byte
  std::string clear(100, 'c');
  auto once = crypto::decrypt(std::span(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size()),
                              crypto::Aes128Ctr{key, iv});
  ASSERT_TRUE(once);
  EXPECT_EQ(once->size(), 100u);
  auto twice = crypto::decrypt_aes128_ctr(*once, key, iv);
  ASSERT_TRUE(twice);
  EXPECT_EQ(std::string(twice->begin(), twice->end()), clear);
  auto none = crypto::decrypt(*once, crypto::NoDecryption{});
  EXPECT_EQ(*none, *once);
}

}  // namespace

namespace {

Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

// A known answer made with `openssl enc -aes-128-cbc`: the IV of a key
// without one is the whole media sequence number (here 0x01020304, which
// no test with small numbers tells from its low byte or two).
TEST(M3u8SegmentRules, default_iv_is_the_whole_sequence_number_by_a_known_answer) {
  const Bytes key = hex_bytes("000102030405060708090a0b0c0d0e0f");
  const Bytes cipher =
      hex_bytes("d2cea1d6bf1af2f345720ac53a964f5e92d58d32940171f58c2448b3f48dc457f321511977e5842364ec37c8b8467933");
  const std::string clear = "Mivo AES-128 known answer, sequence 16909060";
  auto decrypted = decrypt_aes128_cbc(cipher, key, {}, 16909060, 3);
  ASSERT_TRUE(decrypted) << decrypted.error();
  EXPECT_EQ(std::string(decrypted->begin(), decrypted->end()), clear);
  // The same bytes under the IV of the sequence's low byte only (4) do not
  // decrypt to it.
  auto low_byte = decrypt_aes128_cbc(cipher, key, {}, 4, 3);
  EXPECT_TRUE(!low_byte || std::string(low_byte->begin(), low_byte->end()) != clear);
}

TEST(M3u8SegmentRules, byte_ranges_are_cut_from_a_whole_body_only_when_they_lie_inside_it) {
  const Bytes body(100, 7);
  struct Case {
    ByteRange range;
    bool inside;
  };
  const std::vector<Case> cases = {
      {{100, 0}, true},
      {{1, 99}, true},
      {{10, 40}, true},
      {{1, 100}, false},
      {{101, 0}, false},
      {{32, 18446744073709551600u}, false},  // offset + length wraps to 16
      {{16, 18446744073441116160u}, false},  // 2^64 - 2^28
      {{18446744073709551615u, 1}, false},
  };
  for (const Case& c : cases) {
    auto slice = slice_byte_range(body, c.range);
    EXPECT_EQ(slice.has_value(), c.inside) << c.range.length << "@" << c.range.offset;
    if (slice) {
      EXPECT_EQ(slice->size(), c.range.length);
    } else {
      EXPECT_EQ(slice.error().text,
                fmt::format("byte range {}@{} lies outside the 100-byte body", c.range.length, c.range.offset));
    }
  }
}

// A cache or playlist with a range the server cannot answer: the segment
// fails with a clear error and no bytes from outside the body are written.
TEST_F(SegmentsTest, a_byte_range_outside_a_body_that_ignored_range_fails_the_segment) {
  HttpReply whole = reply(ts_payload(0));
  whole.ranges = false;
  server.on("/all.ts", whole);
  struct Case {
    ByteRange range;
    std::string error;
  };
  const std::string url = server.url("/all.ts");
  const std::vector<Case> cases = {
      {{32, 18446744073709551600u}, fmt::format("GET {}: invalid byte range 32@18446744073709551600", url)},
      {{188, 400},
       fmt::format("GET {} ignored the byte range: byte range 188@400 lies outside the 564-byte body", url)},
  };
  for (const Case& c : cases) {
    MediaPlaylist p = playlist(1);
    p.segments[0].url = url;
    p.segments[0].byte_range = c.range;
    fs::remove_all(folder());
    auto files = download_segments(job_for(p));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text, c.error);
    EXPECT_FALSE(fs::exists(folder() / "000000.ts"));
  }
}

// A video playlist and its separate audio rendition: one download, one
// concurrency limit, progress over both, the preview and probe callbacks
// for the video only, each resumed from its own folder.
TEST_F(SegmentsTest, an_audio_track_downloads_beside_the_video_within_the_same_limit) {
  constexpr std::size_t kVideo = 6;
  constexpr std::size_t kAudio = 6;
  MediaPlaylist video = playlist(kVideo);
  MediaPlaylist audio;
  audio.base_url = server.url("/audio/index.m3u8");
  for (std::size_t i = 0; i < kAudio; ++i) {
    Segment s;
    s.index = i;
    s.url = server.url(fmt::format("/a{}.aac", i));
    s.duration = 2;
    s.sequence = i;
    audio.segments.push_back(s);
  }
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  auto counting = [&](std::string body) {
    return [&, body](const mivo_test::HttpRequest&) {
      const int now = ++in_flight;
      int seen = most.load();
      while (seen < now && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      --in_flight;
      return reply(body);
    };
  };
  for (std::size_t i = 0; i < kVideo; ++i) server.on(fmt::format("/s{}.ts", i), counting(ts_payload(int(i))));
  for (std::size_t i = 0; i < kAudio; ++i) server.on(fmt::format("/a{}.aac", i), counting("audio" + std::to_string(i)));

  // One audio segment is there from an earlier run.
  const fs::path audio_folder = box.path() / "audio" / "segments";
  box.write("audio/segments/000002.ts", "audio2");

  std::mutex mutex;
  std::vector<std::uint64_t> ready;
  std::vector<std::uint64_t> totals;
  std::uint64_t first_done = 0;
  SegmentJob job = job_for(video, 2);
  job.audio = AudioTrack{&audio, audio_folder};
  job.callbacks.segment_ready = [&](std::uint64_t index) {
    std::lock_guard lock(mutex);
    ready.push_back(index);
  };
  job.callbacks.progress = [&](std::uint64_t done, std::uint64_t total, std::uint64_t) {
    std::lock_guard lock(mutex);
    if (totals.empty()) first_done = done;
    totals.push_back(total);
  };
  auto files = download_stream_segments(job);
  ASSERT_TRUE(files) << files.error();

  ASSERT_EQ(files->video.size(), kVideo);
  ASSERT_EQ(files->audio.size(), kAudio);
  for (std::size_t i = 0; i < kAudio; ++i) {
    EXPECT_EQ(files->audio[i], audio_folder / fmt::format("{:06}.ts", i));
    EXPECT_EQ(mivo_test::Sandbox::read(files->audio[i]), "audio" + std::to_string(i));
  }
  EXPECT_EQ(server.count("/a2.aac"), 0u) << "the audio segment on disk is not fetched again";
  EXPECT_LE(most.load(), 2) << "audio and video share the concurrency limit";
  EXPECT_EQ(first_done, 1u);
  EXPECT_TRUE(std::all_of(totals.begin(), totals.end(), [](std::uint64_t t) { return t == kVideo + kAudio; }));
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(ready, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5})) << "only the video's segments reach the preview";

  // Both advance together: the audio does not wait for the whole video.
  const auto log = server.requests();
  ASSERT_GE(log.size(), 4u);
  bool early_audio = false;
  for (std::size_t i = 0; i < 4; ++i) early_audio = early_audio || log[i].path.rfind("/a", 0) == 0;
  EXPECT_TRUE(early_audio);
}

TEST_F(SegmentsTest, protected_audio_segments_count_toward_the_dead_link_rule) {
  MediaPlaylist video = playlist(2);
  serve_all(2);
  MediaPlaylist audio;
  audio.base_url = server.url("/audio/index.m3u8");
  for (std::size_t i = 0; i < 3; ++i) {
    Segment s;
    s.index = i;
    s.url = server.url(fmt::format("/gone{}.aac", i));
    s.duration = 2;
    audio.segments.push_back(s);
    server.on(fmt::format("/gone{}.aac", i), reply("", 403));
  }
  SegmentJob job = job_for(video, 1);
  job.audio = AudioTrack{&audio, box.path() / "audio"};
  auto files = download_stream_segments(job);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text, "link expired");
  EXPECT_TRUE(cancel->load());
}

TEST(M3u8SegmentRules, the_segment_count_skips_entries_it_cannot_read) {
  using Kind = FolderEntry::Kind;
  struct Case {
    const char* what;
    std::vector<FolderEntry> entries;
    std::uint64_t count;
  };
  const FolderEntry bad{Kind::Unreadable, {}};
  const std::vector<Case> cases = {
      {"a bad entry between good ones",
       {{Kind::Name, "000000.ts"},
        bad,
        {Kind::Name, "000001.ts"},
        {Kind::Name, "000002.ts.part"},
        {Kind::Name, "x.ts"}},
       3},
      {"a bad entry first", {bad, bad, {Kind::Name, "000001.ts"}}, 1},
      {"names that are not UTF-8", {{Kind::Name, "\xff\xfe.ts"}, {Kind::Name, "a.ts\xff"}}, 1},
      {"a reader stuck on one error ends", std::vector<FolderEntry>(200, bad), 0},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    const std::uint64_t counted = count_segment_entries([&]() -> FolderEntry {
      return next < c.entries.size() ? c.entries[next++] : FolderEntry{Kind::End, {}};
    });
    EXPECT_EQ(counted, c.count) << c.what;
  }

  mivo_test::Sandbox box;
  for (const char* name : {"000000.ts", "000001.ts", "000002.ts.part", "notes.txt"}) box.write(name, "x");
  EXPECT_EQ(count_segment_files(box.path()), 2u);
  EXPECT_EQ(count_segment_files(box.path() / "missing"), 0u);
}
