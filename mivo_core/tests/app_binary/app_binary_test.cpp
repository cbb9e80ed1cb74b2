#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mivo/app_binary.hpp"
#include "mivo/files.hpp"
#include "mivo/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

class FindAppBinary : public ::testing::Test {
 protected:
  // PATH names only a folder of the test's own, so the system's ffmpeg
  // is found only where a test puts it there.
  FindAppBinary() : saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("MIVO_APP_DATA_DIR", sandbox.path().c_str(), 1);
    fs::create_directories(sandbox.path() / "path");
    ::setenv("PATH", (sandbox.path() / "path").c_str(), 1);
  }
  ~FindAppBinary() override {
    ::unsetenv("MIVO_APP_DATA_DIR");
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  fs::path tool(const std::string& name) const { return sandbox.path() / "app.test" / "bin" / name; }
  // A shell script that exits with `code`.
  fs::path script(const std::string& name, int code) const {
    const fs::path path = sandbox.write("app.test/bin/" + name, "#!/bin/sh\nexit " + std::to_string(code) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  mivo_test::Sandbox sandbox;
  std::string saved_path_;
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

TEST_F(FindAppBinary, a_failing_tool_and_one_that_cannot_start_are_both_absent) {
  script("broken", 3);
  EXPECT_EQ(mivo::find_app_binary("app.test", "broken"), std::nullopt);

  // A managed tool that cannot be started is no tool: callers would only
  // fail later when they run it.
  const fs::path plain = sandbox.write("app.test/bin/plain", "not a program");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mivo::find_app_binary("app.test", "plain"), std::nullopt);
  // Not remembered either way: once it runs, its exit status decides.
  fs::remove(plain);
  script("plain", 0);
  EXPECT_EQ(mivo::find_app_binary("app.test", "plain"), plain);
}

TEST_F(FindAppBinary, ffmpeg_and_ffprobe_missing_from_the_support_folder_come_from_path) {
  auto real = [&](const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
      if (fs::exists(fs::path(dir) / name)) return fs::path(dir) / name;
    return fs::path();
  };
  ASSERT_FALSE(real("ffprobe").empty()) << "ffprobe is installed by the setup script";
  EXPECT_EQ(mivo::find_ffprobe("app.test"), std::nullopt) << "not on this test's PATH";
  EXPECT_FALSE(mivo::is_available("app.test"));

  const fs::path on_path = sandbox.path() / "path";
  fs::create_symlink(real("ffprobe"), on_path / "ffprobe");
  EXPECT_EQ(mivo::find_ffprobe("app.test"), on_path / "ffprobe");
  EXPECT_FALSE(mivo::is_available("app.test")) << "ffmpeg is still missing";
  EXPECT_EQ(mivo::find_app_binary("app.test", "other"), std::nullopt) << "only ffmpeg and ffprobe fall back";

  // A system tool that fails its check is refused like a managed one.
  const fs::path bad = on_path / "ffmpeg";
  sandbox.write(fs::relative(bad, sandbox.path()).string(), "#!/bin/sh\nexit 1\n");
  fs::permissions(bad, fs::perms::owner_all);
  EXPECT_EQ(mivo::find_ffmpeg("app.test"), std::nullopt);
  fs::remove(bad);
  fs::create_symlink(real("ffmpeg"), bad);
  EXPECT_TRUE(mivo::is_available("app.test"));

  // The support folder's own copy wins over the system's.
  script("ffmpeg", 0);
  EXPECT_EQ(mivo::find_ffmpeg("app.test"), tool("ffmpeg"));
  EXPECT_EQ(mivo::find_ffmpeg(std::nullopt), std::nullopt);
}

// Each start of the application is a new process: a tool that passed its
// check in an earlier one is not run again while it is the same file, and
// is again once another file stands at its path.
TEST_F(FindAppBinary, a_passed_check_holds_for_later_processes_while_the_file_stays_the_same) {
  const fs::path runs = sandbox.path() / "runs";
  // Scripts of different sizes, as two builds of a tool are.
  auto counting = [&](std::string_view exit) {
    const fs::path path =
        sandbox.write("app.test/bin/ffprobe", "#!/bin/sh\necho run >> '" + runs.string() + "'\n" + std::string(exit));
    fs::permissions(path, fs::perms::owner_all);
  };
  auto lookup_in_a_new_process = [&] {
    auto ran = mivo::run_process({.program = MIVO_FIND_TOOL_CHILD,
                                  .args = {"app.test", "ffprobe"},
                                  .env = {{"MIVO_APP_DATA_DIR", sandbox.path().string()}}});
    EXPECT_TRUE(ran && ran->exit.success());
    return ran ? ran->out : std::string();
  };
  auto run_count = [&] {
    const std::string text = mivo::read_file(runs).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };

  counting("exit 0\n");
  const std::string found = tool("ffprobe").string() + "\n";
  EXPECT_EQ(lookup_in_a_new_process(), found);
  EXPECT_EQ(lookup_in_a_new_process(), found);
  EXPECT_EQ(run_count(), 1) << "checked once, in the first process";

  // Another file at the same path, one that fails its check: refused.
  fs::remove(tool("ffprobe"));
  counting("exit 1 # a build that fails\n");
  EXPECT_EQ(lookup_in_a_new_process(), "none\n");
  EXPECT_EQ(run_count(), 2);
  // A failed check is never kept: each lookup runs the tool again.
  EXPECT_EQ(lookup_in_a_new_process(), "none\n");
  EXPECT_EQ(run_count(), 3);
}

}  // namespace
