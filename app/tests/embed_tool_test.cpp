// The build tool that embeds the interface: its output follows its input
// folder, and stays untouched while the folder is unchanged.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {
namespace fs = std::filesystem;

// Runs the tool through the shell and returns its exit code, or -1 when it did not exit normally.
// The paths are quoted so that spaces in them do not split the arguments.
int embed(const fs::path& dir, const fs::path& out) {
  const std::string command =
      fmt::format("{} --dir '{}' --symbol test_assets --out '{}'", MIVO_EMBED_TOOL, dir.string(), out.string());
  int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code: on Linux, exit code 1 arrives as 256.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmbedTool, output_is_rewritten_exactly_when_the_folder_changes) {
  mivo_test::Sandbox box;
  box.write("web/index.html", "<!doctype html>one");
  box.write("web/_app/app.js", "export {};");
  fs::path out = box.path() / "assets.cpp";

  ASSERT_EQ(embed(box.path() / "web", out), 0);
  std::string first = mivo_test::Sandbox::read(out);
  EXPECT_NE(first.find("\"/index.html\""), std::string::npos);
  EXPECT_NE(first.find("\"/_app/app.js\""), std::string::npos);
  EXPECT_NE(first.find("'sha256-"), std::string::npos);

  // Unchanged input: the file is left alone, so nothing is recompiled.
  auto stamp = fs::last_write_time(out) - std::chrono::hours(1);
  // Setting the time an hour back makes a rewrite visible even if both runs fall within one tick
  // of the file clock.
  fs::last_write_time(out, stamp);
  ASSERT_EQ(embed(box.path() / "web", out), 0);
  EXPECT_EQ(fs::last_write_time(out), stamp);

  // The changes build on each other and must keep this order: logo.png is added, renamed to
  // mark.png, then removed.
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"content", [&] { box.write("web/index.html", "<!doctype html>two"); }},
      {"new file", [&] { box.write("web/logo.png", "png"); }},
      {"renamed file", [&] { fs::rename(box.path() / "web/logo.png", box.path() / "web/mark.png"); }},
      {"removed file", [&] { fs::remove(box.path() / "web/mark.png"); }},
  };
  std::string previous = mivo_test::Sandbox::read(out);
  for (const auto& change : changes) {
    change.apply();
    ASSERT_EQ(embed(box.path() / "web", out), 0) << change.what;
    std::string now = mivo_test::Sandbox::read(out);
    // Each output is compared with the one just before it. The rename leaves the contents alone,
    // so there only the key can make the difference.
    EXPECT_NE(now, previous) << change.what;
    previous = now;
  }
  // The last change removed the file, so no trace of its key may remain.
  EXPECT_EQ(previous.find("mark.png"), std::string::npos);
}

TEST(EmbedTool, a_missing_folder_fails) {
  mivo_test::Sandbox box;
  // The exit code must be exactly 1; a tool that crashed or could not be started would give
  // another value.
  EXPECT_EQ(embed(box.path() / "absent", box.path() / "out.cpp"), 1);
  EXPECT_FALSE(fs::exists(box.path() / "out.cpp"));
}

}  // namespace
