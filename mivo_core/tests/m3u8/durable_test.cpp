// What a download keeps whatever the server or the disk does: a segment
// that goes on past its ceiling, a disk that fills, a stop between the
// finished file and the removal of its work folder. Each failure keeps the
// finished segments, and the Retry goes on from them.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mivo/m3u8.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/raw_http_server.hpp"
#include "mivo_test/sandbox.hpp"
#include "mivo_test/small_file_system.hpp"
#include "fake_clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using mivo::FailureKind;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string read(const fs::path& file) { return mivo_test::Sandbox::read(file); }

std::vector<fs::path> part_files(const fs::path& folder) {
  std::vector<fs::path> parts;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".part") parts.push_back(it->path());
  }
  return parts;
}

class DurableDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mivo_test::ffmpeg_available())
      FAIL() << "ffmpeg and ffprobe are not installed (scripts/setup.sh installs them)";
    env.find_tool = [](std::string_view tool) { return mivo_test::find_on_path(tool); };
    env.clock = &clock;
  }

  M3u8Request request(const std::string& url, const fs::path& output_dir, const std::string& name = "clip") {
    M3u8Request r;
    r.url = url;
    r.output_dir = output_dir;
    r.name = name;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    r.segment_concurrency = 1;
    return r;
  }

  // Every segment file in `folder` holds exactly its segment of `stream`.
  static void expect_whole_segments(const fs::path& folder, const mivo_test::HlsStream& stream) {
    for (std::size_t i = 0; i < stream.segments.size(); ++i) {
      const fs::path file = folder / fmt::format("{:06}.ts", i);
      if (fs::exists(file)) {
        EXPECT_TRUE(read(file) == read(stream.dir / stream.segments[i].name)) << file;
      }
    }
  }

  mivo_test::Sandbox box;
  m3u8_test::FakeClock clock;
  M3u8Environment env;
};

// A segment whose server sends more than its ceiling (the length its answer
// announces, else the ceiling of a segment) fails the download at once
// with the number of bytes and the segment, and leaves no part file.
TEST_F(DurableDownload, a_segment_past_its_ceiling_fails_the_download_and_the_retry_goes_on) {
  const auto& stream = mivo_test::hls_stream(mivo_test::HlsSpec{});
  ASSERT_EQ(stream.segments.size(), 4u);
  const std::string real = read(stream.dir / stream.segments[2].name);
  const std::string endless(4 * kMiB, '\x47');
  struct Case {
    const char* name;
    std::string answer;  // the misbehaving answer to segment 2's request
    std::optional<std::string> byte_range;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no-length", "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n" + endless, std::nullopt,
       "the server sent more than 1048576 bytes for segment 2"},
      {"range-of-the-part",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99999/9999999\r\nConnection: close\r\n\r\n" + endless,
       "100000@0", "the server sent more than 100000 bytes for segment 2"},
      {"range-asked-for", "HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\n" + endless, "50000@0",
       "the server sent more than 50000 bytes for segment 2"},
  };
  env.max_segment_bytes = 1 * kMiB;
  // One case: an assertion that fails ends that case only.
  const auto check = [&](const Case& c) {
    std::atomic<bool> mended{false};
    mivo_test::RawHttpServer raw([&](const std::string&) {
      if (!mended) return c.answer;
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(real.size()) + "\r\nConnection: close\r\n\r\n" +
             real;
    });
    mivo_test::HttpServer server;
    server.serve_dir("/", stream.dir);
    auto entries = mivo_test::entries_of(stream);
    entries[2].uri = raw.url("/segment-2.ts");
    if (c.byte_range) entries[2].tags_before = {"#EXT-X-BYTERANGE:" + *c.byte_range};
    server.on("/index.m3u8", mivo_test::HttpReply{.body = mivo_test::media_playlist_text(entries)});
    const fs::path out = box.path() / c.name;
    const fs::path segments = work_dir_for(out, "clip") / kSegmentsDir;

    auto failed = download_m3u8(request(server.url("/index.m3u8"), out), env);
    ASSERT_FALSE(failed) << failed->path;
    EXPECT_EQ(failed.error().kind, FailureKind::TooLarge) << failed.error();
    EXPECT_EQ(failed.error().text, c.error);
    EXPECT_EQ(raw.heads().size(), 1u) << "an answer past its ceiling is not asked for again";
    EXPECT_EQ(part_files(segments), std::vector<fs::path>{});
    EXPECT_TRUE(fs::exists(segments / "000000.ts")) << "the segments before it are kept";
    expect_whole_segments(segments, stream);

    if (c.byte_range) return;  // the mended answer is the whole segment, not a range of it
    mended = true;
    server.clear_log();
    auto retried = download_m3u8(request(server.url("/index.m3u8"), out), env);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(mivo_test::video_framemd5(retried->path), mivo_test::video_framemd5(stream.playlist_path()));
    EXPECT_EQ(server.count("/" + stream.segments[0].name), 0u) << "a kept segment is not fetched again";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A download that would leave its disk with less than the reserve stops as
// a full disk, keeps its segments, and goes on once room is freed.
TEST_F(DurableDownload, a_full_disk_keeps_the_segments_and_the_retry_finishes_once_room_is_freed) {
  mivo_test::HlsSpec spec;
  spec.seconds = 6;
  spec.video_kbps = 6000;
  const auto& stream = mivo_test::hls_stream(spec);
  std::uint64_t largest = 0;
  for (const auto& s : stream.segments) largest = std::max<std::uint64_t>(largest, fs::file_size(stream.dir / s.name));
  ASSERT_GT(largest, 256u * 1024) << "segments larger than one write";

  mivo_test::SmallFileSystem disk(box.path() / "small", 24 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << disk.why();
  env.disk_reserve = 4 * kMiB;
  const fs::path filler = disk.path() / "filler";
  disk.fill(filler, env.disk_reserve + 2 * largest + largest / 2);

  mivo_test::HttpServer server;
  server.serve_dir("/", stream.dir);
  const fs::path out = disk.path() / "out";
  const fs::path segments = work_dir_for(out, "clip") / kSegmentsDir;
  auto failed = download_m3u8(request(server.url("/index.m3u8"), out), env);
  ASSERT_FALSE(failed) << failed->path;
  EXPECT_EQ(failed.error().kind, FailureKind::DiskFull) << failed.error();
  EXPECT_GE(fs::space(disk.path()).available, env.disk_reserve - 256 * 1024) << "the reserve is left";
  EXPECT_EQ(part_files(segments), std::vector<fs::path>{});
  const std::uint64_t kept = count_segment_files(segments);
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, stream.segments.size());
  expect_whole_segments(segments, stream);

  fs::remove(filler);
  server.clear_log();
  auto retried = download_m3u8(request(server.url("/index.m3u8"), out), env);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(mivo_test::video_framemd5(retried->path), mivo_test::video_framemd5(stream.playlist_path()));
  EXPECT_EQ(server.count("/" + stream.segments[0].name), 0u) << "a kept segment is not fetched again";
}

// The finished file is handed to be stored with its task while the work
// folder is still there; a store that does not take it keeps the folder.
TEST_F(DurableDownload, the_finished_file_is_recorded_before_its_work_folder_goes) {
  const auto& stream = mivo_test::hls_stream(mivo_test::HlsSpec{});
  mivo_test::HttpServer server;
  server.serve_dir("/", stream.dir);
  const fs::path out = box.path() / "out";
  const auto check = [&](bool taken) {
    const std::string name = taken ? "taken" : "refused";
    struct Seen {
      fs::path file;
      bool file_there = false;
      bool work_folder_there = false;
    };
    std::vector<Seen> seen;
    M3u8Request r = request(server.url("/index.m3u8"), out, name);
    r.record_output = [&](const fs::path& file) {
      seen.push_back({file, fs::is_regular_file(file), fs::exists(work_dir_for(out, name))});
      return taken;
    };
    auto outcome = download_m3u8(r, env);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].file, out / (name + ".mp4"));
    EXPECT_TRUE(seen[0].file_there) << "the file is in place when it is recorded";
    EXPECT_TRUE(seen[0].work_folder_there) << "the work folder goes only after";
    EXPECT_EQ(outcome->path, out / (name + ".mp4"));
    EXPECT_EQ(fs::exists(work_dir_for(out, name)), !taken);
  };
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "not taken");
    check(taken);
  }
}

}  // namespace
