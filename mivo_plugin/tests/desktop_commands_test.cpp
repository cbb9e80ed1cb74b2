// The commands that need no core, run through the plugin with real files.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_host.hpp"
#include "mivo/file_tags.hpp"
#include "mivo/platform.hpp"
#include "mivo_plugin/plugin.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using mivo::plugin::Caller;
using mivo::plugin::Outcome;
using mivo::plugin::Plugin;
using mivo_plugin_test::FakeHost;
using nlohmann::json;

// Runs desktop commands through the plugin's dispatch without ever calling init_core, so they must
// work with no core present. Files and links are made in a sandbox, and the results are checked in
// the answers, in the files' extended attributes or in the requests that the fake host records as
// strings. One test leaves the host out to see the failure. The attribute named here is the one
// the tag test reads back.
const char* kUserTags = "com.apple.metadata:_kMDItemUserTags";

class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override { plugin_.setup(host_); }

  // The value the call resolves with; fails the test on a rejection.
  json resolved(const std::string& command, const json& args, const Caller& caller = {}) {
    // The outcome has two layers: it is empty when there is no answer at all, and otherwise holds
    // either a value or an error.
    Outcome out = plugin_.dispatch(command, args, caller);
    if (!out) {
      // The recorded failure is what fails the test. The null returned afterwards equals the
      // answer many of these tests expect, so it would not be noticed by itself.
      ADD_FAILURE() << command << " gave no answer";
      return nullptr;
    }
    if (!*out) {
      ADD_FAILURE() << command << " rejected: " << out->error();
      return nullptr;
    }
    return (**out).value();
  }

  mivo_test::Sandbox box_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  // Declared last and so destroyed first, while the host and the sandbox still exist.
  Plugin plugin_ = mivo::plugin::init();
};

TEST_F(DesktopCommands, path_exists_follows_links_and_answers_false_on_any_failure) {
  fs::path file = box_.write("media/clip.mp4", "x");
  fs::path dir = box_.path() / "media";
  fs::path live_link = box_.path() / "live";
  fs::path dead_link = box_.path() / "dead";
  fs::create_symlink(file, live_link);
  // A link can be created without its target, which gives a link that is present while following
  // it fails.
  fs::create_symlink(box_.path() / "gone.mp4", dead_link);
  // The case below a regular file makes the lookup fail in another way than a missing name, and
  // the empty path is tried too; both must answer false and not reject.
  struct Case {
    fs::path path;
    bool exists;
  } cases[] = {
      {file, true},
      {dir, true},
      {live_link, true},
      {dead_link, false},
      {box_.path() / "missing", false},
      {file / "below-a-file", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved("path_exists", {{"path", c.path.string()}}), json(c.exists)) << c.path;
}

TEST_F(DesktopCommands, set_file_tag_writes_one_colour_label_and_zero_removes_it) {
  fs::path file = box_.write("done.mp4", "data");
  const std::string attr = kUserTags;
  // Support for user attributes depends on the file system, so a throwaway file is tried first and
  // the test is skipped where they cannot be written.
  if (!mivo::set_xattr(box_.write("probe", ""), "probe", "1"))
    GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";

  EXPECT_EQ(resolved("set_file_tag", {{"path", file.string()}, {"color", 6}}), json(nullptr));
  EXPECT_EQ(mivo::get_xattr(file, attr), mivo::file_tags::color_tag_plist(6));

  // Colours above 7 change nothing; 0 removes the label.
  EXPECT_EQ(resolved("set_file_tag", {{"path", file.string()}, {"color", 9}}), json(nullptr));
  // The label from colour 6 must still be there, which shows that 9 was ignored and neither
  // written nor treated as a removal.
  EXPECT_EQ(mivo::get_xattr(file, attr), mivo::file_tags::color_tag_plist(6));
  EXPECT_EQ(resolved("set_file_tag", {{"path", file.string()}, {"color", 0}}), json(nullptr));
  EXPECT_FALSE(mivo::get_xattr(file, attr).has_value());

  // A missing file is no failure.
  EXPECT_EQ(resolved("set_file_tag", {{"path", (box_.path() / "nope").string()}, {"color", 2}}), json(nullptr));
}

TEST_F(DesktopCommands, focus_window_acts_on_the_calling_window) {
  // Without an explicit caller the request goes to the window "main".
  EXPECT_EQ(resolved("focus_window", json::object()), json(nullptr));
  EXPECT_EQ(resolved("focus_window", json::object(), Caller{"second"}), json(nullptr));
  EXPECT_EQ(host_->requests(), (std::vector<std::string>{"focus:main", "focus:second"}));
}

TEST_F(DesktopCommands, reveal_in_finder_shows_existing_paths_only) {
  fs::path file = box_.write("out/song.m4a", "a");
  EXPECT_EQ(resolved("reveal_in_finder", {{"path", (box_.path() / "out/none.m4a").string()}}), json(nullptr));
  EXPECT_EQ(resolved("reveal_in_finder", {{"path", file.string()}}), json(nullptr));
  // The missing path was tried first and also resolved, yet only the existing file reached the
  // host.
  EXPECT_EQ(host_->requests(), (std::vector<std::string>{"reveal:" + file.string()}));
}

// Uses a plain TEST because the fixture would attach a host in SetUp.
TEST(DesktopCommandsWithoutHost, reveal_in_finder_fails_when_there_is_no_desktop) {
  mivo_test::Sandbox box;
  fs::path file = box.write("a.txt", "a");
  Plugin plugin = mivo::plugin::init();
  Outcome out = plugin.dispatch("reveal_in_finder", {{"path", file.string()}});
  // Tells a rejection from no answer at all: the outcome must be present and hold an error.
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error(), "NSWorkspace unavailable");
}

TEST_F(DesktopCommands, python_status_tells_whether_a_bridge_is_stored) {
  // Nothing has stored a bridge in this new plugin, so the answer is false, and it comes without a
  // core.
  EXPECT_EQ(resolved("python_status", json::object()), (json{{"initialized", false}}));
}

}  // namespace
