/*
 * Checks how the formats and subtitle tracks of a resolved page are chosen and labelled, using
 * hand-built lists without any network or process. The two format builders fill in only an id and
 * a codec, so those fields and the order of the list decide each expected choice. The format cases
 * are rows of a table run by one loop, and the last tests pin down the language matching, tags and
 * titles that subtitles get.
 */
#include <gtest/gtest.h>

#include "mivo/ytdlp_select.hpp"

namespace {

using namespace mivo::ytdlp;

// Sets only the id and the codec; the other fields keep the type's defaults, so no case here can
// hinge on a size, a resolution or an address.
VideoFormat v(std::string id, std::optional<std::string> codec) {
  VideoFormat f;
  f.format_id = std::move(id);
  f.vcodec = std::move(codec);
  return f;
}
AudioFormat a(std::string id, std::optional<std::string> codec) {
  AudioFormat f;
  f.format_id = std::move(id);
  f.acodec = std::move(codec);
  return f;
}

// Leaving out def means the page named no default at all. That differs from a default whose video
// and audio are both empty, and the cases below cover the two separately.
MediaInfo with(std::vector<VideoFormat> videos, std::vector<AudioFormat> audios,
               std::optional<FormatSelection> def = std::nullopt) {
  MediaInfo m;
  m.choices.video = std::move(videos);
  m.choices.audio = std::move(audios);
  m.choices.default_choice = std::move(def);
  return m;
}

TEST(YtdlpSelect, automatic_choice_prefers_native_video_and_aac_audio) {
  auto def = [](std::optional<VideoFormat> dv, std::optional<AudioFormat> da) {
    return FormatSelection{std::move(dv), std::move(da), false};
  };
  struct Case {
    std::string what;
    MediaInfo info;
    std::string video, audio;  // chosen ids, "" for none
  } cases[] = {
      {"native default stays",
       with({v("h1", "avc1.4d"), v("h2", "avc1.64")}, {a("a1", "mp4a.40.2")},
            def(v("d", "avc1.64001F"), a("da", "mp4a.40.5"))),
       "d", "da"},
      {"vp9 default loses to the last H.264",
       with({v("h1", "avc1"), v("x", "vp9"), v("h2", "H264")}, {a("o", "opus"), a("m", "MP4A.40.2"), a("o2", "opus")},
            def(v("d", "vp9"), a("da", "opus"))),
       "h2", "m"},
      {"non-native default stays without H.264",
       with({v("x", "vp9")}, {a("o", "opus")}, def(v("d", "hev1"), a("da", "opus"))), "d", "da"},
      {"no default: last native, else last",
       with({v("n", "h.264 high"), v("x", "av01")}, {a("o", "opus"), a("aa", "aa")}), "n", "aa"},
      {"no default, nothing native: the last", with({v("x", "vp9"), v("y", "hvc1")}, {}), "y", ""},
      {"default without formats: the lists decide",
       with({v("x", "vp9")}, {a("c", "aac")}, def(std::nullopt, std::nullopt)), "x", "c"},
  };
  // Each row runs twice. In the vp9 row the default d gives way to h2, the later of the two H.264
  // entries, and the opus default gives way to m although o2 stands last. The second run asks for
  // audio only: the video must go while the audio choice stays the same.
  for (const auto& c : cases) {
    auto s = auto_select_format(c.info, false);
    EXPECT_EQ(s.video ? s.video->format_id : "", c.video) << c.what;
    EXPECT_EQ(s.audio ? s.audio->format_id : "", c.audio) << c.what;
    EXPECT_FALSE(s.audio_only);
    auto only = auto_select_format(c.info, true);
    EXPECT_FALSE(only.video) << c.what;
    EXPECT_TRUE(only.audio_only);
    EXPECT_EQ(only.audio ? only.audio->format_id : "", c.audio) << c.what;
  }
}

// An id that matches nothing counts as no id: "nope" gives v2, just as an absent video id does.
// With audio_only set, the wanted v1 is dropped and a1 is still honoured.
TEST(YtdlpSelect, user_ids_pick_their_format_and_the_other_kind_stays_automatic) {
  MediaInfo m = with({v("v1", "vp9"), v("v2", "avc1")}, {a("a1", "opus"), a("a2", "mp4a")});
  struct Case {
    std::optional<std::string> vid, aid;
    bool audio_only;
    std::string video, audio;
  } cases[] = {
      {"v1", std::nullopt, false, "v1", "a2"},
      {std::nullopt, "a1", false, "v2", "a1"},
      {"nope", "a1", false, "v2", "a1"},
      {"v1", "nope", false, "v1", "a2"},
      {"v1", "a1", true, "", "a1"},
  };
  for (const auto& c : cases) {
    auto s = select_formats(m, c.vid, c.aid, c.audio_only);
    EXPECT_EQ(s.video ? s.video->format_id : "", c.video);
    EXPECT_EQ(s.audio ? s.audio->format_id : "", c.audio);
    EXPECT_EQ(s.audio_only, c.audio_only);
  }
}

TEST(YtdlpSelect, codec_and_container_tests) {
  for (auto codec : {"avc1.64001F", "H264", "h.264", "AVC"}) EXPECT_TRUE(is_macos_native_video(codec)) << codec;
  // "xh264" contains "h264" and must still be refused, so a plain substring search would not do.
  for (auto codec : {"hvc1", "hev1", "vp9", "", "xh264"}) EXPECT_FALSE(is_macos_native_video(codec)) << codec;
  for (auto ext : {"mp4", "MP4", "m4v", "mov"}) EXPECT_TRUE(is_mp4_container(ext)) << ext;
  for (auto ext : {"mkv", "webm", "ts", ""}) EXPECT_FALSE(is_mp4_container(ext)) << ext;
}

TEST(YtdlpSelect, subtitle_tracks_match_exactly_then_by_base) {
  std::vector<SubtitleTrack> offered = {{"en", "English", "vtt", "u1", false},
                                        {"pt", std::nullopt, "vtt", "u2", false},
                                        {"pt-BR", std::nullopt, "vtt", "u3", false},
                                        {"zh", std::nullopt, "vtt", "u4", false},
                                        {"en", std::nullopt, "vtt", "u5", true}};
  // Answers addresses rather than codes, because two tracks share the code "en" and only the
  // address tells them apart.
  auto codes = [&](std::vector<std::string> wanted) {
    std::vector<std::string> out;
    for (const auto& t : select_subtitle_tracks(offered, wanted)) out.push_back(t.url);
    return out;
  };
  // Wanted codes are trimmed and compared without regard to case, and three spellings of one
  // language give one track: u1, not the automatic u5.
  EXPECT_EQ(codes({"en", "EN", " en "}), (std::vector<std::string>{"u1"}));
  EXPECT_EQ(codes({"pt-BR"}), (std::vector<std::string>{"u3"}));
  EXPECT_EQ(codes({"pt-pt"}), (std::vector<std::string>{"u2"}));  // base match finds pt first
  // "zh-Hans" falls back to "zh", while the blank and the unknown code add nothing and cause no
  // failure.
  EXPECT_EQ(codes({"zh-Hans", "  ", "xx"}), (std::vector<std::string>{"u4"}));
  std::vector<SubtitleTrack> only_br = {{"pt-BR", std::nullopt, "vtt", "b", false}};
  // The fallback also crosses regions: with no plain "pt" on offer, "pt-PT" accepts "pt-BR".
  EXPECT_EQ(select_subtitle_tracks(only_br, {"pt-PT"}).size(), 1u);
}

TEST(YtdlpSelect, language_tags_and_titles) {
  struct Case {
    std::string tag, iso;
  } cases[] = {{"en-US", "eng"}, {"EN", "eng"}, {"pt_BR", "und"}, {"pt-BR", "por"}, {"fil", "fil"}, {"tl", "fil"},
               {"spa", "und"},   {"", "und"},   {"iw", "heb"},    {"nb", "nor"},    {"cy", "cym"},  {"zh-Hant", "chi"}};
  // Only a hyphen separates the region, so "pt_BR" is undetermined while "pt-BR" is Portuguese.
  // Three letters are no guarantee either: "fil" is known and "spa" is not.
  for (const auto& c : cases) EXPECT_EQ(iso639_2(c.tag), c.iso) << c.tag;
  EXPECT_EQ(subtitle_title({"en", "English", "vtt", "u", true}), "English (auto-generated)");
  EXPECT_EQ(subtitle_title({"de", std::nullopt, "vtt", "u", false}), "de");
}

}  // namespace
