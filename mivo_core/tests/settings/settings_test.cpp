/*
 * Pins how the application settings travel between AppSettings and the settings.json of a folder.
 * Loading reports no errors: a missing, unreadable or rejected file gives the defaults, while
 * settings_from_json, which works on text alone, tells what was wrong and where. Saving writes
 * settings.json.tmp first and then renames it over settings.json, so a failure at either step
 * leaves what was there before. The tests that touch the disk work in sandbox folders and mostly
 * compare whole AppSettings values, so a field that changes unasked is noticed as well.
 */
#include "mivo/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::AppSettings;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds an expected value from the defaults, so that a case names only the fields it alters. The
// parameter is a plain function pointer, which means the lambdas passed in cannot capture
// anything.
AppSettings changed(void (*change)(AppSettings&)) {
  AppSettings s;
  change(s);
  return s;
}

// These values also fill in for keys that a file leaves out and for a file that is rejected, so
// changing one changes what existing partial files load as.
TEST(SettingsDefaults, hold_the_documented_values) {
  const AppSettings d;
  EXPECT_EQ(d.download_dir, "");
  EXPECT_EQ(d.concurrent_limit, 3u);
  EXPECT_EQ(d.bandwidth_limit, 0u);
  EXPECT_EQ(d.progress_update_ms, 500u);
  EXPECT_EQ(d.default_segments, 8u);
  EXPECT_FALSE(d.auto_clear_completed);
  EXPECT_TRUE(d.enable_notification);
  EXPECT_TRUE(d.auto_update_check);
  EXPECT_TRUE(d.resume_on_launch);
  EXPECT_TRUE(d.auto_download_queued);
  EXPECT_EQ(d.download_fail_retries, 3u);
  EXPECT_EQ(d.queue_order, "top");
  // The free function and the member's default must agree.
  EXPECT_EQ(mivo::default_queue_order(), "top");
  EXPECT_FALSE(d.auto_accept_plugin_request);
  EXPECT_EQ(d.auto_remove_completed_days, 3u);
  EXPECT_TRUE(d.trusted_sites.empty());
  EXPECT_EQ(d.locale, "");
  EXPECT_EQ(d.default_tag_color, 0u);
  EXPECT_FALSE(d.m3u8_ad_auto_cut);
  EXPECT_TRUE(d.default_subtitle_langs.empty());
}

TEST(LoadSettings, missing_file_or_folder_gives_the_defaults) {
  mivo_test::Sandbox box;
  EXPECT_EQ(mivo::load_settings(box.path()), AppSettings{});
  // Here the parent folder is missing as well, which must make no difference to the result.
  EXPECT_EQ(mivo::load_settings(box.path() / "no" / "such"), AppSettings{});
  fs::create_directories(box.path() / "dir" / "settings.json");  // unreadable as a file
  EXPECT_EQ(mivo::load_settings(box.path() / "dir"), AppSettings{});
}

// Reading is strict about known keys and lenient about unknown ones: "theme" may hold any valid
// JSON and is skipped, but one known key with a bad value discards the whole file. Zero is
// accepted as it stands, so the reader does not raise concurrentLimit to a minimum.
TEST(LoadSettings, accepts_partial_texts_and_rejects_the_whole_file_on_any_bad_value) {
  struct Case {
    std::string text;
    AppSettings expected;
  };
  const AppSettings defaults;
  const std::vector<Case> cases = {
      {"{}", defaults},
      {" \n\t{ } \n", defaults},
      {R"({"concurrentLimit": 5})", changed([](AppSettings& s) { s.concurrent_limit = 5; })},
      {R"({"concurrentLimit": 0})", changed([](AppSettings& s) { s.concurrent_limit = 0; })},
      {R"({"theme": {"deep": [1, null, "x"]}, "locale": "ja"})", changed([](AppSettings& s) { s.locale = "ja"; })},
      {R"({"defaultTagColor": 255, "downloadFailRetries": 4294967295, "bandwidthLimit": 18446744073709551615})",
       changed([](AppSettings& s) {
         // These are the largest values of the 8-, 32- and 64-bit unsigned fields. The rejected
         // cases further down go one beyond each, with 256, 4294967296 and 18446744073709551616,
         // so overflow must be refused rather than wrapped or clamped.
         s.default_tag_color = 255;
         s.download_fail_retries = 4294967295u;
         s.bandwidth_limit = 18446744073709551615u;
       })},
      {R"({"trustedSites": ["a.test", "b.test"], "defaultSubtitleLangs": ["zh-TW"], "queueOrder": "bottom"})",
       changed([](AppSettings& s) {
         s.trusted_sites = {"a.test", "b.test"};
         s.default_subtitle_langs = {"zh-TW"};
         s.queue_order = "bottom";
       })},
      {R"({"downloadDir": "/home/ü/Downloads", "m3u8AdAutoCut": true, "enableNotification": false})",
       changed([](AppSettings& s) {
         // Text beyond ASCII passes through unchanged as long as it is valid UTF-8; the lone \xff
         // byte in the last case is not, and costs the whole file.
         s.download_dir = "/home/ü/Downloads";
         s.m3u8_ad_auto_cut = true;
         s.enable_notification = false;
       })},
      {R"({"ConcurrentLimit": 9})", defaults},  // keys are case-sensitive: an unknown key
      // Each of these rejects every key, so the valid "locale" is lost too.
      {R"({"locale": "ja", "downloadFailRetries": -1})", defaults},
      {R"({"locale": "ja", "defaultTagColor": 256})", defaults},
      {R"({"locale": "ja", "downloadFailRetries": 4294967296})", defaults},
      {R"({"locale": "ja", "bandwidthLimit": 18446744073709551616})", defaults},
      {R"({"locale": "ja", "concurrentLimit": 3.0})", defaults},
      {R"({"locale": "ja", "concurrentLimit": "3"})", defaults},
      {R"({"locale": "ja", "concurrentLimit": null})", defaults},
      {R"({"locale": null})", defaults},
      {R"({"locale": "ja", "resumeOnLaunch": 1})", defaults},
      {R"({"locale": "ja", "trustedSites": ["a", 1]})", defaults},
      {R"({"locale": "ja", "trustedSites": "a"})", defaults},
      {R"({"locale": "ja", "concurrentLimit": 1, "concurrentLimit": 2})", defaults},
      {R"({"locale": "ja", "theme": })", defaults},
      {R"({"locale": "ja"} {})", defaults},
      {R"("locale")", defaults},
      {"", defaults},
      {"{\"locale\": \"\xff\"}", defaults},  // not UTF-8
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps the file of one case from being read by the next.
    mivo_test::Sandbox box;
    box.write("settings.json", c.text);
    EXPECT_EQ(mivo::load_settings(box.path()), c.expected) << c.text;
  }
}

TEST(SettingsReader, messages_name_the_problem_and_its_position) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"concurrentLimit":1,"concurrentLimit":2})", "duplicate field `concurrentLimit` at line 1 column 38"},
      {R"({"concurrentLimit": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"defaultTagColor": 256})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"locale": null})", "invalid type: null, expected a string at line 1 column 15"},
      {"{\n  \"resumeOnLaunch\": \"yes\"\n}", "invalid type: string \"yes\", expected a boolean at line 2 column 25"},
      {R"("x")", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = mivo::settings_from_json(c.text);
    // The error may be read only when there is no value, so this has to stop the test before the
    // next line.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().text, c.message) << c.text;
  }
}

// The file text is compared byte for byte: every key is written even at its default, in a fixed
// order, with two spaces of indent, an empty list as [] on one line, and no line break at the end.
TEST(SaveSettings, writes_every_key_in_order_in_the_pretty_layout) {
  mivo_test::Sandbox box;
  ASSERT_TRUE(mivo::save_settings(box.path(), AppSettings{}));
  EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "settings.json"),
            "{\n"
            "  \"downloadDir\": \"\",\n"
            "  \"concurrentLimit\": 3,\n"
            "  \"bandwidthLimit\": 0,\n"
            "  \"progressUpdateMs\": 500,\n"
            "  \"defaultSegments\": 8,\n"
            "  \"autoClearCompleted\": false,\n"
            "  \"enableNotification\": true,\n"
            "  \"autoUpdateCheck\": true,\n"
            "  \"resumeOnLaunch\": true,\n"
            "  \"autoDownloadQueued\": true,\n"
            "  \"downloadFailRetries\": 3,\n"
            "  \"queueOrder\": \"top\",\n"
            "  \"autoAcceptPluginRequest\": false,\n"
            "  \"autoRemoveCompletedDays\": 3,\n"
            "  \"trustedSites\": [],\n"
            "  \"locale\": \"\",\n"
            "  \"defaultTagColor\": 0,\n"
            "  \"m3u8AdAutoCut\": false,\n"
            "  \"defaultSubtitleLangs\": []\n"
            "}");

  // The second save replaces the first file and covers what the defaults cannot: quotes, a
  // backslash and a tab that need escaping, ë that is written as it is, lists spread over lines,
  // and the largest 64-bit number, which would lose digits if it passed through a double.
  AppSettings s;
  s.download_dir = "/Users/zoë/\"Media\"\\dl";
  s.bandwidth_limit = 18446744073709551615u;
  s.trusted_sites = {"a.test", "b.test"};
  s.locale = "zh-TW";
  s.default_tag_color = 6;
  s.default_subtitle_langs = {"en\t1"};
  ASSERT_TRUE(mivo::save_settings(box.path(), s));
  EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "settings.json"),
            "{\n"
            "  \"downloadDir\": \"/Users/zoë/\\\"Media\\\"\\\\dl\",\n"
            "  \"concurrentLimit\": 3,\n"
            "  \"bandwidthLimit\": 18446744073709551615,\n"
            "  \"progressUpdateMs\": 500,\n"
            "  \"defaultSegments\": 8,\n"
            "  \"autoClearCompleted\": false,\n"
            "  \"enableNotification\": true,\n"
            "  \"autoUpdateCheck\": true,\n"
            "  \"resumeOnLaunch\": true,\n"
            "  \"autoDownloadQueued\": true,\n"
            "  \"downloadFailRetries\": 3,\n"
            "  \"queueOrder\": \"top\",\n"
            "  \"autoAcceptPluginRequest\": false,\n"
            "  \"autoRemoveCompletedDays\": 3,\n"
            "  \"trustedSites\": [\n"
            "    \"a.test\",\n"
            "    \"b.test\"\n"
            "  ],\n"
            "  \"locale\": \"zh-TW\",\n"
            "  \"defaultTagColor\": 6,\n"
            "  \"m3u8AdAutoCut\": false,\n"
            "  \"defaultSubtitleLangs\": [\n"
            "    \"en\\t1\"\n"
            "  ]\n"
            "}");
  // Reading the file back must undo the escaping exactly.
  EXPECT_EQ(mivo::load_settings(box.path()), s);
  // The rename moves the temporary file, so none remains after a successful save.
  EXPECT_FALSE(fs::exists(box.path() / "settings.json.tmp"));
}

// AppSettings has no place for a key it does not know, so loading and then saving loses "theme"
// while concurrentLimit keeps its 5.
TEST(SaveSettings, drops_unknown_keys_of_the_file_it_replaces) {
  mivo_test::Sandbox box;
  box.write("settings.json", R"({"theme": "dark", "concurrentLimit": 5})");
  AppSettings s = mivo::load_settings(box.path());
  EXPECT_EQ(s.concurrent_limit, 5u);
  ASSERT_TRUE(mivo::save_settings(box.path(), s));
  const std::string text = mivo_test::Sandbox::read(box.path() / "settings.json");
  EXPECT_THAT(text, Not(HasSubstr("theme")));
  // The comma belongs to the search text: without it, a value such as 50 would match too.
  EXPECT_THAT(text, HasSubstr("\"concurrentLimit\": 5,"));
}

// An error text is the step that failed, followed by the system's message and its number. Each
// block makes a different step or cause fail, then checks that what was on disk beforehand is
// still there.
TEST(SaveSettings, a_failed_save_reports_the_step_and_leaves_the_old_file) {
  // The old limit of 7 and the new one of 1 both differ from the default of 3, so the limit alone
  // shows whether a file is the old one, the new one or was not read at all.
  const std::string old_text = R"({"concurrentLimit": 7})";
  AppSettings next;
  next.concurrent_limit = 1;

  {  // no such folder
    mivo_test::Sandbox box;
    auto saved = mivo::save_settings(box.path() / "missing", next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "write settings.json.tmp: No such file or directory (os error 2)");
    // Saving does not create the folder it is given.
    EXPECT_FALSE(fs::exists(box.path() / "missing"));
  }
  {  // the folder is a file
    mivo_test::Sandbox box;
    box.write("plain", "x");
    auto saved = mivo::save_settings(box.path() / "plain", next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "write settings.json.tmp: Not a directory (os error 20)");
    EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "plain"), "x");
  }
  {  // the temporary file cannot be written
    mivo_test::Sandbox box;
    box.write("settings.json", old_text);
    // A folder under the temporary name makes opening that name for writing fail, so the save ends
    // before it gets to settings.json.
    fs::create_directories(box.path() / "settings.json.tmp");
    auto saved = mivo::save_settings(box.path(), next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "write settings.json.tmp: Is a directory (os error 21)");
    EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "settings.json"), old_text);
    EXPECT_EQ(mivo::load_settings(box.path()).concurrent_limit, 7u);
  }
  {  // the rename fails: the new text stays in the temporary file
    mivo_test::Sandbox box;
    // This makes settings.json a folder with a file in it. The temporary file can still be
    // written, but a plain file cannot be renamed over a folder, so only the second step fails.
    box.write("settings.json/keep", "x");
    auto saved = mivo::save_settings(box.path(), next);
    ASSERT_FALSE(saved);
    // Only the step and the form of the ending are checked here, so the test does not depend on
    // which error number the system gives for this rename.
    EXPECT_THAT(saved.error(), StartsWith("rename settings.json: "));
    EXPECT_THAT(saved.error(), HasSubstr("(os error "));
    // The temporary file must hold the complete new settings, not a partial write, when the rename
    // is the step that failed.
    auto pending = mivo::settings_from_json(mivo_test::Sandbox::read(box.path() / "settings.json.tmp"));
    ASSERT_TRUE(pending.has_value()) << pending.error();
    EXPECT_EQ(*pending, next);
    EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "settings.json/keep"), "x");
  }
  if (::geteuid() != 0) {  // a read-only folder (root writes there anyway)
    mivo_test::Sandbox box;
    box.write("settings.json", old_text);
    // Without write permission no new file can be created in the folder, while the read and enter
    // rights still allow the old file to be read.
    fs::permissions(box.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = mivo::save_settings(box.path(), next);
    // The rights come back before the first ASSERT, which may leave the test early and would
    // otherwise leave a read-only folder behind.
    fs::permissions(box.path(), fs::perms::owner_all);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "write settings.json.tmp: Permission denied (os error 13)");
    EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "settings.json"), old_text);
  }
}

// Six writers and one reader share a folder. Each load must equal one of the six versions in full:
// a mixture matches none of them, and a half-written file that fails to parse loads as the
// defaults, which are not among them either.
TEST(SaveSettings, concurrent_saves_never_interleave_and_readers_never_see_half_a_file) {
  mivo_test::Sandbox box;
  std::vector<AppSettings> versions;
  for (int v = 0; v < 6; ++v) {
    AppSettings s;
    s.concurrent_limit = static_cast<std::uint64_t>(v + 1);
    // The 300 entries make the file long enough for a partial write to be seen, and each entry
    // carries its version number, so pieces of two versions cannot pass for one.
    for (int i = 0; i < 300; ++i) s.trusted_sites.push_back("site-" + std::to_string(v) + "-" + std::to_string(i));
    versions.push_back(std::move(s));
  }
  // A complete file must exist before the reader starts. Otherwise its first loads would return
  // the defaults and be counted as torn.
  ASSERT_TRUE(mivo::save_settings(box.path(), versions[0]));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const AppSettings seen = mivo::load_settings(box.path());
      if (std::find(versions.begin(), versions.end(), seen) == versions.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < 10; ++round) {
        // Each writer starts at its own version and walks on, so different versions compete:
        // writer 2 saves 2, 3, 4, 5, 0, 1 and then 2 to 5 again. With ten rounds each, all 60
        // saves must succeed.
        if (!mivo::save_settings(box.path(), versions[(w + round) % versions.size()])) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  // The reader loops until this flag is set, so it must be set before the join below, and only
  // after the writers have ended, so that reading covers all of their saves.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const AppSettings last = mivo::load_settings(box.path());
  EXPECT_NE(std::find(versions.begin(), versions.end(), last), versions.end());
  // Parsing alone would not notice extra white space, so the bytes too must be exactly what one
  // save writes.
  EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "settings.json"), mivo::settings_to_json(last));
}

}  // namespace
