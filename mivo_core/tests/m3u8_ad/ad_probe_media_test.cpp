// Advertisement probes with the system's ffprobe on ffmpeg-made segments,
// and whole downloads of a stream with an inserted advertisement group.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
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
  // Guards calls, because reports can arrive on another thread while the cut decision is blocked
  // in wait_for.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<AdRange>> calls;

  // The returned function keeps a pointer to this object, so the object must outlive whatever may
  // still report through it.
  AdRangesFn callback() {
    return [this](const std::vector<AdRange>& ranges) {
      {
        std::lock_guard lock(mutex);
        calls.push_back(ranges);
      }
      // Notified after the lock is released, so that a woken waiter does not immediately block on
      // the mutex.
      changed.notify_all();
    };
  }
  // Returns a copy made under the lock, which the caller can inspect while further reports come
  // in.
  std::vector<std::vector<AdRange>> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // The latest report once it equals `expected`, else whatever came in time.
  std::vector<AdRange> wait_for(const std::vector<AdRange>& expected) {
    // The predicate is checked before sleeping, so a report that came in earlier is not missed.
    // Only the latest report is compared, since a later probe may replace an earlier verdict.
    std::unique_lock lock(mutex);
    // Generous for a loaded machine; it returns as soon as the probes are in.
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return !calls.empty() && calls.back() == expected; });
    return calls.empty() ? std::vector<AdRange>{} : calls.back();
  }
};

class AdMedia : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so a machine without the
  // tools shows a failed test and not a silent skip.
  void SetUp() override {
    if (!mivo_test::ffmpeg_available())
      FAIL() << "ffmpeg and ffprobe are not installed (scripts/setup.sh installs them)";
    ffprobe_ = *mivo_test::find_on_path("ffprobe");
    // The advertisement goes in after three program segments. That makes program segment 0 part of
    // group 0, the advertisement group 1, and program segment 3 part of group 2.
    ad_stream_ = mivo_test::compose_ad_stream(box_.path() / "stream", program(), advert(), 3);
  }

  // 5 s of program at 320x180 with 2 s of advertisement at 640x360 after
  // its third second.
  static const mivo_test::HlsStream& program() { return mivo_test::hls_stream({.seconds = 5}); }
  // Size and frame rate both differ from the program, which gives the probe something to tell the
  // groups apart by. 2 s at 30 fps are the 60 extra frames counted in the download test.
  static const mivo_test::HlsStream& advert() {
    return mivo_test::hls_stream({.seconds = 2, .width = 640, .height = 360, .fps = 30});
  }

  // Parses the composed playlist afresh on each call, so no detector inherits the results of
  // another. std::get throws if the text was parsed as some other kind of playlist.
  MediaPlaylist parsed_ad_playlist() {
    auto parsed =
        parse_playlist(Sandbox::read(ad_stream_.dir / "index.m3u8"), "http://127.0.0.1/stream/index.m3u8", {});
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

  // probe_group has delivered its result by the time it returns, so the checks can follow directly
  // without waiting. The advertisement goes first to show that the order of probes does not matter
  // to the verdict.
  probe_group(ffprobe_, detector, reports.callback(), 1, ad_segment);
  EXPECT_TRUE(reports.snapshot().empty()) << "one profile alone is no verdict";
  // Group 0 plays for 3 s and the advertisement for 2 s, so the program profile wins and group 1
  // is reported.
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
  // Each case spoils one thing. The last one pairs a good segment with a bad tool path, so the
  // segment cannot be the cause of the failure.
  const std::vector<Case> cases = {
      {"unreadable segment", ffprobe_, garbage},
      {"missing segment", ffprobe_, box_.path() / "missing.ts"},
      {"no ffprobe at that path", box_.path() / "no-ffprobe", ad_segment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto detector = std::make_shared<SharedAdDetector>(parsed_ad_playlist());
    RangeReports reports;
    // The program profile has to be known first. A successful probe of group 1 would then report a
    // range at once, so silence proves that the second probe gave no result.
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
  // The program has 5 s at 25 fps, or 125 frames, and the advertisement adds 2 s at 30 fps, or 60.
  // Without hooks nobody can ask for a cut, so the result must match the kept case.
  const std::vector<Case> cases = {
      {"cut", true, true, program().duration, 125},
      {"kept", true, false, both, 125 + 60},
      {"no hooks", false, false, both, 125 + 60},
  };
  const std::vector<AdRange> expected = {{ad_stream_.ad_start, ad_stream_.ad_end}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that neither the movie nor a leftover of an earlier run
    // can satisfy the checks below.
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
                // The returned pair holds the choice and the ranges it applies to. Answering
                // before the probes are in could hand back an empty list, so the wait comes first.
                // If it times out, the checks below fail and the test does not hang.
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
    // The decision is asked for exactly once per download, not once per report or segment.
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
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(info.first("video"), nullptr);
    EXPECT_EQ(info.first("video")->packets, c.video_frames);
    if (c.cut) {
      // Duration and frame count could match even if the wrong frames were dropped. Equal
      // checksums frame by frame show that the cut output has the same pictures as the program
      // alone.
      EXPECT_EQ(mivo_test::video_framemd5(outcome->path), mivo_test::video_framemd5(program().playlist_path()));
    }
    // A finished download must not leave this side file next to the movie.
    EXPECT_FALSE(fs::exists(out.path() / "movie.mp4.mvd"));
  }
}

}  // namespace

namespace {

// The most probes that ran at the same time, from the "start"/"end" lines
// each probe appended to the log.
int most_at_once(const std::string& log) {
  // Counts up on a start and down on an end while remembering the peak: start, start, end, start,
  // end, end gives 2.
  int running = 0;
  int most = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line == "start") most = std::max(most, ++running);
    if (line == "end") --running;
  }
  return most;
}

}  // namespace

// A playlist of many discontinuity groups must not start a probe process
// per group at once.
TEST(AdProbeLimit, many_groups_are_probed_a_few_at_a_time) {
  Sandbox box;
  const fs::path log = box.path() / "probes.log";
  // Stands in for ffprobe: notes its start and end, takes a moment, fails.
  const fs::path fake = box.write("fake-ffprobe", fmt::format("#!/bin/sh\necho start >> '{0}'\nsleep 0.2\n"
                                                              "echo end >> '{0}'\nexit 1\n",
                                                              log.string()));
  // The script needs the execute bit to be launched in place of ffprobe.
  fs::permissions(fake, fs::perms::owner_all);
  mivo_test::HttpServer server;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  // Far more groups than the limit of two. With each probe sleeping 0.2 s, starting them together
  // would show up as overlapping lines in the log.
  constexpr int kGroups = 12;
  for (int g = 0; g < kGroups; ++g) {
    // The tag goes between groups, so the first segment has none before it and 12 segments make 12
    // groups.
    if (g > 0) playlist += "#EXT-X-DISCONTINUITY\n";
    playlist += fmt::format("#EXTINF:1,\ng{}.ts\n", g);
    mivo_test::HttpReply segment;
    // 188 bytes starting with 0x47 have the size and sync byte of one MPEG transport stream
    // packet.
    segment.body = std::string(188, 'x');
    segment.body[0] = 0x47;
    server.on(fmt::format("/g{}.ts", g), segment);
  }
  mivo_test::HttpReply index;
  index.body = playlist;
  server.on("/index.m3u8", index);

  M3u8Request request;
  request.url = server.url("/index.m3u8");
  request.output_dir = box.path() / "out";
  request.name = "many";
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  // More parallel downloads than allowed probes, so that segments can finish faster than they may
  // be probed.
  request.segment_concurrency = 6;
  // The decision keeps everything and does not wait for reports, so nothing in the hooks slows the
  // download down to the pace of the probes.
  request.ad_hooks = AdHooks{fake.string(), [](const std::vector<AdRange>&) {},
                             [] {
                               return std::pair<bool, std::vector<AdRange>>{false, {}};
                             }};
  M3u8Environment env;
  // No tool can be found this way, yet the download must still succeed. The fake probe is reached
  // through the path in the hooks.
  env.find_tool = [](std::string_view) { return std::optional<fs::path>(); };
  auto outcome = download_m3u8(request, env);
  ASSERT_TRUE(outcome) << outcome.error();

  // Every group was probed once the download returned, never many at once.
  const std::string probes = mivo_test::Sandbox::read(log);
  std::size_t starts = 0;
  for (std::size_t at = probes.find("start"); at != std::string::npos; at = probes.find("start", at + 1)) ++starts;
  // Failing probes still count: each group gets one attempt, with no retry and none left out.
  EXPECT_EQ(starts, static_cast<std::size_t>(kGroups));
  EXPECT_LE(most_at_once(probes), 2) << probes;
  // Rules out an empty log, which would pass the upper bound without any probe having run.
  EXPECT_GE(most_at_once(probes), 1);
}
