// The runner's readings of the task's headers and meta.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/run_download.hpp"
#include "core_fixture.hpp"

namespace mivo_plugin_test {
namespace {

using mivo::plugin::HeaderPairs;
using namespace std::chrono_literals;

// The list is taken whole or not at all: in [["A","1"],["B",2]] the number spoils the second pair,
// and the good first pair is dropped with it. A pair with one element, an object and unreadable
// text also give an empty list, never an error.
TEST(RunnerReadings, headers_json_is_a_list_of_text_pairs_or_nothing) {
  struct Case {
    std::optional<std::string> in;
    HeaderPairs out;
  } cases[] = {
      {std::nullopt, {}},
      {R"([["Referer","https://p/"],["User-Agent","x"]])", {{"Referer", "https://p/"}, {"User-Agent", "x"}}},
      {R"({"User-Agent":"x"})", {}},
      {R"([["Referer"]])", {}},
      {R"([["A","1"],["B",2]])", {}},
      {"not json", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo::plugin::header_pairs_from_json(c.in), c.out) << c.in.value_or("<none>");
}

TEST(RunnerReadings, meta_keys_of_another_type_count_as_absent) {
  using mivo::plugin::run_meta_from_json;
  // Inside subtitle_langs a wrong element is skipped alone, so ["en",5,"de"] gives en and de,
  // unlike the headers, where it would empty the list. The extra page_url key does no harm.
  auto full = run_meta_from_json(
      R"({"name":"Clip","audio_only":true,"video_format_id":"137","audio_format_id":"140",)"
      R"("subtitle_langs":["en",5,"de"],"output_dir":"/out","payload":"#EXTM3U","thumbnail":"https://i/t.jpg","page_url":"x"})");
  EXPECT_EQ(full.name, "Clip");
  EXPECT_TRUE(full.audio_only);
  EXPECT_EQ(full.video_format_id, "137");
  EXPECT_EQ(full.audio_format_id, "140");
  EXPECT_EQ(full.subtitle_langs, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(full.output_dir, "/out");
  EXPECT_EQ(full.payload, "#EXTM3U");
  EXPECT_EQ(full.thumbnail, "https://i/t.jpg");

  // Nothing is converted: the text "true" leaves audio_only false, and the text "en" does not
  // become a list of one.
  auto typed = run_meta_from_json(R"({"name":5,"audio_only":"true","subtitle_langs":"en","output_dir":null})");
  EXPECT_EQ(typed.name, std::nullopt);
  EXPECT_FALSE(typed.audio_only);
  EXPECT_EQ(typed.subtitle_langs, std::nullopt);
  EXPECT_EQ(typed.output_dir, std::nullopt);
  // An empty list asks for no subtitles; it is not an absent key.
  EXPECT_EQ(run_meta_from_json(R"({"subtitle_langs":[]})").subtitle_langs, std::vector<std::string>{});
  // Three of these are valid JSON but not objects; like the unreadable one, they give a meta with
  // its keys absent.
  for (const char* bad : {"not json", "[1,2]", "\"text\"", "null"}) {
    auto none = run_meta_from_json(std::string(bad));
    EXPECT_EQ(none.name, std::nullopt) << bad;
    EXPECT_EQ(none.subtitle_langs, std::nullopt) << bad;
  }
}

TEST(RunnerReadings, only_web_addresses_start_a_thumbnail_side_task) {
  struct Case {
    const char* text;
    bool web;
  } cases[] = {{"https://i/t.jpg", true}, {"http://i/t.jpg", true},
               {"/home/u/t.jpg", false},  {"htt", false},
               {"HTTP://i/t.jpg", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(mivo::plugin::is_web_thumbnail(c.text), c.web) << c.text;
}

}  // namespace
}  // namespace mivo_plugin_test
