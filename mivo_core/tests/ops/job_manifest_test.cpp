// Reading job manifests, planning their files, the option defaults and the
// retry rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mivo/job_manifest.hpp"
#include "mivo/operations.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// Puts the plans on one line for comparison with a literal: the kind, then ":" output, "@" plugin
// id and "#" segment folder, each left out when the plan has none. A plugin plan may read
// "Plugin:a@hls#t1_segments". Paths are made relative to `dir`, so the sandbox's own path stays
// out of the expected texts.
std::string describe(const std::vector<mivo::OperationPlan>& plans, const fs::path& dir) {
  std::string out;
  for (const auto& p : plans) {
    if (!out.empty()) out += " ";
    out += p.kind == mivo::OperationKind::Probe      ? "Probe"
           : p.kind == mivo::OperationKind::Download ? "Download"
                                                     : "Plugin";
    if (p.output) out += ":" + fs::relative(*p.output, dir).string();
    if (p.plugin_id) out += "@" + *p.plugin_id;
    if (p.segment_folder) out += "#" + fs::relative(*p.segment_folder, dir).string();
  }
  return out;
}

// One bad value anywhere discards the whole text, not just the field or the file it sits in. The
// cases cover a syntax error, a file without a url, null and doubled "files", and numbers that are
// negative, fractional or, with 4294967296, one more than 32 bits can hold.
TEST(JobManifest, unreadable_texts_become_the_empty_manifest) {
  for (const char* text : {"not json", R"({"files":[{"file_name":"x"}]})", R"({"files":null})",
                           R"({"files":[],"files":[]})", R"({"version":-1})", R"({"options":{"parallel":1.5}})",
                           R"({"options":{"retry_max_attempts":4294967296}})", R"({"files":[{"url":5}]})"}) {
    SCOPED_TRACE(text);
    const auto m = mivo::read_job_manifest(text);
    // Version 1 with nothing else set is what the empty manifest looks like.
    EXPECT_EQ(m.version, 1u);
    EXPECT_TRUE(m.files.empty());
    EXPECT_FALSE(m.options);
    EXPECT_FALSE(m.meta);
  }
  const auto m = mivo::read_job_manifest(
      R"({"version":7,"extra":1,"meta":{"a":[1]},"files":[{"url":"https://h/a","size":3,"other":true,"headers":null}]})");
  // Unknown keys such as "extra" and "other" are passed over, and a version other than 1 is kept,
  // not refused.
  EXPECT_EQ(m.version, 7u);
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_FALSE(m.files[0].headers) << "null counts as absent";
  EXPECT_EQ(m.files[0].size, 3u);
}

TEST(JobManifest, plans_by_file_kind_probe_option_and_output_name) {
  mivo_test::Sandbox sandbox;
  // The folder does not exist yet; the last check of this test relies on that.
  const fs::path dir = sandbox.path() / "data";
  struct Case {
    const char* name;
    const char* manifest;
    const char* plans;
  };
  // The task id "t1" shows up wherever the manifest gives no usable name: as the output "t1.bin"
  // and as the folder "t1_segments". Taken names are counted up within one plan list. The last
  // case also shows that a name asked for can already be used by a numbered one: "clip (2).mp4"
  // went to the second file, so the fourth becomes "clip (2) (2).mp4".
  const std::vector<Case> cases = {
      {"nothing", "{}", ""},
      {"one file", R"({"files":[{"url":"https://h/media/clip.mp4?x=1"}]})", "Download:clip.mp4"},
      {"probe before plain downloads only",
       R"({"options":{"probe":true},"files":[{"url":"https://h/a.bin"},{"url":"https://h/v/index.m3u8"}]})",
       "Probe Download:a.bin Plugin:index.m3u8@ffmpeg#t1_segments"},
      {"kind in capitals is not HLS", R"({"files":[{"url":"https://h/a.ts","kind":"M3U8"}]})", "Download:a.ts"},
      {"kind m3u8 with its own plugin", R"({"files":[{"url":"https://h/a","kind":"m3u8","plugin_id":"hls"}]})",
       "Plugin:a@hls#t1_segments"},
      {"HLS by URL in capitals or in the query",
       R"({"files":[{"url":"https://h/INDEX.M3U8"},{"url":"https://h/play?f=x.m3u8"}]})",
       "Plugin:INDEX.M3U8@ffmpeg#t1_segments Plugin:play@ffmpeg#t1_segments (2)"},
      {"file_name keeps only its last component",
       R"({"files":[{"url":"https://h/a","file_name":"../../etc/passwd"},{"url":"https://h/b","file_name":"/abs/x.bin"}]})",
       "Download:passwd Download:x.bin"},
      {"unusable file_name falls back to the URL", R"({"files":[{"url":"https://h/c.bin","file_name":".."}]})",
       "Download:c.bin"},
      {"no name anywhere", R"({"files":[{"url":"https://h"},{"url":"::bad::"}]})",
       "Download:t1.bin Download:t1 (2).bin"},
      {"same names get a number before the extension",
       R"({"files":[{"url":"https://h/1/clip.mp4"},{"url":"https://h/2/clip.mp4"},{"url":"https://h/clip.mp4"},{"url":"https://h/x","file_name":"clip (2).mp4"}]})",
       "Download:clip.mp4 Download:clip (2).mp4 Download:clip (3).mp4 Download:clip (2) (2).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through the reader first, so the texts are checked as manifests as well as
    // plans.
    const auto plans = mivo::plan_operations(mivo::read_job_manifest(c.manifest), dir, "t1");
    EXPECT_EQ(describe(plans, dir), c.plans);
  }
  EXPECT_TRUE(fs::is_directory(dir)) << "the output folder is made while planning";
}

TEST(JobManifest, names_from_the_manifest_and_the_url_follow_the_name_rule_and_can_be_created) {
  mivo_test::Sandbox sandbox;
  const fs::path dir = sandbox.path() / "data";
  std::string cjk;
  // Each character takes three bytes in UTF-8, so a cut at an arbitrary byte could leave a broken
  // character.
  for (int i = 0; i < 100; ++i) cjk += "\xE6\x97\xA5";  // 300 bytes of Japanese
  const std::string long_url_name(300, 'a');
  nlohmann::json files = nlohmann::json::array({
      {{"url", "https://h/1"}, {"file_name", std::string("\0a\nb.mp4", 8)}},
      {{"url", "https://h/c.bin"}, {"file_name", "..."}},
      {{"url", "https://h/..."}},
      {{"url", "https://h/2"}, {"file_name", cjk + ".mp4"}},
      {{"url", "https://h/3"}, {"file_name", cjk + ".mp4"}},
      {{"url", "https://h/" + long_url_name + ".mp4"}},
  });
  const auto plans = mivo::plan_operations(mivo::read_job_manifest(nlohmann::json{{"files", files}}.dump()), dir, "t1");
  // The names are read by index below, so a wrong count has to stop the test here.
  ASSERT_EQ(plans.size(), 6u);
  std::vector<std::string> names;
  for (const auto& plan : plans) names.push_back(plan.output->filename().string());
  // The NUL and the newline are dropped and the rest of the name is kept.
  EXPECT_EQ(names[0], "ab.mp4");
  EXPECT_EQ(names[1], "c.bin");
  EXPECT_EQ(names[2], "t1.bin");
  // The expected long names fit in 215 bytes, extension included. ".mp4" leaves 211, and the last
  // whole character ends at 210, which is 70 characters.
  EXPECT_EQ(names[3], cjk.substr(0, 210) + ".mp4");
  // The number counts towards the same length: 215 less " (2)" and ".mp4" leaves 207 bytes, or 69
  // characters, so the stem is cut further to make room.
  EXPECT_EQ(names[4], cjk.substr(0, 207) + " (2).mp4");
  // One-byte letters fill the space exactly: 211 + 4 = 215.
  EXPECT_EQ(names[5], long_url_name.substr(0, 211) + ".mp4");
  for (const auto& plan : plans) {
    // The output and the sidecar the direct downloader keeps beside it.
    std::ofstream(plan.output->string()) << "x";
    // The suffix adds 15 bytes, so a name of 215 bytes gives a sidecar of 230, which still fits
    // the 255-byte limit common to Linux file systems.
    std::ofstream(plan.output->string() + ".mivo-validator") << "x";
    EXPECT_TRUE(fs::is_regular_file(plan.output->string() + ".mivo-validator")) << plan.output->filename();
  }
}

TEST(JobManifest, plans_carry_headers_only_for_probe_and_download) {
  const auto plans =
      mivo::plan_operations(mivo::read_job_manifest(
                                R"({"options":{"probe":true},"files":[{"url":"https://h/a","headers":{"X":"1"}},
              {"url":"https://h/b.m3u8","headers":{"X":"2"},"plugin_args":["{url}","{output}"]}]})"),
                            "/tmp/out", "t");
  // Two files give three plans: the probe and the download of the first, then the plugin run of
  // the second, which gets no probe.
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].headers, (nlohmann::json{{"X", "1"}}));
  EXPECT_FALSE(plans[0].output);
  EXPECT_EQ(plans[1].headers, (nlohmann::json{{"X", "1"}}));
  EXPECT_FALSE(plans[2].headers);
  // Planning leaves the placeholders as they are; no value has been put in yet.
  EXPECT_EQ(plans[2].plugin_args, (std::vector<std::string>{"{url}", "{output}"}));
  EXPECT_FALSE(plans[1].plugin_args);
}

TEST(JobManifest, option_defaults) {
  const auto defaults = mivo::job_run_options(std::nullopt);
  EXPECT_EQ(defaults.parallel, 1u);
  EXPECT_FALSE(defaults.job_byte_rate);
  EXPECT_EQ(defaults.attempts, 3u);
  EXPECT_EQ(defaults.backoff_ms, 500u);
  EXPECT_EQ(defaults.max_backoff_ms, 30000u);
  EXPECT_EQ(defaults.jitter_ms, 100u);
  // Zero workers would run nothing, so 0 is raised to 1 while other counts pass through.
  for (auto [given, used] : {std::pair{0u, 1u}, {1u, 1u}, {4u, 4u}}) {
    mivo::JobOptions o;
    o.parallel = given;
    EXPECT_EQ(mivo::job_run_options(o).parallel, used);
  }
  const auto m = mivo::read_job_manifest(
      R"({"options":{"bandwidth_limit_bps":0,"retry_max_attempts":0,"retry_backoff_ms":1,"retry_max_backoff_ms":2,"retry_jitter_ms":0}})");
  const auto o = mivo::job_run_options(m.options);
  // An explicit 0 differs from an absent limit: the option is set and holds 0, where the defaults
  // above leave it empty. The attempts, too, stay 0 and do not fall back to 3.
  EXPECT_EQ(o.job_byte_rate, 0u);
  EXPECT_EQ(o.attempts, 0u);
  EXPECT_EQ(o.backoff_ms, 1u);
  EXPECT_EQ(o.max_backoff_ms, 2u);
  EXPECT_EQ(o.jitter_ms, 0u);
}

// The delay is the base doubled once per attempt, cut to the ceiling, plus a jitter smaller than
// the given bound. Attempt 2 with base 500 gives 2000, and a jitter of 100 adds 0 to 99, hence the
// range 2000 to 2099.
TEST(RetryRule, delays_double_up_to_the_ceiling_plus_jitter) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t base, ceiling, jitter;
    std::uint64_t low, high;  // inclusive
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The later cases hold the edges. Attempts 10 and 40 both give 1024, so the doubling stops after
  // ten steps. A base of 500 under a ceiling of 100 gives 100. Half the 64-bit maximum doubled
  // five times stays at the maximum and does not wrap round.
  for (const Case& c :
       {Case{0, 500, 30000, 100, 500, 599}, Case{1, 500, 30000, 100, 1000, 1099}, Case{2, 500, 30000, 100, 2000, 2099},
        Case{10, 1, max, 0, 1024, 1024}, Case{40, 1, max, 0, 1024, 1024}, Case{3, 500, 100, 0, 100, 100},
        Case{5, max / 2, max, 0, max, max}, Case{0, 0, 0, 0, 0, 0}}) {
    // The clock feeds just the jitter, so the bounds must hold for both of its extremes too.
    for (std::uint64_t clock : {std::uint64_t{0}, std::uint64_t{123456789}, max}) {
      const auto d = mivo::retry_delay_ms(c.attempt, c.base, c.ceiling, c.jitter, clock);
      EXPECT_GE(d, c.low) << c.attempt << " " << clock;
      EXPECT_LE(d, c.high) << c.attempt << " " << clock;
    }
  }
  // The jitter follows the clock: s = n + 31 * attempt, x = s ^ (s >> 17).
  const std::uint64_t s = 1000000 + 31 * 2;
  // Worked through: s is 1000062, s >> 17 is 7, their exclusive or is 1000057, and the remainder
  // by 100 is 57. With 500 doubled twice the delay is 2057.
  EXPECT_EQ(mivo::retry_delay_ms(2, 500, 30000, 100, 1000000), 2000 + ((s ^ (s >> 17)) % 100));
}

TEST(RetryRule, only_retryable_network_and_server_http_failures_are_retried) {
  // Sets the three fields under test and leaves the others at their defaults.
  auto report = [](mivo::ErrorDomain d, bool retryable, std::optional<std::uint16_t> status) {
    mivo::ErrorReport r;
    r.domain = d;
    r.retryable = retryable;
    r.http_status = status;
    return r;
  };
  using D = mivo::ErrorDomain;
  EXPECT_TRUE(mivo::is_retried(mivo::error::http_status(503, "http status 503 Service Unavailable")));
  EXPECT_FALSE(mivo::is_retried(mivo::error::http_status(404, "http status 404 Not Found")));
  EXPECT_TRUE(mivo::is_retried(mivo::error::from_message("operation timed out")));
  EXPECT_FALSE(mivo::is_retried(report(D::Filesystem, true, std::nullopt)));
  // The domain comes first: a plugin failure is not retried even when it is marked retryable and
  // carries a status of 500.
  EXPECT_FALSE(mivo::is_retried(report(D::Plugin, true, 500)));
  EXPECT_FALSE(mivo::is_retried(mivo::cancelled_report()));
  EXPECT_FALSE(mivo::is_retried(report(D::Network, false, std::nullopt)));
  // For an HTTP failure the 5xx status is enough although the flag says no; the network failure
  // above, with the same flag, is not retried.
  EXPECT_TRUE(mivo::is_retried(report(D::Http, false, 500)));
}

}  // namespace
