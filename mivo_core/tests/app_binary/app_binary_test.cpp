#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mivo/app_binary.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

class FindAppBinary : public ::testing::Test {
 protected:
  FindAppBinary() { ::setenv("MIVO_APP_DATA_DIR", sandbox.path().c_str(), 1); }
  ~FindAppBinary() override { ::unsetenv("MIVO_APP_DATA_DIR"); }

  fs::path tool(const std::string& name) const { return sandbox.path() / "app.test" / "bin" / name; }
  // A shell script that exits with `code`.
  fs::path script(const std::string& name, int code) const {
    const fs::path path = sandbox.write("app.test/bin/" + name, "#!/bin/sh\nexit " + std::to_string(code) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  mivo_test::Sandbox sandbox;
};

TEST_F(FindAppBinary, nothing_without_an_identifier_or_a_file) {
  fs::create_directories(tool("x").parent_path());
  fs::create_symlink("/usr/bin/ffprobe", tool("ffprobe"));
  EXPECT_EQ(mivo::find_app_binary(std::nullopt, "ffprobe"), std::nullopt);
  EXPECT_EQ(mivo::find_app_binary("app.test", "ffmpeg"), std::nullopt);
}

TEST_F(FindAppBinary, a_tool_that_answers_its_version_is_validated_and_remembered) {
  fs::create_directories(tool("x").parent_path());
  fs::create_symlink("/usr/bin/ffprobe", tool("ffprobe"));
  EXPECT_EQ(mivo::find_app_binary("app.test", "ffprobe"), tool("ffprobe"));

  // Once validated the path is answered without running it again...
  fs::remove(tool("ffprobe"));
  script("ffprobe", 1);
  EXPECT_EQ(mivo::find_app_binary("app.test", "ffprobe"), tool("ffprobe"));
  // ...until the file disappears, which forgets the validation.
  fs::remove(tool("ffprobe"));
  EXPECT_EQ(mivo::find_app_binary("app.test", "ffprobe"), std::nullopt);
  script("ffprobe", 1);
  EXPECT_EQ(mivo::find_app_binary("app.test", "ffprobe"), std::nullopt);
}

TEST_F(FindAppBinary, a_failing_tool_is_refused_and_one_that_cannot_start_is_answered_unvalidated) {
  script("broken", 3);
  EXPECT_EQ(mivo::find_app_binary("app.test", "broken"), std::nullopt);

  const fs::path plain = sandbox.write("app.test/bin/plain", "not a program");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mivo::find_app_binary("app.test", "plain"), plain);
  // Not remembered: once it can start, its exit status decides.
  fs::remove(plain);
  script("plain", 2);
  EXPECT_EQ(mivo::find_app_binary("app.test", "plain"), std::nullopt);
}

}  // namespace
