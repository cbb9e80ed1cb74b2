/*
 * Checks how fetched video, audio and subtitle files are joined into one MP4, first as a bare
 * argument list and then by running the machine's ffmpeg on the shared media. Finished files are
 * read back with ffprobe, so the labels are checked as a player would find them. The failure tests
 * look at the error's text and at the folder afterwards, since a failed mux must neither harm the
 * file it was to replace nor leave a partial one. The last test covers subtitles written beside
 * the video instead of into it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "media_fixture.hpp"
#include "mivo/ffmpeg_mux.hpp"

namespace {

using namespace ytdlp_test;

// Sorted because a directory is listed in no fixed order and the callers compare the whole list.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
using mivo::FetchedSubtitles;
using mivo::ytdlp::SubtitleTrack;

// Input numbers follow the order of the -i options, so the subtitles start at input 2 when there
// is an audio file and at input 1 when there is none. The index in -metadata:s:s:N counts the
// output's subtitle streams instead, and starts at 0 in both cases.
TEST(FfmpegMux, argument_lists_map_each_input_and_tag_each_subtitle) {
  FetchedSubtitles two = {{"s0.vtt", {"en", "English", "vtt", "u", false}},
                          {"s1.vtt", {"de", std::nullopt, "vtt", "u", false}}};
  FetchedSubtitles one_auto = {{"s.vtt", {"pt-BR", std::nullopt, "vtt", "u", true}}};
  using V = std::vector<std::string>;
  struct Case {
    std::string what;
    std::optional<fs::path> audio;
    FetchedSubtitles subs;
    // Adds "-tag:v hvc1" to the expected list. The row that sets it has no subtitles, so it also
    // shows that the "-c:s mov_text" pair is left out when there is nothing to convert.
    bool hevc;
    V expected;
  } cases[] = {
      {"video, audio, two subtitles", fs::path("a.m4a"), two, false,
       V{"-i",
         "v.mp4",
         "-i",
         "a.m4a",
         "-i",
         "s0.vtt",
         "-i",
         "s1.vtt",
         "-map",
         "0:v:0",
         "-map",
         "1:a:0",
         "-map",
         "2",
         "-map",
         "3",
         "-c",
         "copy",
         "-c:s",
         "mov_text",
         "-metadata:s:s:0",
         "language=eng",
         "-metadata:s:s:0",
         "title=English",
         "-metadata:s:s:0",
         "handler_name=English",
         "-metadata:s:s:1",
         "language=deu",
         "-metadata:s:s:1",
         "title=de",
         "-metadata:s:s:1",
         "handler_name=de",
         "-movflags",
         "+faststart",
         "-y",
         "out.mp4"}},
      {"video alone with one caption", std::nullopt, one_auto, false,
       V{"-i",
         "v.mp4",
         "-i",
         "s.vtt",
         "-map",
         "0",
         "-map",
         "1",
         "-c",
         "copy",
         "-c:s",
         "mov_text",
         "-metadata:s:s:0",
         "language=por",
         "-metadata:s:s:0",
         "title=pt-BR (auto-generated)",
         "-metadata:s:s:0",
         "handler_name=pt-BR (auto-generated)",
         "-movflags",
         "+faststart",
         "-y",
         "out.mp4"}},
      {"HEVC without subtitles",
       fs::path("a.m4a"),
       {},
       true,
       V{"-i", "v.mp4", "-i", "a.m4a", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-tag:v", "hvc1", "-movflags",
         "+faststart", "-y", "out.mp4"}},
  };
  // The lists are compared in order, since ffmpeg applies options by their position between inputs
  // and output.
  for (const auto& c : cases) {
    EXPECT_EQ(mivo::mux_arguments("v.mp4", c.audio, c.subs, "out.mp4", c.hevc), c.expected) << c.what;
  }
}

TEST(FfmpegMux, streams_and_a_webvtt_subtitle_become_one_mp4_with_a_tagged_text_stream) {
  mivo_test::Sandbox box;
  // One WebVTT file serves as both an authored track and an automatic caption, so the two output
  // streams differ only in their labels.
  FetchedSubtitles subs = {{media().vtt, {"en", "English", "vtt", "u", false}},
                           {media().vtt, {"en", std::nullopt, "vtt", "u", true}}};
  auto out = box.path() / "out.mp4";
  box.write("out.mp4", "old bytes");  // replaced
  auto r = mivo::ffmpeg_mux(media().video, media().audio, subs, out, system_tool);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The output must stand alone in its folder: a temporary file left beside it would show up here.
  EXPECT_EQ(files_in(box.path()), (std::vector<std::string>{"out.mp4"}));
  auto p = probe(out);
  EXPECT_EQ(stream_types(p), (std::vector<std::string>{"video", "audio", "subtitle", "subtitle"}));
  // Subtitles are mapped after video and audio, which puts them at stream indexes 2 and 3.
  EXPECT_EQ(p["streams"][2]["codec_name"], "mov_text");
  EXPECT_EQ(p["streams"][2]["tags"]["language"], "eng");
  EXPECT_EQ(p["streams"][2]["tags"]["handler_name"], "English");
  // This track has no name, so its label is built from the language code and the automatic mark.
  EXPECT_EQ(p["streams"][3]["tags"]["handler_name"], "en (auto-generated)");
  EXPECT_NEAR(duration_of(p), 3.0, 0.3);
}

TEST(FfmpegMux, failures_name_their_cause) {
  mivo_test::Sandbox box;
  auto none = [](std::string_view) -> std::optional<fs::path> { return std::nullopt; };
  // A lookup that finds nothing gives a failure kind of its own, so a caller can tell a missing
  // ffmpeg from a failing one without reading the text.
  const auto missing = mivo::ffmpeg_mux(media().video, std::nullopt, {}, box.path() / "o.mp4", none);
  EXPECT_EQ(missing.error().text, "ffmpeg not found — cannot merge/mux streams");
  EXPECT_EQ(missing.error().kind, mivo::FailureKind::ToolMissing);
  // ffmpeg's reason, not its banner.
  auto r = mivo::ffmpeg_mux(box.path() / "missing.mp4", std::nullopt, {}, box.path() / "o.mp4", system_tool);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, fmt::format("ffmpeg mux failed (code Some(1)): {}: No such file or directory",
                                        (box.path() / "missing.mp4").string()));
}

TEST(FfmpegMux, a_failed_mux_leaves_the_file_it_was_to_replace_and_nothing_else) {
  mivo_test::Sandbox box;
  // A video whose SubRip stream MP4 cannot hold: ffmpeg opens its output,
  // then fails to write the header.
  auto input = box.path() / "in" / "with_srt.mkv";
  fs::create_directories(input.parent_path());
  // Matroska accepts SubRip, so this command succeeds; the same stream copied into an MP4 is what
  // fails below.
  run_ok({"ffmpeg", "-loglevel", "error", "-y", "-i", media().video.string(), "-i", media().vtt.string(), "-map", "0",
          "-map", "1", "-c:v", "copy", "-c:s", "srt", input.string()});
  // The output gets a folder apart from the input, so that the listing at the end shows only what
  // the mux left there.
  auto out = box.path() / "out" / "Clip.mp4";
  box.write("out/Clip.mp4", "old bytes");
  auto r = mivo::ffmpeg_mux(input, std::nullopt, {}, out, system_tool);
  ASSERT_FALSE(r.has_value());
  // The prefix stops at "@" because the address ffmpeg prints next changes from run to run.
  EXPECT_TRUE(r.error().text.starts_with("ffmpeg mux failed (code Some(1)): [mp4 @ ")) << r.error();
  EXPECT_NE(r.error().text.find("Could not find tag for codec subrip"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().text.find("ffmpeg version"), std::string::npos) << r.error();
  // Opening this file for output would have emptied it, so the old bytes show that ffmpeg wrote
  // somewhere else.
  EXPECT_EQ(read_bytes(out), "old bytes");
  EXPECT_EQ(files_in(out.parent_path()), (std::vector<std::string>{"Clip.mp4"}));
}

TEST(FfmpegMux, the_reason_is_the_last_lines_that_are_neither_banner_nor_description) {
  // Two of these lines, the version and "Input #0", start at the margin. Dropping indented lines
  // alone would therefore not be enough for the first row.
  const std::string banner =
      "ffmpeg version 5.1 Copyright (c) 2000-2026 the FFmpeg developers\n"
      "  built with gcc 12\n  configuration: --enable-gpl\n  libavutil      57. 28.100 / 57. 28.100\n"
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'v.mp4':\n  Metadata:\n    major_brand     : isom\n"
      "  Stream #0:0[0x1](und): Video: h264\n";
  struct Case {
    std::string report;
    std::string reason;
  } cases[] = {
      {banner + "v.mp4: No such file or directory\n", "v.mp4: No such file or directory"},
      {banner + "[mp4 @ 0x1] warning one\nfirst\r\nStream mapping:\n  Stream #0:0 -> #0:0 (copy)\n"
                "frame=  10 fps=0.0\rframe=  20 fps=0.0\nsecond\nthird\nfourth\n",
       "second; third; fourth"},
      {"  only indented\n\n", "only indented"},
      {"", ""},
  };
  // In the second row the reason is the last three lines that count, joined by "; ", so the
  // warning and "first" fall away. A report with nothing but an indented line gives that line,
  // trimmed, and an empty report gives an empty reason.
  for (const auto& c : cases) EXPECT_EQ(mivo::ffmpeg_failure_reason(c.report), c.reason) << c.report;
}

TEST(FfmpegMux, sidecars_are_named_by_base_language_and_kind) {
  mivo_test::Sandbox box;
  auto sub = box.write("s.vtt", kVtt);
  // The first two tracks share a code and an extension. Only ".auto" in the name keeps the second
  // from overwriting the first.
  FetchedSubtitles subs = {{sub, {"en", std::nullopt, "vtt", "u", false}},
                           {sub, {"en", std::nullopt, "vtt", "u", true}},
                           {sub, {"a/b", std::nullopt, "s:rt", "u", false}},
                           {box.path() / "gone.vtt", {"fr", std::nullopt, "vtt", "u", false}}};
  box.write("out/Clip.en.vtt", "old");
  // The slash and the colon of the third track become underscores, as a slash would point into a
  // subfolder. The fourth track's source does not exist; it is passed over without stopping the
  // others.
  mivo::write_sidecar_subs(box.path() / "out", "Clip", subs);
  EXPECT_EQ(read_bytes(box.path() / "out/Clip.en.vtt"), kVtt);
  EXPECT_EQ(read_bytes(box.path() / "out/Clip.en.auto.vtt"), kVtt);
  EXPECT_TRUE(fs::exists(box.path() / "out/Clip.a_b.s_rt"));
  EXPECT_FALSE(fs::exists(box.path() / "out/Clip.fr.vtt"));
}

}  // namespace
