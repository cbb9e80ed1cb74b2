#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "mivo/ffmpeg_mux.hpp"

namespace {

using namespace ytdlp_test;
using mivo::FetchedSubtitles;
using mivo::ytdlp::SubtitleTrack;

TEST(FfmpegMux, argument_lists_map_each_input_and_tag_each_subtitle) {
  FetchedSubtitles two = {{"s0.vtt", {"en", "English", "vtt", "u", false}},
                          {"s1.vtt", {"de", std::nullopt, "vtt", "u", false}}};
  FetchedSubtitles one_auto = {{"s.vtt", {"pt-BR", std::nullopt, "vtt", "u", true}}};
  using V = std::vector<std::string>;
  struct Case {
    std::string what;
    std::optional<fs::path> audio;
    FetchedSubtitles subs;
    bool hevc;
    V expected;
  } cases[] = {
      {"video, audio, two subtitles", fs::path("a.m4a"), two, false,
       V{"-i", "v.mp4", "-i", "a.m4a", "-i", "s0.vtt", "-i", "s1.vtt", "-map", "0:v:0", "-map", "1:a:0", "-map", "2",
         "-map", "3", "-c", "copy", "-c:s", "mov_text", "-metadata:s:s:0", "language=eng", "-metadata:s:s:0",
         "title=English", "-metadata:s:s:0", "handler_name=English", "-metadata:s:s:1", "language=deu",
         "-metadata:s:s:1", "title=de", "-metadata:s:s:1", "handler_name=de", "-movflags", "+faststart", "-y",
         "out.mp4"}},
      {"video alone with one caption", std::nullopt, one_auto, false,
       V{"-i", "v.mp4", "-i", "s.vtt", "-map", "0", "-map", "1", "-c", "copy", "-c:s", "mov_text",
         "-metadata:s:s:0", "language=por", "-metadata:s:s:0", "title=pt-BR (auto-generated)", "-metadata:s:s:0",
         "handler_name=pt-BR (auto-generated)", "-movflags", "+faststart", "-y", "out.mp4"}},
      {"HEVC without subtitles", fs::path("a.m4a"), {}, true,
       V{"-i", "v.mp4", "-i", "a.m4a", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-tag:v", "hvc1", "-movflags",
         "+faststart", "-y", "out.mp4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mivo::mux_arguments("v.mp4", c.audio, c.subs, "out.mp4", c.hevc), c.expected) << c.what;
  }
}

TEST(FfmpegMux, streams_and_a_webvtt_subtitle_become_one_mp4_with_a_tagged_text_stream) {
  mivo_test::Sandbox box;
  FetchedSubtitles subs = {{media().vtt, {"en", "English", "vtt", "u", false}},
                           {media().vtt, {"en", std::nullopt, "vtt", "u", true}}};
  auto out = box.path() / "out.mp4";
  auto r = mivo::ffmpeg_mux(media().video, media().audio, subs, out, system_tool);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto p = probe(out);
  EXPECT_EQ(stream_types(p), (std::vector<std::string>{"video", "audio", "subtitle", "subtitle"}));
  EXPECT_EQ(p["streams"][2]["codec_name"], "mov_text");
  EXPECT_EQ(p["streams"][2]["tags"]["language"], "eng");
  EXPECT_EQ(p["streams"][2]["tags"]["handler_name"], "English");
  EXPECT_EQ(p["streams"][3]["tags"]["handler_name"], "en (auto-generated)");
  EXPECT_NEAR(duration_of(p), 3.0, 0.3);
}

TEST(FfmpegMux, failures_name_their_cause) {
  mivo_test::Sandbox box;
  auto none = [](std::string_view) -> std::optional<fs::path> { return std::nullopt; };
  EXPECT_EQ(mivo::ffmpeg_mux(media().video, std::nullopt, {}, box.path() / "o.mp4", none).error(),
            "ffmpeg not found — cannot merge/mux streams");
  auto r = mivo::ffmpeg_mux(box.path() / "missing.mp4", std::nullopt, {}, box.path() / "o.mp4", system_tool);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("ffmpeg mux failed (code Some(1)): ")) << r.error();
  EXPECT_NE(r.error().find("missing.mp4"), std::string::npos);
}

TEST(FfmpegMux, sidecars_are_named_by_base_language_and_kind) {
  mivo_test::Sandbox box;
  auto sub = box.write("s.vtt", kVtt);
  FetchedSubtitles subs = {{sub, {"en", std::nullopt, "vtt", "u", false}},
                           {sub, {"en", std::nullopt, "vtt", "u", true}},
                           {sub, {"a/b", std::nullopt, "s:rt", "u", false}},
                           {box.path() / "gone.vtt", {"fr", std::nullopt, "vtt", "u", false}}};
  box.write("out/Clip.en.vtt", "old");
  mivo::write_sidecar_subs(box.path() / "out", "Clip", subs);
  EXPECT_EQ(read_bytes(box.path() / "out/Clip.en.vtt"), kVtt);
  EXPECT_EQ(read_bytes(box.path() / "out/Clip.en.auto.vtt"), kVtt);
  EXPECT_TRUE(fs::exists(box.path() / "out/Clip.a_b.s_rt"));
  EXPECT_FALSE(fs::exists(box.path() / "out/Clip.fr.vtt"));
}

}  // namespace
