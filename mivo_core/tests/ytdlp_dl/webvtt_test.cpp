/*
 * Checks `join_webvtt_segments` through two tables: segment lists with the exact file they must
 * join to, and lists that must fail with an exact error text. Each row goes through the same loop,
 * so a new behaviour needs just a new row. Expected texts are compared whole, which also fixes
 * blank lines, line ends and the padding of hours and milliseconds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mivo/ytdlp_webvtt.hpp"

namespace {

using mivo::ytdlp::join_webvtt_segments;

// Map values count 90000 to the second and the first map is the zero point. In the second case the
// maps are 1440000 - 900000 = 540000 ticks apart, so cue-2 moves 6 s, from 0.500 to 6.500. In the
// wrap case the 33-bit counter restarts at 8589934592: 4592 ticks are left before it and 90000
// follow, and 94592 / 90000 gives 1.051 s.
TEST(WebvttJoin, segments_become_one_file_with_each_cue_once_on_one_timeline) {
  struct Case {
    std::string what;
    std::vector<std::string> segments;
    std::string joined;
  } cases[] = {
      {"cues of every segment, a repeated one once",
       {"WEBVTT\n\n00:00.500 --> 00:01.500\nHello there\n",
        "WEBVTT\n\n00:00.500 --> 00:01.500\nHello there\n\n00:01.500 --> 00:02.900 align:start\nGeneral Kenobi\n",
        "WEBVTT\n"},
       "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nHello there\n\n"
       "00:00:01.500 --> 00:00:02.900 align:start\nGeneral Kenobi\n"},
      {"segment-local times move by their map, relative to the first map",
       {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:00:01.000 --> 00:00:02.000\none\n",
        "\xEF\xBB\xBFWEBVTT\r\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:1440000\r\n\r\n"
        "cue-2\r\n00:00:00.500 --> 00:00:01.000\r\ntwo\r\nlines\r\n"},
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\none\n\ncue-2\n00:00:06.500 --> 00:00:07.000\ntwo\nlines\n"},
      {"a counter that wrapped counts on",
       {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:8589930000,LOCAL:00:00:00.000\n\n00:00.000 --> 00:01.000\nbefore\n",
        "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:90000,LOCAL:00:00:00.000\n\n00:00.000 --> 00:01.000\nafter\n"},
       "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nbefore\n\n00:00:01.051 --> 00:00:02.051\nafter\n"},
      {"styles before the first cue stay; notes and stray blocks go",
       {"WEBVTT\n\nSTYLE\n::cue { color: red }\n\nNOTE made by a test\n\nnot a cue\n\n00:01.000 --> 00:02.000\nx\n",
        "WEBVTT\n\nSTYLE\n::cue { color: blue }\n\n00:03.000 --> 00:04.000\ny\n"},
       "WEBVTT\n\nSTYLE\n::cue { color: red }\n\n00:00:01.000 --> 00:00:02.000\nx\n\n00:00:03.000 --> 00:00:04.000\ny\n"},
      {"unreadable timings are dropped, empty segments skipped",
       {"",
        "WEBVTT\n\n00:01.000 --> soon\nbad\n\n00:02.000 --> 00:01.000\nbackwards\n\n1:02:03.4 --> 1:02:04.45\nok\n"},
       "WEBVTT\n\n01:02:03.400 --> 01:02:04.450\nok\n"},
  };
  // The second join gets a single segment without a map, so its times must stay as they are. A
  // failure there turns into an empty string, which no row expects.
  for (const auto& c : cases) {
    auto r = join_webvtt_segments(c.segments);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.joined) << c.what;
    // The joined file is a segment of its own that joins to itself.
    EXPECT_EQ(join_webvtt_segments({*r}).value_or(""), c.joined) << c.what;
  }
}

// Segment numbers in the errors count from 0. The header must be the very first text, so even a
// leading line break is refused, and WEBVTTX shows that the word must end there. A timing line
// without text below it does not count as a cue.
TEST(WebvttJoin, text_that_is_no_webvtt_or_holds_no_cue_fails) {
  struct Case {
    std::vector<std::string> segments;
    std::string error;
  } cases[] = {
      {{"WEBVTT\n\n00:01.000 --> 00:02.000\nx\n", "#EXTM3U\n#EXTINF:1,\na.vtt\n"}, "segment 1 is not WebVTT"},
      {{"\nWEBVTT\n\n00:01.000 --> 00:02.000\nx\n"}, "segment 0 is not WebVTT"},
      {{"WEBVTTX\n\n00:01.000 --> 00:02.000\nx\n"}, "segment 0 is not WebVTT"},
      {{"\x47\x40\x00\x10 mpeg-ts bytes"}, "segment 0 is not WebVTT"},
      {{"WEBVTT\n", "WEBVTT\n\nNOTE nothing\n"}, "no cues"},
      {{"WEBVTT\n\n00:01.000 --> 00:02.000\n"}, "no cues"},
      {{}, "no cues"},
  };
  for (const auto& c : cases) {
    auto r = join_webvtt_segments(c.segments);
    ASSERT_FALSE(r.has_value()) << c.error << ": " << *r;
    EXPECT_EQ(r.error().text, c.error);
  }
}

}  // namespace
