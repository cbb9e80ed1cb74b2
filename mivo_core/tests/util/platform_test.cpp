/*
 * Checks which folders the library picks for application data, resources and the user's own files,
 * and how it keeps extended attributes on real files. The folder tests steer the result through
 * environment variables, which belong to the whole process, so a scope guard puts them back. Where
 * the home folder matters, HOME points into a sandbox. The attribute tests share a fixture that
 * probes the file system before each test and work on a fresh file.
 */
#include "mivo/platform.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) environment variables for one test and
// puts the old values back afterwards.
class EnvScope {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first change of a name saves its value. A test may set XDG_DATA_HOME three times,
    // and a later save would record the test's own value as the old one.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The text is copied because a later setenv may invalidate the pointer from getenv. A
      // nullopt entry means the variable did not exist, so the destructor unsets it instead of
      // leaving it empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ApplicationDataDir, prefers_the_override_then_xdg_data_home_then_local_share) {
  mivo_test::Sandbox box;
  EnvScope env;
  env.set("HOME", box.path().string());
  env.set("MIVO_APP_DATA_DIR", (box.path() / "override").string());
  env.set("XDG_DATA_HOME", (box.path() / "xdg").string());
  EXPECT_EQ(mivo::application_data_dir(), box.path() / "override");

  env.set("MIVO_APP_DATA_DIR", std::nullopt);
  EXPECT_EQ(mivo::application_data_dir(), box.path() / "xdg");

  env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(mivo::application_data_dir(), box.path() / ".local/share");

  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(mivo::application_data_dir(), box.path() / ".local/share");
}

TEST(ApplicationResourceDir, is_the_folder_beside_the_program_unless_the_environment_names_one) {
  EnvScope env;
  // The link names the running test program, so the expected folder does not depend on the working
  // directory.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "resources";
  // An empty value must count the same as no variable at all.
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.set("MIVO_RESOURCE_DIR", unset);
    EXPECT_EQ(mivo::application_resource_dir(), beside);
  }
  env.set("MIVO_RESOURCE_DIR", "/opt/mivo/resources");
  EXPECT_EQ(mivo::application_resource_dir(), fs::path("/opt/mivo/resources"));
}

TEST(UserDirs, read_user_dirs_file_and_fall_back_to_home_folders) {
  mivo_test::Sandbox box;
  EnvScope env;
  const fs::path home = box.path() / "home";
  fs::create_directories(home);
  env.set("HOME", home.string());
  env.set("XDG_CONFIG_HOME", (box.path() / "cfg").string());

  // No user-dirs.dirs exists yet, so both answers come from HOME alone.
  EXPECT_EQ(mivo::user_download_dir(), home / "Downloads");
  EXPECT_EQ(mivo::user_documents_dir(), home / "Documents");

  // The literal is split after \xA9 because a hex escape takes every hex digit that follows, and
  // the c of "chargements" is one. The last entry checks that a key is matched whole: a prefix
  // match would let /never replace /srv/docs.
  box.write("cfg/user-dirs.dirs",
            "# written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
            "chargements\"\n"
            "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
            "XDG_DOCUMENTS_DIR_EXTRA=\"/never\"\n");
  EXPECT_EQ(mivo::user_download_dir(), home /
                                           "T\xC3\xA9l\xC3\xA9"
                                           "chargements");
  EXPECT_EQ(mivo::user_documents_dir(), fs::path("/srv/docs"));

  // A bare "$HOME/" means the home folder itself, without a trailing slash in the result. A
  // relative path is not accepted, so documents fall back to the default.
  box.write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=relative\n");
  EXPECT_EQ(mivo::user_download_dir(), home);
  EXPECT_EQ(mivo::user_documents_dir(), home / "Documents");
}

// Extended attributes on real files in the sandbox. A file system without
// user attributes skips these tests.
class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = box_.write("clip.mp4", "data");
    // Only ENOTSUP skips. With any other failure the test goes on and its own checks report the
    // trouble.
    if (::lsetxattr(file_.c_str(), "user.mivo.probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
      GTEST_SKIP() << "no user extended attributes on " << box_.path();
    }
    ::lremovexattr(file_.c_str(), "user.mivo.probe");
  }

  mivo_test::Sandbox box_;
  fs::path file_;
};

TEST_F(XattrTest, set_get_replace_and_remove_keep_the_exact_bytes) {
  // The value is nearly all zero bytes, so code that treated it as a C string would cut it to
  // length 0. Byte 8 is set to show that content after the first zero survives.
  const std::string finder(32, '\0');
  std::string info = finder;
  info[8] = '\x10';
  const char* name = "com.apple.FinderInfo";

  EXPECT_FALSE(mivo::get_xattr(file_, name));
  ASSERT_TRUE(mivo::set_xattr(file_, name, info));
  EXPECT_EQ(mivo::get_xattr(file_, name), info);

  // Stored under the user namespace with the same bytes.
  char raw[64];
  // The raw call bypasses the library to check the name on disk. The buffer is larger than the
  // value, so a result of 32 proves that nothing was appended.
  ssize_t n = ::lgetxattr(file_.c_str(), "user.com.apple.FinderInfo", raw, sizeof raw);
  ASSERT_EQ(n, 32);
  EXPECT_EQ(std::string(raw, 32), info);

  // Going from 32 bytes to 5 must leave no tail of the old value behind.
  ASSERT_TRUE(mivo::set_xattr(file_, name, "short"));
  EXPECT_EQ(mivo::get_xattr(file_, name), "short");
  // An empty value is still a present attribute: the read gives an empty string, not the empty
  // result of a missing one.
  ASSERT_TRUE(mivo::set_xattr(file_, "com.apple.metadata:_kMDItemUserTags", ""));
  EXPECT_EQ(mivo::get_xattr(file_, "com.apple.metadata:_kMDItemUserTags"), "");

  EXPECT_TRUE(mivo::remove_xattr(file_, name));
  EXPECT_FALSE(mivo::get_xattr(file_, name));
  // Removing an absent attribute is an error, and its text shows the caller's name without the
  // "user." prefix used on disk.
  auto again = mivo::remove_xattr(file_, name);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("remove xattr com.apple.FinderInfo on "), std::string::npos);
}

TEST_F(XattrTest, calls_act_on_a_symbolic_link_itself_not_its_target) {
  const fs::path link = box_.path() / "link.mp4";
  fs::create_symlink(file_, link);
  ASSERT_TRUE(mivo::set_xattr(file_, "com.apple.FinderInfo", "target"));

  // Following the link would find "target" here.
  EXPECT_FALSE(mivo::get_xattr(link, "com.apple.FinderInfo"));
  // Linux refuses user attributes on links; either way the target is untouched.
  (void)mivo::set_xattr(link, "com.apple.FinderInfo", "link");
  EXPECT_EQ(mivo::get_xattr(file_, "com.apple.FinderInfo"), "target");
  (void)mivo::remove_xattr(link, "com.apple.FinderInfo");
  EXPECT_EQ(mivo::get_xattr(file_, "com.apple.FinderInfo"), "target");
}

TEST_F(XattrTest, missing_path_is_an_error_with_the_os_text) {
  const fs::path missing = box_.path() / "gone.mp4";
  auto set = mivo::set_xattr(missing, "com.apple.FinderInfo", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text,
            "set xattr com.apple.FinderInfo on " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(mivo::get_xattr(missing, "com.apple.FinderInfo"));
}

}  // namespace
