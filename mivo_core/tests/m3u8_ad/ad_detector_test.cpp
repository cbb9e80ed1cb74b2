// Discontinuity groups, ffprobe profiles and the advertisement verdict.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo/m3u8_ad_probe.hpp"

namespace {

using namespace mivo::m3u8;

// Each duration becomes one segment, in playlist order. Nothing requires disc_index to be unique
// or rising, and the last AdDetector test repeats values on purpose.
struct GroupSpec {
  std::uint64_t disc_index;
  std::vector<double> durations;
  bool init_first = false;  // the group starts with an EXT-X-MAP section
};

// Flattens the groups into one segment list whose positions run on across group borders. Expected
// ranges can therefore be worked out by counting durations, plus one for a group with an init
// section.
MediaPlaylist playlist_of(const std::vector<GroupSpec>& groups) {
  MediaPlaylist p;
  p.base_url = "https://cdn.example.com/index.m3u8";
  for (const auto& g : groups) {
    auto add = [&](double duration, bool init) {
      Segment s;
      // Taken before the push, so the index equals the position the segment is about to get.
      s.index = p.segments.size();
      s.url = "https://cdn.example.com/" + std::to_string(s.index) + ".ts";
      s.duration = duration;
      s.is_init = init;
      s.discontinuity_index = g.disc_index;
      p.segments.push_back(s);
    };
    // The init section takes up a position but adds no playing time: {0, {4, 4}, true} fills
    // positions 0 to 2 and still lasts 8 s.
    if (g.init_first) add(0, true);
    for (double d : g.durations) add(d, false);
  }
  p.has_discontinuity = groups.size() > 1;
  return p;
}

std::vector<double> repeated(double each, int times) { return std::vector<double>(times, each); }

// The last number is in tenths of a frame per second, so 250 means 25 fps. Both profiles share a
// codec and differ in size and rate.
const ProbeProfile kProgram{"h264", 1920, 1080, 250};
const ProbeProfile kAd{"h264", 1280, 720, 300};

TEST(AdDetector, groups_are_maximal_runs_of_one_discontinuity_index) {
  AdDetector detector(playlist_of({{0, {4, 4}, true}, {1, {2.5}}, {2, {4, 4, 1}}}));
  // The values are discontinuity index, first position, position after the last, and seconds. The
  // first group ends at 3 because its init section counts as a position, and the next one starts
  // there.
  const std::vector<GroupMeta> expected = {{0, 0, 3, 8.0}, {1, 3, 4, 2.5}, {2, 4, 7, 9.0}};
  EXPECT_EQ(detector.groups(), expected);
  EXPECT_TRUE(detector.current_ad_ranges().empty());
  EXPECT_TRUE(AdDetector(MediaPlaylist{}).groups().empty());
}

TEST(AdDetector, a_group_unlike_the_longest_playing_profile_is_an_advertisement) {
  // A (program, 600 s), B (30 s), C (program, 600 s): positions 0-59, 60-62, 63-122.
  AdDetector detector(playlist_of({{0, repeated(10, 60)}, {1, repeated(10, 3)}, {2, repeated(10, 60)}}));
  EXPECT_FALSE(detector.ingest(1, kAd)) << "one profile alone decides nothing";
  // 600 s of kProgram now outweigh 30 s of kAd, so group 1 becomes the range. Its positions 60 to
  // 62 are written with an exclusive end, as {60, 63}.
  auto after_a = detector.ingest(0, kProgram);
  ASSERT_TRUE(after_a);
  EXPECT_EQ(*after_a, (std::vector<AdRange>{{60, 63}}));
  EXPECT_FALSE(detector.ingest(2, kProgram)) << "C agrees with A: the ranges stay the same";
  EXPECT_FALSE(detector.ingest(2, kProgram)) << "the same result again changes nothing";
  EXPECT_EQ(detector.current_ad_ranges(), (std::vector<AdRange>{{60, 63}}));
}

TEST(AdDetector, ranges_follow_each_change_of_the_dominant_profile) {
  // 20 s of the first look, then 30 s of another: the later group is longer
  // and so the program until a third group tips the balance back.
  AdDetector detector(playlist_of({{0, repeated(10, 2)}, {1, repeated(10, 3)}, {2, repeated(10, 2)}}));
  EXPECT_FALSE(detector.ingest(0, kProgram));
  // kAd has 30 s against 20 s, so the first group, at positions 0 and 1, is the odd one.
  EXPECT_EQ(detector.ingest(1, kAd), (std::optional<std::vector<AdRange>>{{{0, 2}}}));
  // kProgram rises to 20 + 20 = 40 s against 30 s, and the verdict moves to positions 2 to 4.
  EXPECT_EQ(detector.ingest(2, kProgram), (std::optional<std::vector<AdRange>>{{{2, 5}}}));
  // A repeated probe of one index replaces its profile.
  EXPECT_EQ(detector.ingest(2, kAd), (std::optional<std::vector<AdRange>>{{{0, 2}}}));
}

TEST(AdDetector, equal_playing_time_goes_to_the_profile_of_more_groups) {
  // Both profiles play for 20 s, kProgram in two groups and kAd in one, so the group count has to
  // break the tie.
  AdDetector detector(playlist_of({{0, {10}}, {1, {20}}, {2, {10}}}));
  detector.ingest(0, kProgram);
  detector.ingest(1, kAd);
  detector.ingest(2, kProgram);
  EXPECT_EQ(detector.current_ad_ranges(), (std::vector<AdRange>{{1, 2}}));
}

TEST(AdDetector, unprobed_groups_are_never_ranges) {
  AdDetector detector(playlist_of({{0, {10, 10}}, {1, {5}}, {2, {10, 10}}, {3, {5}}}));
  // Groups 0 and 3 give 20 s against 5 s. Group 3 sits at position 5, after 2 + 1 + 2 segments,
  // and the unprobed groups before it stay out of the result.
  detector.ingest(0, kProgram);
  detector.ingest(3, kAd);  // group 1 and 2 were never probed (their probes failed)
  EXPECT_EQ(detector.current_ad_ranges(), (std::vector<AdRange>{{5, 6}}));
}

TEST(AdDetector, groups_sharing_an_index_share_its_profile_and_keep_start_order) {
  // Discontinuity index 1 can only appear once in a parsed playlist, but
  // the cache may hold anything: each group with a profile counts.
  AdDetector detector(playlist_of({{0, {10, 10}}, {1, {3}}, {0, {10}}, {1, {3}}}));
  // One result covers both groups of index 1, at positions 2 and 4. They add up to 6 s against 30
  // s and are reported as separate ranges.
  detector.ingest(1, kAd);
  detector.ingest(0, kProgram);
  EXPECT_EQ(detector.current_ad_ranges(), (std::vector<AdRange>{{2, 3}, {4, 5}}));
}

TEST(FrameRate, reads_tenths_of_frames_per_second) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  // 30000/1001 is 29.97 fps, or 299.7 tenths, which rounds to 300. A missing slash means a
  // denominator of 1, while an empty one is an error. Text after a second slash is ignored, so
  // 50/2/7 reads as 25 fps. Values outside the 32-bit range are clamped: negative ones to 0, huge
  // ones to 4294967295.
  const std::vector<Case> cases = {
      {"30000/1001", 300},
      {"25/1", 250},
      {"24", 240},
      {"0/0", std::nullopt},
      {"30/", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"25/x", std::nullopt},
      {"2.5/1", 25},
      {"50/2/7", 250},
      {"-25/1", 0u},
      {"1e12/1", 4294967295u},
      {"0x19", std::nullopt},
      {" 25", std::nullopt},
      {"24000/1001", 240},  // 239.76 rounds up
      {"1/20", 1},          // 0.5 rounds away from zero
  };
  for (const auto& c : cases) EXPECT_EQ(parse_frame_rate_tenths(c.text), c.expected) << "'" << c.text << "'";
}

TEST(FfprobeJson, takes_the_profile_of_the_first_stream) {
  struct Case {
    const char* json;
    std::optional<ProbeProfile> expected;
  };
  // A field that is missing, has the wrong type or cannot be read rejects the whole profile
  // instead of leaving a partly filled one. The width 4294967297 is 2^32 + 1, so its low 32 bits
  // are 1, but -1 is refused and does not wrap around.
  const std::vector<Case> cases = {
      {R"({"programs":[],"streams":[{"codec_name":"h264","width":1280,"height":720,"r_frame_rate":"30000/1001"}]})",
       ProbeProfile{"h264", 1280, 720, 300}},
      {R"({"streams":[{"codec_name":"hevc","width":640,"height":360,"r_frame_rate":"25/1"},
                      {"codec_name":"h264","width":1,"height":1,"r_frame_rate":"1/1"}]})",
       ProbeProfile{"hevc", 640, 360, 250}},
      {R"({"streams":[{"codec_name":"h264","width":4294967297,"height":720,"r_frame_rate":"25"}]})",
       ProbeProfile{"h264", 1, 720, 250}},  // only the low 32 bits count
      {R"({"streams":[{"codec_name":"h264","width":1280,"height":720}]})", std::nullopt},
      {R"({"streams":[{"codec_name":"h264","width":-1,"height":720,"r_frame_rate":"25/1"}]})", std::nullopt},
      {R"({"streams":[{"codec_name":"h264","width":12.5,"height":720,"r_frame_rate":"25/1"}]})", std::nullopt},
      {R"({"streams":[{"codec_name":"h264","width":"1280","height":720,"r_frame_rate":"25/1"}]})", std::nullopt},
      {R"({"streams":[{"codec_name":7,"width":1280,"height":720,"r_frame_rate":"25/1"}]})", std::nullopt},
      {R"({"streams":[{"codec_name":"h264","width":1280,"height":720,"r_frame_rate":"0/0"}]})", std::nullopt},
      {R"({"streams":[]})", std::nullopt},
      {R"({"streams":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ffprobe_json(c.json), c.expected) << c.json;
}

}  // namespace
