/*
 * Builds JSON records like those yt-dlp prints, passes their text to parse_ytdlp_output and checks
 * the title, format lists, default choice and subtitles that come back, or the error text. The two
 * entry helpers give a format that is offered as it stands, so a test changes one field and sees
 * what that field decides. Tests of valid records go through parse_ok; the later ones also
 * serialise the result with to_json, and the last one with for_interface, to pin what leaves the
 * parser. The tests share no state, and all but the fragment test, which calls parse_fragments
 * directly, start from a whole record.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mivo/json_writer.hpp"
#include "mivo/ytdlp_media.hpp"

namespace {

using nlohmann::json;
using namespace mivo::ytdlp;

// A format that lands in the video list: video_ext is set, audio_ext is "none", and it has both a
// resolution and a filesize. The id is repeated in the URL, so entries made with different ids
// differ in both fields.
json video_entry(std::string id) {
  return {{"format_id", id},     {"url", "http://127.0.0.1/" + id}, {"protocol", "https"}, {"video_ext", "mp4"},
          {"audio_ext", "none"}, {"resolution", "640x360"},         {"filesize", 1000},    {"vcodec", "avc1.64001F"}};
}
// The audio counterpart, with the two extensions the other way round. It has no resolution, which
// an audio format does not need in order to be offered.
json audio_entry(std::string id) {
  return {{"format_id", id},      {"url", "http://127.0.0.1/" + id},
          {"protocol", "https"},  {"video_ext", "none"},
          {"audio_ext", "m4a"},   {"filesize", 500},
          {"acodec", "mp4a.40.2"}};
}

// Takes the entry by value, so the caller's copy stays as it was. update() overwrites or adds keys
// but cannot remove one; tests that need a key missing call erase instead.
json with(json entry, const json& patch) {
  entry.update(patch);
  return entry;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so do
// not compile in a function that returns one. On an error the test is marked failed and goes on
// with an empty MediaInfo.
MediaInfo parse_ok(const json& record) {
  auto info = parse_ytdlp_output(record.dump());
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().text);
  return info ? *info : MediaInfo{};
}

// Valid JSON of the wrong shape, such as an array, a bare string or an object for "formats", gives
// the same text as a record with no formats. An empty "entries" array has its own text.
TEST(YtdlpMedia, whole_record_failures_carry_their_texts) {
  struct Case {
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {"{not json", "JSON parse error: "},
      {"", "JSON parse error: "},
      {R"({"entries": []})", "Empty playlist"},
      {R"({"title": "x"})", "No formats found"},
      {R"({"formats": {}, "requested_formats": []})", "No formats found"},
      {R"([1, 2])", "No formats found"},
      {R"("text")", "No formats found"},
  };
  for (const auto& c : cases) {
    auto r = parse_ytdlp_output(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << c.text << " -> " << r.error();
    // A prefix that ends in a space is followed by the JSON parser's own detail, which is not
    // pinned here. The other texts have to match in full.
    if (c.error_prefix.back() != ' ') {
      EXPECT_EQ(r.error().text, c.error_prefix);
    }
  }
}

// The second entry has another title and no formats, so a mix-up of the entries would show in
// either check.
TEST(YtdlpMedia, a_playlist_describes_its_first_entry_and_a_non_array_entries_is_ignored) {
  json two = {{"entries",
               {{{"title", "first"}, {"formats", json::array({video_entry("v1")})}},
                {{"title", "second"}, {"formats", json::array()}}}}};
  auto info = parse_ok(two);
  EXPECT_EQ(info.title, "first");
  ASSERT_EQ(info.choices.video.size(), 1u);
  EXPECT_EQ(info.choices.video[0].format_id, "v1");

  // An empty "formats" array is enough for the record to be accepted; it is a missing or non-array
  // one that gives "No formats found".
  json not_array = {{"entries", "x"}, {"title", "top"}, {"formats", json::array()}};
  EXPECT_EQ(parse_ok(not_array).title, "top");
}

// A value of the wrong type is dropped, not converted: the string "12" gives no duration. The
// title falls back to "Unknown" when the key is missing, while an empty string counts as a title
// and is kept. An integer duration is accepted and read as a double, 7 as 7.0.
TEST(YtdlpMedia, title_and_facts_are_read_only_with_their_json_types) {
  auto info = parse_ok({{"formats", json::array()}, {"duration", "12"}, {"thumbnail", 5}});
  EXPECT_EQ(info.title, "Unknown");
  EXPECT_FALSE(info.duration);
  EXPECT_FALSE(info.thumbnail);
  auto empty = parse_ok({{"formats", json::array()}, {"title", ""}, {"duration", 7}, {"uploader", "u"}});
  EXPECT_EQ(empty.title, "");
  EXPECT_EQ(empty.duration, 7.0);
  EXPECT_EQ(empty.uploader, "u");
}

// A format is offered only when exactly one of its two extensions is set. Of the five entries, "v"
// and "a" qualify; "both" and "cap" count as having both, and "neither" has none, so these three
// are in no list.
TEST(YtdlpMedia, offered_formats_are_split_by_their_extensions) {
  json muxed = video_entry("both");
  muxed["audio_ext"] = "m4a";
  json capital_none = video_entry("cap");
  capital_none["audio_ext"] = "None";  // counts as set: a muxed format
  json neither = video_entry("neither");
  neither["video_ext"] = "none";
  auto info = parse_ok({{"formats", {video_entry("v"), audio_entry("a"), muxed, capital_none, neither}},
                        {"requested_formats", {muxed}}});
  ASSERT_EQ(info.choices.video.size(), 1u);
  EXPECT_EQ(info.choices.video[0].format_id, "v");
  ASSERT_EQ(info.choices.audio.size(), 1u);
  EXPECT_EQ(info.choices.audio[0].format_id, "a");
  // The muxed entry in requested_formats becomes the default video.
  ASSERT_TRUE(info.choices.default_choice);
  ASSERT_TRUE(info.choices.default_choice->video);
  EXPECT_EQ(info.choices.default_choice->video->format_id, "both");
  EXPECT_FALSE(info.choices.default_choice->audio);
}

// The estimate is seconds * tbr * 1024 / 8 bytes: 10 s at 1000 gives 1280000. An unknown duration
// counts as 0 but keeps the video offered. A tbr of 0 drops a video, while for audio it is
// replaced by 128: 8 * 128 * 1024 / 8 = 131072. A fractional or negative filesize is treated as
// missing, so tbr 8 over 1 s gives 1024. A given filesize_approx is taken as it is.
TEST(YtdlpMedia, sizes_are_estimated_from_the_bit_rate) {
  auto no_size = [](json e) {
    e.erase("filesize");
    return e;
  };
  struct Case {
    std::string what;
    json entry;
    bool video;
    // Goes into the record, not the entry, since the parser reads the duration at the top level.
    // Without a value the key is left out.
    std::optional<double> duration;
    bool offered;  // kept in the offered list
    std::optional<std::uint64_t> approx;
  } cases[] = {
      {"video tbr 1000, 10 s", with(no_size(video_entry("v")), {{"tbr", 1000}}), true, 10, true,
       static_cast<std::uint64_t>((10 * (1000.0 * 1024)) * 0.125)},
      {"video tbr, no duration", with(no_size(video_entry("v")), {{"tbr", 1000}}), true, std::nullopt, true, 0},
      {"video no tbr", no_size(video_entry("v")), true, 10, false, std::nullopt},
      {"video tbr 0", with(no_size(video_entry("v")), {{"tbr", 0}}), true, 10, false, std::nullopt},
      {"video without resolution",
       [&] {
         // The filesize stays in place here, so the missing resolution alone is what keeps this
         // video from being offered.
         json e = video_entry("v");
         e.erase("resolution");
         return e;
       }(),
       true, 10, false, std::nullopt},
      {"audio tbr 0, 8 s", with(no_size(audio_entry("a")), {{"tbr", 0}}), false, 8, true, 131072},
      {"audio without tbr", no_size(audio_entry("a")), false, 8, false, std::nullopt},
      {"fractional filesize", with(video_entry("v"), {{"filesize", 10.5}, {"tbr", 8}}), true, 1, true, 1024},
      {"negative filesize", with(video_entry("v"), {{"filesize", -3}, {"tbr", 8}}), true, 1, true, 1024},
      {"approx given", with(no_size(video_entry("v")), {{"filesize_approx", 77}}), true, 1, true, 77},
  };
  for (const auto& c : cases) {
    // The same entry goes into both lists, so its size can be read from the default choice even in
    // the cases where the offered list drops it.
    json record = {{"formats", {c.entry}}, {"requested_formats", {c.entry}}};
    if (c.duration) record["duration"] = *c.duration;
    auto info = parse_ok(record);
    const auto& list_size = c.video ? info.choices.video.size() : info.choices.audio.size();
    EXPECT_EQ(list_size, c.offered ? 1u : 0u) << c.what;
    // A requested entry is kept even when an offered one is dropped.
    ASSERT_TRUE(info.choices.default_choice) << c.what;
    // value() throws if the entry was put on the wrong side of the default choice, so a misfiled
    // format fails the test instead of reading an empty optional.
    std::optional<std::uint64_t> approx = c.video ? info.choices.default_choice->video.value().filesize_approx
                                                  : info.choices.default_choice->audio.value().filesize_approx;
    if (c.offered) {
      EXPECT_EQ(approx, c.approx) << c.what;
    } else {
      EXPECT_FALSE(approx) << c.what;
    }
  }
}

// Entries are taken in order, and a later one replaces an earlier one of the same kind: v2
// replaces v1, and a1 stays because no audio follows it. The last entry has no URL, so it is
// skipped and does not clear v2.
TEST(YtdlpMedia, requested_formats_last_readable_entries_win_and_empty_gives_an_empty_default) {
  json bad = video_entry("bad");
  bad.erase("url");
  auto info = parse_ok({{"formats", json::array()},
                        {"requested_formats", {video_entry("v1"), audio_entry("a1"), video_entry("v2"), bad}}});
  EXPECT_EQ(info.choices.default_choice->video->format_id, "v2");
  EXPECT_EQ(info.choices.default_choice->audio->format_id, "a1");

  // An empty requested_formats still yields a default choice, written as {}. Without the key, and
  // with no format fields at the top of the record, there is no default and its key is left out.
  auto empty = parse_ok({{"formats", json::array()}, {"requested_formats", json::array()}});
  EXPECT_EQ(to_json(empty)["choices"]["default"], json::object());
  auto none = parse_ok({{"formats", json::array()}});
  EXPECT_FALSE(to_json(none)["choices"].contains("default"));
}

TEST(YtdlpMedia, a_single_chosen_format_in_the_record_itself_is_the_default) {
  // What yt-dlp prints for a page with one <video src>: no sizes, no
  // resolution, no requested_formats; the chosen format's fields at the top.
  json offered = {{"format_id", "0"},
                  {"url", "http://127.0.0.1/v.mp4"},
                  {"protocol", "http"},
                  {"video_ext", "mp4"},
                  {"audio_ext", "none"}};
  // The record is copied from the format before "formats" is added, so the chosen format's fields
  // stand both at the top level and inside the list.
  json record = offered;
  record["formats"] = json::array({offered});
  record["title"] = "Clip";
  auto info = parse_ok(record);
  EXPECT_TRUE(info.choices.video.empty());  // not offered: nothing tells its size
  ASSERT_TRUE(info.choices.default_choice);
  ASSERT_TRUE(info.choices.default_choice->video);
  EXPECT_EQ(info.choices.default_choice->video->url, "http://127.0.0.1/v.mp4");
  EXPECT_FALSE(info.choices.default_choice->video->filesize_approx);

  // There is no format_id here, and "formats" is empty: these top-level fields are enough to make
  // a default choice, and the extensions decide that it is the audio side.
  json audio = {{"url", "http://127.0.0.1/a.m4a"},
                {"protocol", "https"},
                {"video_ext", "none"},
                {"audio_ext", "m4a"},
                {"formats", json::array()}};
  auto a = parse_ok(audio);
  ASSERT_TRUE(a.choices.default_choice);
  EXPECT_TRUE(a.choices.default_choice->audio);
  EXPECT_FALSE(a.choices.default_choice->video);
}

// The numeric header is left out rather than turned into text, and an entry without http_headers
// gets an empty map.
TEST(YtdlpMedia, headers_keep_string_members_and_asr_keeps_its_low_bits) {
  json a = audio_entry("a");
  a["http_headers"] = {{"User-Agent", "ua"}, {"X-Num", 5}};
  // This is 2^32 + 44100, one more bit than 32 bits hold. The parser keeps the value modulo 2^32,
  // so 44100 remains and the entry is not rejected.
  a["asr"] = 4294967296ull + 44100;
  a["cookies"] = "sid=1";
  auto info = parse_ok({{"formats", {a, video_entry("v")}}});
  EXPECT_EQ(info.choices.audio[0].http_headers, (HeaderMap{{"User-Agent", "ua"}}));
  EXPECT_EQ(info.choices.audio[0].asr, 44100u);
  EXPECT_EQ(info.choices.audio[0].cookies, "sid=1");
  EXPECT_TRUE(info.choices.video[0].http_headers.empty());
}

TEST(YtdlpMedia, fragments_resolve_against_base_and_take_the_manifest_query) {
  json entry = {{"fragment_base_url", "http://h/base"},
                {"manifest_url", "http://h/m.mpd?tok=1"},
                {"init_url", "init.mp4"},
                {"fragments",
                 {{{"path", "/seg1.m4s"}},
                  {{"url", "https://cdn/x.m4s?own=2"}},
                  "seg3.m4s",
                  {{"duration", 1}},
                  {{"url", "http://cdn/plain.m4s"}}}}};
  EXPECT_EQ(parse_fragments(entry),
            (std::vector<std::string>{"http://h/baseinit.mp4?tok=1", "http://h/base/seg1.m4s?tok=1",
                                      "https://cdn/x.m4s?own=2", "http://h/baseseg3.m4s?tok=1",
                                      "http://cdn/plain.m4s?tok=1"}));
  // Without a base the relative path cannot be resolved and is left out. The manifest's query is
  // empty, but its "?" is still carried over to the absolute URL.
  json no_base = {{"fragments", {{{"path", "rel.m4s"}}, {{"url", "http://a/b"}}}}, {"manifest_url", "http://m?"}};
  EXPECT_EQ(parse_fragments(no_base), (std::vector<std::string>{"http://a/b?"}));
  // When "fragments" is not an array the result is empty, even though an init segment is given.
  EXPECT_TRUE(parse_fragments({{"init_url", "http://a/init"}, {"fragments", "x"}}).empty());
}

// The automatic "en" comes after the manual "fr", although it sorts before it, because the two
// groups are not merged. "it" has no entries and "nl" has an empty URL, so neither yields a
// subtitle and three remain.
TEST(YtdlpMedia, subtitles_come_manual_then_automatic_each_in_key_order) {
  json record = {{"formats", json::array()},
                 {"subtitles",
                  {{"fr", {{{"url", "http://s/fr.x"}, {"ext", ""}}}},
                   {"de", {{{"url", "http://s/de.vtt"}, {"name", "Deutsch"}}}},
                   {"it", json::array()},
                   {"nl", {{{"url", ""}}}}}},
                 {"automatic_captions", {{"en", {{{"url", "http://s/en.srv3"}, {"ext", "srv3"}}}}}}};
  auto info = parse_ok(record);
  ASSERT_EQ(info.subtitles.size(), 3u);
  EXPECT_EQ(info.subtitles[0].lang_code, "de");
  EXPECT_EQ(info.subtitles[0].lang_name, "Deutsch");
  EXPECT_EQ(info.subtitles[0].ext, "vtt");  // no "ext": vtt
  EXPECT_EQ(info.subtitles[1].lang_code, "fr");
  EXPECT_EQ(info.subtitles[1].ext, "");  // an empty "ext" stays empty
  EXPECT_FALSE(info.subtitles[1].is_auto);
  EXPECT_EQ(info.subtitles[2].lang_code, "en");
  EXPECT_EQ(info.subtitles[2].ext, "srv3");  // nothing better offered
  EXPECT_TRUE(info.subtitles[2].is_auto);
}

// The choice goes by "ext", and an entry without a URL cannot win. The fallback looks at the first
// entry alone: in the last case the second has a URL, but the first has none, so the language is
// left out.
TEST(YtdlpMedia, a_language_takes_its_first_entry_that_ffmpeg_can_read) {
  struct Case {
    std::string what;
    json entries;
    std::optional<std::string> url;  // none: the language is missing
  } cases[] = {
      {"json3 and srv3 before vtt",
       {{{"url", "http://s/a.json3"}, {"ext", "json3"}},
        {{"url", "http://s/a.srv3"}, {"ext", "srv3"}},
        {{"url", "http://s/a.vtt"}, {"ext", "vtt"}}},
       "http://s/a.vtt"},
      {"srt and ass are read too",
       {{{"url", "http://s/a.json3"}, {"ext", "json3"}}, {{"url", "http://s/a.ass"}, {"ext", "ass"}}},
       "http://s/a.ass"},
      {"ttml is not: ffmpeg only writes it",
       {{{"url", "http://s/a.ttml"}, {"ext", "ttml"}}, {{"url", "http://s/a.vtt"}, {"ext", "vtt"}}},
       "http://s/a.vtt"},
      {"first readable entry without url is passed over",
       {{{"ext", "vtt"}}, {{"url", "http://s/b.srt"}, {"ext", "srt"}}},
       "http://s/b.srt"},
      {"nothing readable: the first entry",
       {{{"url", "http://s/c.json3"}, {"ext", "json3"}}, {{"url", "http://s/c.srv1"}, {"ext", "srv1"}}},
       "http://s/c.json3"},
      {"nothing readable and no first url",
       {{{"ext", "json3"}}, {{"url", "http://s/d.srv1"}, {"ext", "srv1"}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = parse_ok({{"formats", json::array()}, {"subtitles", {{"xx", c.entries}}}});
    if (!c.url) {
      EXPECT_TRUE(info.subtitles.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(info.subtitles.size(), 1u) << c.what;
    EXPECT_EQ(info.subtitles[0].url, *c.url) << c.what;
  }
}

TEST(YtdlpMedia, json_value_has_sorted_keys_and_keeps_session_data_in_the_engine) {
  json v = video_entry("v");
  // The same word is planted in a header and in the cookies, so one search of the output text
  // covers both ways it could get out. The harmless Referer is withheld too: http_headers is
  // written as an empty object.
  v["http_headers"] = {{"Cookie", "secret"}, {"Referer", "http://page"}};
  v["cookies"] = "sid=secret";
  v["fragments"] = {"http://f/1"};
  json record = {{"title", "T"},
                 {"duration", 3.5},
                 {"formats", {v, audio_entry("a")}},
                 {"subtitles", {{"en", {{{"url", "http://s/en.vtt"}}}}}}};
  auto out = to_json(parse_ok(record));
  std::string text = out.dump();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(out["choices"]["video"][0]["http_headers"], json::object());
  EXPECT_FALSE(out["choices"]["video"][0].contains("cookies"));
  EXPECT_EQ(out["choices"]["video"][0]["fragments"], json::array({"http://f/1"}));
  EXPECT_FALSE(out["choices"]["audio"][0].contains("fragments"));
  // The entry has no "name", so lang_name is absent from the output rather than null or empty.
  EXPECT_EQ(out["subtitles"][0],
            (json{{"ext", "vtt"}, {"is_auto", false}, {"lang_code", "en"}, {"url", "http://s/en.vtt"}}));
  // Keys ascending: choices, duration, subtitles, title.
  EXPECT_EQ(text.rfind(R"({"choices":)", 0), 0u) << text;
  EXPECT_LT(text.find(R"("duration":3.5)"), text.find(R"("title":"T")"));
  auto no_subs = to_json(parse_ok({{"formats", json::array()}}));
  EXPECT_FALSE(no_subs.contains("subtitles"));
}

// The interface's record byte for byte: every key the page reads, in
// ascending order, with its value's JSON type.
TEST(YtdlpMedia, interface_record_text_is_fixed) {
  // The integers given for abr and tbr check the number types: those fields are doubles, so 128 is
  // written as 128.0, while asr and filesize stay integers.
  json v = with(video_entry("v"), {{"tbr", 1200.5}, {"format_note", "360p"}, {"fragments", {"http://f/1"}}});
  v["http_headers"] = {{"Referer", "http://page"}};
  json a = with(audio_entry("a"), {{"abr", 128}, {"asr", 44100}, {"tbr", 130}});
  json record = {{"title", "T"},
                 {"duration", 3.5},
                 {"duration_string", "0:03"},
                 {"thumbnail", "http://t/1.jpg"},
                 {"description", "d"},
                 {"uploader", "u"},
                 {"formats", {v, a}},
                 {"requested_formats", {v}},
                 {"automatic_captions", {{"de", {{{"url", "http://s/de.vtt"}, {"name", "German"}}}}}}};
  // Only the extension that is set gets written: the entry's audio_ext of "none" does not appear
  // here, nor does video_ext in the audio text.
  const std::string video =
      R"({"filesize":1000,"format_id":"v","format_note":"360p","fragments":["http://f/1"],"http_headers":{},)"
      R"("protocol":"https","resolution":"640x360","tbr":1200.5,"url":"http://127.0.0.1/v","vcodec":"avc1.64001F",)"
      R"("video_ext":"mp4"})";
  const std::string audio =
      R"({"abr":128.0,"acodec":"mp4a.40.2","asr":44100,"audio_ext":"m4a","filesize":500,"format_id":"a",)"
      R"("http_headers":{},"protocol":"https","tbr":130.0,"url":"http://127.0.0.1/a"})";
  // The video text appears twice because the same format is both requested and offered. No audio
  // was requested, so "default" has no "audio" key.
  const std::string expected =
      R"({"choices":{"audio":[)" + audio + R"(],"default":{"video":)" + video + R"(},"video":[)" + video +
      R"(]},"description":"d","duration":3.5,"duration_string":"0:03","subtitles":[{"ext":"vtt","is_auto":true,)"
      R"("lang_code":"de","lang_name":"German","url":"http://s/de.vtt"}],"thumbnail":"http://t/1.jpg","title":"T",)"
      R"("uploader":"u"})";
  const MediaInfo info = parse_ok(record);
  // Two separate routes produce the record, and both must give the same bytes; a field changed in
  // one has to be changed in the other.
  EXPECT_EQ(mivo::json::write(for_interface(info)), expected);
  EXPECT_EQ(to_json(info).dump(), expected);
}

}  // namespace
