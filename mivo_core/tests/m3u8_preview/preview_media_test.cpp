// A running download's preview played by ffmpeg: the hook's address gives
// a playlist whose segments arrive as the download finishes them.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "mivo/m3u8.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"
#include "preview_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using namespace std::chrono_literals;

std::uint16_t port_of(const std::string& url) {
  const auto start = url.find("127.0.0.1:") + 10;
  return static_cast<std::uint16_t>(std::stoi(url.substr(start, url.find('/', start) - start)));
}

// The decoded video frames of the preview, as ffmpeg's HLS input plays it
// (its segment addresses have no file extension, which ffmpeg must be told
// to accept), in the form of mivo_test::video_framemd5.
std::string preview_framemd5(const std::string& url) {
  auto made = mivo_test::run_command({"ffmpeg", "-v", "error", "-nostdin", "-allowed_segment_extensions", "ALL",
                                      "-extension_picky", "0", "-i", url, "-map", "0:v:0", "-f", "framemd5", "-"});
  if (!made.ok()) return "ffmpeg failed: " + made.err;
  std::string hashes;
  std::size_t start = 0;
  while (start < made.out.size()) {
    std::size_t end = made.out.find('\n', start);
    if (end == std::string::npos) end = made.out.size();
    std::string line = made.out.substr(start, end - start);
    if (!line.empty() && line[0] != '#') hashes += line.substr(line.rfind(',') + 1) + "\n";
    start = end + 1;
  }
  return hashes;
}

std::string target_of(const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); }

TEST(PreviewMedia, ffmpeg_plays_the_preview_of_a_running_download) {
  if (!mivo_test::ffmpeg_available()) {
    FAIL() << "ffmpeg and ffprobe are not installed (scripts/setup.sh installs them)";
  }
  const auto& stream = mivo_test::hls_stream({.seconds = 6});
  mivo_test::HttpServer origin;
  origin.serve_dir("/", stream.dir);
  origin.set_delay(100ms);  // the preview starts while segments are still coming
  mivo_test::Sandbox out;

  std::mutex mutex;
  std::vector<std::string> announced;
  std::future<std::string> preview_frames;
  std::string progress_when_merging;

  M3u8Request request;
  request.url = origin.url("/index.m3u8");
  request.output_dir = out.path();
  request.name = "movie";
  request.segment_concurrency = 2;
  request.preview_hook = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    announced.push_back(url);
    preview_frames = std::async(std::launch::async, [url] { return preview_framemd5(url); });
  };
  request.progress = [&](std::string_view phase, std::uint64_t, std::uint64_t, std::uint64_t) {
    if (phase != "merging") return;
    // Every segment is on disk and the server finalized: let the player
    // finish before the segments are merged away.
    std::lock_guard lock(mutex);
    ASSERT_EQ(announced.size(), 1u);
    ASSERT_EQ(preview_frames.wait_for(180s), std::future_status::ready);  // generous for a loaded machine
    progress_when_merging =
        preview_test::get(port_of(announced[0]), target_of(announced[0]).replace(0, 14, "/progress")).body;
  };
  M3u8Environment env;
  env.find_tool = [](std::string_view tool) { return mivo_test::find_on_path(tool); };

  auto outcome = download_m3u8(request, env);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(announced.size(), 1u) << "the hook fires once";
  const std::string& url = announced[0];
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_NE(url.find("/playlist.m3u8?token="), std::string::npos) << url;

  EXPECT_EQ(preview_frames.get(), mivo_test::video_framemd5(stream.playlist_path()))
      << "the preview holds every frame of the stream";
  EXPECT_EQ(progress_when_merging,
            R"({"ready":6,"total":6,"max_ready_seconds":6.000,"total_seconds":6.000,"finalized":true})");

  // The successful run hands its server on, still running: the progress
  // still answers; the segments merged away, and the playlist of them,
  // answer 404; dropping the handle stops it.
  ASSERT_TRUE(outcome->preview.has_value());
  EXPECT_EQ(preview_test::get(port_of(url), target_of(url)).status, 404);
  auto after = preview_test::get(port_of(url), target_of(url).replace(0, 14, "/progress"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, progress_when_merging);
  EXPECT_EQ(preview_test::get(port_of(url), target_of(url).replace(0, 14, "/seg/0")).status, 404);
  outcome->preview.reset();
  EXPECT_EQ(preview_test::get(port_of(url), target_of(url)).status, 0);
  EXPECT_EQ(mivo_test::probe_media(outcome->path).first("video")->packets, 150u);
}

}  // namespace
