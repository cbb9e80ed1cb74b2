// The managed tools, with the real ffmpeg standing in for the managed one.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "mivo/tool_install.hpp"
#include "mivo_test/process.hpp"

namespace {

using mivo_plugin_test::CoreCommands;
using mivo_plugin_test::json;
namespace fs = std::filesystem;

TEST_F(CoreCommands, ffmpeg_status_reports_the_managed_ffmpeg_and_its_version) {
  auto ffmpeg = mivo_test::find_on_path("ffmpeg");
  ASSERT_TRUE(ffmpeg) << "no ffmpeg on PATH (scripts/setup.sh installs it)";
  // This build names no archives to install from.
  const mivo::ToolSources unconfigured = mivo::tool_sources();
  ASSERT_FALSE(unconfigured.configured());

  // With no ffmpeg on PATH either, none is installed.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directories(box_.path() / "empty-path");
  ::setenv("PATH", (box_.path() / "empty-path").c_str(), 1);
  EXPECT_EQ(call_text("ffmpeg_status"),
            R"({"installable":false,"installed":false,"path":null,"system":false,"version":null})");
  ::setenv("PATH", saved_path.c_str(), 1);

  // Without a managed copy the system's ffmpeg counts, and says it is the system's.
  json system = call("ffmpeg_status");
  EXPECT_EQ(system["installed"], true);
  EXPECT_EQ(system["system"], true);
  EXPECT_EQ(system["installable"], false);
  EXPECT_EQ(system["path"], ffmpeg->string());
  EXPECT_THAT(system["version"].get<std::string>(), ::testing::StartsWith("ffmpeg version "));

  fs::path managed = box_.path() / "appdata/app.corvalent.mivo/bin/ffmpeg";
  fs::create_directories(managed.parent_path());
  fs::create_symlink(*ffmpeg, managed);
  json status = call("ffmpeg_status");
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["system"], false);
  EXPECT_EQ(status["path"], managed.string());
  const std::string version = status["version"];
  EXPECT_THAT(version, ::testing::StartsWith("ffmpeg version "));
  EXPECT_EQ(version.find('\n'), std::string::npos);

  // A build with pinned archives offers the installation.
  mivo::ToolSources pinned = unconfigured;
  pinned.ffmpeg.sha256 = pinned.ffprobe.sha256 = std::string(64, 'a');
  mivo::set_tool_sources(pinned);
  EXPECT_EQ(call("ffmpeg_status")["installable"], true);
  pinned.ffprobe.sha256.clear();
  mivo::set_tool_sources(pinned);
  EXPECT_EQ(call("ffmpeg_status")["installable"], false) << "an archive without a digest can never be installed";
  mivo::set_tool_sources(unconfigured);
}

}  // namespace
