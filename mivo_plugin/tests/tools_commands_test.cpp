// The managed tools, with the real ffmpeg standing in for the managed one.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "mivo_test/process.hpp"

namespace {

using mivo_plugin_test::CoreCommands;
using mivo_plugin_test::json;
namespace fs = std::filesystem;

TEST_F(CoreCommands, ffmpeg_status_reports_the_managed_ffmpeg_and_its_version) {
  EXPECT_EQ(call("ffmpeg_status"), (json{{"installed", false}, {"path", nullptr}, {"version", nullptr}}));

  auto ffmpeg = mivo_test::find_on_path("ffmpeg");
  ASSERT_TRUE(ffmpeg) << "no ffmpeg on PATH (scripts/setup.sh installs it)";
  fs::path managed = box_.path() / "appdata/app.corvalent.mivo/bin/ffmpeg";
  fs::create_directories(managed.parent_path());
  fs::create_symlink(*ffmpeg, managed);
  json status = call("ffmpeg_status");
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["path"], managed.string());
  const std::string version = status["version"];
  EXPECT_THAT(version, ::testing::StartsWith("ffmpeg version "));
  EXPECT_EQ(version.find('\n'), std::string::npos);
}

}  // namespace
