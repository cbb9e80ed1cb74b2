// The runner's readings of the task's headers and meta, and the HLS
// progress reporter's speed, eta, progress and pacing.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/run_download.hpp"
#include "core_fixture.hpp"

namespace mivo_plugin_test {
namespace {

using mivo::plugin::HeaderPairs;
using mivo::plugin::HlsProgressReporter;
using namespace std::chrono_literals;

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

  auto typed = run_meta_from_json(R"({"name":5,"audio_only":"true","subtitle_langs":"en","output_dir":null})");
  EXPECT_EQ(typed.name, std::nullopt);
  EXPECT_FALSE(typed.audio_only);
  EXPECT_EQ(typed.subtitle_langs, std::nullopt);
  EXPECT_EQ(typed.output_dir, std::nullopt);
  // An empty list asks for no subtitles; it is not an absent key.
  EXPECT_EQ(run_meta_from_json(R"({"subtitle_langs":[]})").subtitle_langs, std::vector<std::string>{});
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
  } cases[] = {{"https://i/t.jpg", true}, {"http://i/t.jpg", true}, {"/home/u/t.jpg", false},
               {"htt", false},            {"HTTP://i/t.jpg", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(mivo::plugin::is_web_thumbnail(c.text), c.web) << c.text;
}

class Reporter : public CoreCommands {
 protected:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration offset_{};
  HlsProgressReporter::Now clock() {
    return [this] { return start_ + offset_; };
  }
  // The Progress events of the core so far (read from the forwarded events).
  std::vector<json> progress(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return events_of("Progress").size() >= count; }));
    return events_of("Progress");
  }
};

TEST_F(Reporter, speed_is_resampled_every_half_second_and_smoothed) {
  HlsProgressReporter report(core(), "t", 0ms, clock());
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t done, total, bytes;
    std::uint64_t speed;
    double progress;
  } steps[] = {
      {2000ms, 1, 10, 600, 300, 0.09},    // first sample: 600 bytes in 2 s
      {2200ms, 2, 10, 700, 300, 0.18},    // 0.2 s later: not resampled
      {2600ms, 45, 100, 900, 360, 0.405}, // 0.6 s after the sample: 0.7 x 300 + 0.3 x 500
  };
  for (const auto& s : steps) {
    offset_ = s.at;
    report("downloading", s.done, s.total, s.bytes);
  }
  auto seen = progress(3);
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i]["speed"], steps[i].speed) << i;
    EXPECT_EQ(seen[i]["eta"], steps[i].bytes) << i;  // the bytes done so far
    EXPECT_NEAR(seen[i]["progress"].get<double>(), steps[i].progress, 1e-9) << i;
  }
  report("merging", 0, 0, 0);
  report("fetching_playlist", 0, 0, 0);
  report("downloading", 0, 0, 1000);  // no total: nothing
  seen = progress(4);
  ASSERT_TRUE(eventually([&] { return events_of("Progress").size() == 4; }));
  EXPECT_EQ(events_of("Progress").back(),
            (json{{"type", "Progress"}, {"task_id", "t"}, {"progress", 0.9}, {"speed", 0}, {"eta", 0}}));
}

// The reports of one run, the merging one included, never outnumber the
// intervals that have passed since the run began, and never come closer
// together than one interval, also after a stall.
TEST_F(Reporter, downloading_reports_are_paced_and_a_run_never_sends_more_than_one_per_interval) {
  struct Case {
    const char* what;
    std::vector<int> at_ms;  // one "downloading" callback at each time
    std::vector<std::uint64_t> reported;  // the callbacks (1-based) that became events
  } cases[] = {
      // 20 callbacks 100 ms apart over 2 s: 3 reports, the merging one is the 4th.
      {"steady", {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800,
                  1900, 2000}, {10, 15, 20}},
      // A run shorter than two intervals sends only its merging report.
      {"short", {100, 400, 900}, {}},
      // After a 3 s stall the callbacks that arrive together give one report.
      {"stall then burst", {1000, 4000, 4010, 4020, 4030, 4600}, {1, 2, 6}},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("t-") + c.what;
    offset_ = {};
    HlsProgressReporter report(core(), id, 500ms, clock());
    const std::uint64_t total = c.at_ms.size();
    for (std::size_t i = 0; i < c.at_ms.size(); ++i) {
      offset_ = std::chrono::milliseconds(c.at_ms[i]);
      report("downloading", i + 1, total, (i + 1) * 1000);
    }
    report("merging", 0, 0, 0);
    // A marker behind the reports tells when all have been forwarded.
    core().open_url("https://example.com/" + id);
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : events_of("OpenUrl"))
        if (e["url"] == "https://example.com/" + id) return true;
      return false;
    })) << c.what;
    std::vector<std::uint64_t> reported;
    std::size_t of_this_run = 0;
    for (const auto& p : events_of("Progress")) {
      if (p["task_id"] != id) continue;
      ++of_this_run;
      if (p["eta"] != 0) reported.push_back(p["eta"].get<std::uint64_t>() / 1000);
    }
    EXPECT_EQ(reported, c.reported) << c.what;
    EXPECT_EQ(of_this_run, c.reported.size() + 1) << c.what;  // and the merging report
    const double seconds = c.at_ms.back() / 1000.0;
    EXPECT_LE(static_cast<double>(of_this_run), seconds / 0.5 + 1e-9) << c.what;
  }
}

}  // namespace
}  // namespace mivo_plugin_test
