// Advertisement probes with the system's ffprobe on ffmpeg-made segments,
// and whole downloads of a stream with an inserted advertisement group.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo/m3u8.hpp"
#include "mivo/m3u8_ad_probe.hpp"
#include "mivo_test/hls_stream.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mivo::m3u8;
using mivo_test::Sandbox;

// The reports of on_ad_ranges, and a wait for the one a test expects.
struct RangeReports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<AdRange>> calls;

  AdRangesFn callback() {
    return [this](const std::vector<AdRange>& ranges) {
      {
        std::lock_guard lock(mutex);
        calls.push_back(ranges);
      }
      changed.notify_all();
    };
  }
  std::vector<std::vector<AdRange>> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // The latest report once it equals `expected`, else whatever came in time.
  std::vector<AdRange> wait_for(const std::vector<AdRange>& expected) {
    std::unique_lock lock(mutex);
    // Generous for a loaded machine; it returns as soon as the probes are in.
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return !calls.empty() && calls.back() == expected; });
    return calls.empty() ? std::vector<AdRange>{} : calls.back();
  }
};

class AdMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mivo_test::ffmpeg_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    ffprobe_ = *mivo_test::find_on_path("ffprobe");
    ad_stream_ = mivo_test::compose_ad_stream(box_.path() / "stream", program(), advert(), 3);
  }

  // 5 s of program at 320x180 with 2 s of advertisement at 640x360 after
  // its third second.
  static const mivo_test::HlsStream& program() { return mivo_test::hls_stream({.seconds = 5}); }
  static const mivo_test::HlsStream& advert() {
    return mivo_test::hls_stream({.seconds = 2, .width = 640, .height = 360, .fps = 30});
  }

  MediaPlaylist parsed_ad_playlist() {
    auto parsed = parse_playlist(Sandbox::read(ad_stream_.dir / "index.m3u8"), "http://127.0.0.1/stream/index.m3u8", {});
    EXPECT_TRUE(parsed);
    return std::get<MediaPlaylist>(*parsed);
  }

  fs::path ffprobe_;
  Sandbox box_;
  mivo_test::AdStream ad_stream_;
};

TEST_F(AdMedia, probes_classify_the_odd_group_once_the_program_is_known) {
  auto detector = std::make_shared<SharedAdDetector>(parsed_ad_playlist());
  ASSERT_EQ(detector->detector.groups().size(), 3u);
  RangeReports reports;
  const fs::path ad_segment = ad_stream_.dir / "ad" / advert().segments[0].name;
  const fs::path program_segment = ad_stream_.dir / "main" / program().segments[0].name;
  const fs::path program_after = ad_stream_.dir / "main" / program().segments[3].name;

  probe_group(ffprobe_, detector, reports.callback(), 1, ad_segment);
  EXPECT_TRUE(reports.snapshot().empty()) << "one profile alone is no verdict";
  probe_group(ffprobe_, detector, reports.callback(), 0, program_segment);
  const std::vector<AdRange> expected = {{ad_stream_.ad_start, ad_stream_.ad_end}};
  EXPECT_EQ(reports.snapshot(), std::vector<std::vector<AdRange>>{expected});
  probe_group(ffprobe_, detector, reports.callback(), 2, program_after);
  EXPECT_EQ(reports.snapshot().size(), 1u) << "an agreeing group changes nothing";
  EXPECT_EQ(detector->detector.current_ad_ranges(), expected);
}

TEST_F(AdMedia, a_probe_that_cannot_tell_leaves_its_group_unclassified) {
  const fs::path garbage = box_.write("garbage.ts", std::string(5000, 'x'));
  const fs::path program_segment = ad_stream_.dir / "main" / program().segments[0].name;
  const fs::path ad_segment = ad_stream_.dir / "ad" / advert().segments[0].name;
  struct Case {
    const char* what;
    fs::path ffprobe;
    fs::path file;
  };
  const std::vector<Case> cases = {
      {"unreadable segment", ffprobe_, garbage},
      {"missing segment", ffprobe_, box_.path() / "missing.ts"},
      {"no ffprobe at that path", box_.path() / "no-ffprobe", ad_segment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto detector = std::make_shared<SharedAdDetector>(parsed_ad_playlist());
    RangeReports reports;
    probe_group(ffprobe_, detector, reports.callback(), 0, program_segment);
    probe_group(c.ffprobe, detector, reports.callback(), 1, c.file);
    EXPECT_TRUE(reports.snapshot().empty());
    EXPECT_TRUE(detector->detector.current_ad_ranges().empty());
  }
}

TEST_F(AdMedia, cut_choice_decides_whether_the_mp4_keeps_the_advertisement) {
  mivo_test::HttpServer server;
  server.serve_dir("/", ad_stream_.dir);
  struct Case {
    const char* what;
    bool hooks;
    bool cut;
    double duration;
    std::uint64_t video_frames;
  };
  const double both = program().duration + advert().duration;
  const std::vector<Case> cases = {
      {"cut", true, true, program().duration, 125},
      {"kept", true, false, both, 125 + 60},
      {"no hooks", false, false, both, 125 + 60},
  };
  const std::vector<AdRange> expected = {{ad_stream_.ad_start, ad_stream_.ad_end}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox out;
    RangeReports reports;
    int decisions = 0;
    M3u8Request request;
    request.url = server.url("/index.m3u8");
    request.output_dir = out.path();
    request.name = "movie";
    request.segment_concurrency = 3;
    if (c.hooks) {
      request.ad_hooks = AdHooks{
          .ffprobe_path = ffprobe_.string(),
          .on_ad_ranges = reports.callback(),
          .take_cut_decision =
              [&, cut = c.cut] {
                ++decisions;
                // The user decides after the groups were announced.
                return std::make_pair(cut, reports.wait_for(expected));
              },
      };
    }
    M3u8Environment env;
    env.find_tool = [](std::string_view tool) { return mivo_test::find_on_path(tool); };

    auto outcome = download_m3u8(request, env);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->path, out.path() / "movie.mp4");
    EXPECT_EQ(decisions, c.hooks ? 1 : 0);
    if (c.hooks) {
      EXPECT_EQ(reports.snapshot().back(), expected);
    }

    auto info = mivo_test::probe_media(outcome->path);
    if (c.cut) {
      EXPECT_NEAR(info.duration, c.duration, 0.25);
    } else {
      // The byte-joined groups keep their own timelines, which the remux
      // can only stretch, never shorten.
      EXPECT_GE(info.duration, c.duration - 0.25);
    }
    ASSERT_NE(info.first("video"), nullptr);
    EXPECT_EQ(info.first("video")->packets, c.video_frames);
    if (c.cut) {
      EXPECT_EQ(mivo_test::video_framemd5(outcome->path), mivo_test::video_framemd5(program().playlist_path()));
    }
    EXPECT_FALSE(fs::exists(out.path() / "movie.mp4.mvd"));
  }
}

}  // namespace
