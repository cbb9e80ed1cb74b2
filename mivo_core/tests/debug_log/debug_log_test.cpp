/*
 * Checks that debug_log appends timestamped lines to a log file, and does so only if an
 * environment variable is set and the folder already exists. The fixture points the data directory
 * at a sandbox and clears the switch, so each test turns logging on for itself. Both variables
 * belong to the whole process and are removed again afterwards. Two of the tests also capture
 * stderr around a call to show that nothing is printed there.
 */
#include "mivo/debug_log.hpp"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mivo/time.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

class DebugLog : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MIVO_APP_DATA_DIR", box_.path().c_str(), 1);
    ::unsetenv("MIVO_DEBUG_LOG");
  }
  void TearDown() override {
    ::unsetenv("MIVO_APP_DATA_DIR");
    ::unsetenv("MIVO_DEBUG_LOG");
  }
  fs::path folder() const { return box_.path() / "app.corvalent.mivo"; }
  fs::path log_file() const { return folder() / "mivo-debug.log"; }

  mivo_test::Sandbox box_;
};

TEST_F(DebugLog, writes_nothing_while_the_switch_is_unset) {
  fs::create_directory(folder());
  testing::internal::CaptureStderr();
  mivo::debug_log("[resume] id=1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(DebugLog, empty_switch_value_turns_it_on_with_timestamped_lines) {
  fs::create_directory(folder());
  ::setenv("MIVO_DEBUG_LOG", "", 1);
  const std::int64_t before = mivo::unix_now();
  testing::internal::CaptureStderr();
  mivo::debug_log("[resume] id=abc status=Stopped kind=m3u8 cancel_was=false");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::int64_t after = mivo::unix_now();

  const std::string text = mivo_test::Sandbox::read(log_file());
  std::smatch m;
  // The fraction of a second is optional but may not end in zero: ".12Z" matches, ".120Z" does
  // not.
  const std::regex line(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d*[1-9])?Z )"
                        R"(\[resume\] id=abc status=Stopped kind=m3u8 cancel_was=false\n$)");
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, which the trailing Z promises; mktime would shift them by the
  // local zone. The fraction is left out, so whole seconds are compared with whole seconds.
  const std::int64_t written = ::timegm(&tm);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
}

TEST_F(DebugLog, appends_each_call_in_order_and_keeps_line_feeds_of_the_message) {
  fs::create_directory(folder());
  box_.write("app.corvalent.mivo/mivo-debug.log", "earlier line\n");
  ::setenv("MIVO_DEBUG_LOG", "1", 1);
  mivo::debug_log("first\nsecond");
  mivo::debug_log("[cache] save p bytes=10 result=ok");

  const std::string text = mivo_test::Sandbox::read(log_file());
  // "second" must follow without a stamp of its own, because a message gets one stamp however many
  // lines it has.
  const std::regex expected(
      "earlier line\n"
      R"(\S+Z first\nsecond\n)"
      R"(\S+Z \[cache\] save p bytes=10 result=ok\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(DebugLog, missing_folder_drops_the_line_without_creating_anything) {
  ::setenv("MIVO_DEBUG_LOG", "1", 1);
  testing::internal::CaptureStderr();
  mivo::debug_log("lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
