// Laying out the managed runtime from the resources this build made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "mivo/plugin_update.hpp"
#include "mivo/python_bridge.hpp"
#include "mivo/python_setup.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"
#include "runtime_fixture.hpp"
#include "zip_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture that gives each test its own app-data folder. The tests call initialize() with the
// build's resources or an empty folder, then inspect the files under home() and site(). Both
// helpers spell the expected layout out by hand instead of asking PythonSetup, so a changed path
// in the code shows up as a failure.
class PythonSetupTest : public ::testing::Test {
 protected:
  // `box` is a member, so it is already built when this body runs. The variable must be set before
  // setup() because PythonSetup::create receives just the app id.
  PythonSetupTest() { ::setenv("MIVO_APP_DATA_DIR", (box.path() / "appdata").c_str(), 1); }
  ~PythonSetupTest() override { ::unsetenv("MIVO_APP_DATA_DIR"); }

  mivo::PythonSetup setup() const {
    auto s = mivo::PythonSetup::create("app.test");
    EXPECT_TRUE(s);
    return *s;
  }
  fs::path home() const { return box.path() / "appdata" / "app.test" / "python"; }
  fs::path site() const { return home() / "lib/python3.11/site-packages"; }

  mivo_test::Sandbox box;
};

// The version of the yt-dlp package the build ships: Debian's.
std::string debian_ytdlp_version() {
  // local_ytdlp_version expects the folder that contains yt_dlp, hence parent_path(). If no
  // version can be read the result is "none".
  return mivo::local_ytdlp_version(mivo_python_test::debian_ytdlp_package().parent_path()).value_or("none");
}

// The struct starts zeroed, so a path that cannot be read gives mode 0 and inode 0 instead of
// garbage.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

TEST_F(PythonSetupTest, lays_out_a_runtime_that_runs_without_the_system_python) {
  const mivo::PythonSetup s = setup();
  EXPECT_EQ(s.app_id(), "app.test");
  EXPECT_EQ(s.python_dir(), home());
  EXPECT_EQ(s.python_bin(), home() / "bin/python3.11");

  auto laid = s.initialize(mivo_python_test::runtime_resources());
  ASSERT_TRUE(laid) << laid.error().display();
  // The mask drops the file-type bits and leaves the permissions: the interpreter has to be
  // executable for everyone and writable by its owner.
  EXPECT_EQ(stat_of(s.python_bin()).st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(home() / "lib/python3.11/encodings/__init__.py"));
  EXPECT_TRUE(fs::exists(home() / "lib/python3.11/lib-dynload"));
  EXPECT_TRUE(
      mivo::PythonSetup::files_identical(site() / "yt_dlp_wrapper.cpython-311.pyc",
                                         mivo_python_test::runtime_resources() / "yt_dlp_wrapper.cpython-311.pyc"));
  auto env = mivo::PythonEnv::from_app_support("app.test");
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->is_initialized());

  // The laid-out interpreter finds its standard library in the runtime home
  // and nothing of the machine's Python.
  std::vector<std::string> argv = {"env"};
  // The env program applies these variables to the child process alone, leaving the test's own
  // environment as it was.
  for (const auto& [k, v] : env->env_vars()) argv.push_back(k + "=" + v);
  // ssl, sqlite3 and zlib rely on compiled extension modules, so importing them also tests
  // lib-dynload and the libraries behind it. A failed import makes the run fail. The script prints
  // sys.prefix first and the search path second.
  argv.insert(argv.end(), {s.python_bin().string(), "-c",
                           "import sys, json, ssl, sqlite3, zlib; print(json.dumps([sys.prefix, sys.path]))"});
  auto ran = mivo_test::run_command(argv);
  ASSERT_TRUE(ran.ok()) << ran.err;
  auto paths = nlohmann::json::parse(ran.out);
  EXPECT_EQ(paths[0], home().string());
  for (const auto& p : paths[1]) {
    const std::string entry = p;
    if (entry.empty()) continue;  // the -c script's own folder
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_TRUE(entry.rfind(home().string(), 0) == 0) << entry << " is outside the runtime";
  }
  EXPECT_EQ(s.installed_ytdlp_version(), debian_ytdlp_version()) << "the shipped yt-dlp is laid in";
  EXPECT_FALSE(fs::exists(site() / ".yt_dlp.staging"));
}

// A new user's first start: no update server, no key, nothing installed
// before. The runtime laid out from the application's resources alone
// resolves a page served on this machine.
TEST_F(PythonSetupTest, a_fresh_runtime_resolves_a_local_page_with_the_shipped_ytdlp_and_no_update_feed) {
  ASSERT_TRUE(setup().initialize(mivo_python_test::runtime_resources()));
  auto env = mivo::PythonEnv::from_app_support("app.test");
  ASSERT_TRUE(env && env->is_initialized());

  const fs::path clip = box.path() / "clip.mp4";
  // ffmpeg draws the clip from its built-in test source, so no sample file is needed: one second
  // at 10 frames per second, 64x48 pixels.
  auto made = mivo_test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc=duration=1:size=64x48:rate=10", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  mivo_test::HttpServer page;
  // The video address is relative to the server root. The job must hold it in full, so the last
  // check shows that the page was really read and its link resolved.
  page.on("/watch", mivo_test::HttpReply{.headers = {{"Content-Type", "text/html"}},
                                         .body = "<html><head><title>First start</title></head><body>"
                                                 "<video src=\"/clip.mp4\"></video></body></html>"});
  page.on("/clip.mp4", mivo_test::HttpReply{.file = clip});

  mivo::SubprocessBridge bridge(*env);
  auto out = bridge.resolve_job(page.url("/watch"));
  ASSERT_TRUE(out) << out.error().display();
  // A missing title reads as an empty string and fails the comparison instead of throwing.
  EXPECT_THAT(nlohmann::json::parse(*out).value("title", ""), StartsWith("First start"));
  EXPECT_THAT(*out, HasSubstr(page.url("/clip.mp4")));
}

// The shipped copy fills a gap or replaces an older yt-dlp; one that the
// updater installed and that is newer (or the same) stays untouched.
TEST_F(PythonSetupTest, the_shipped_ytdlp_never_replaces_a_newer_or_equal_installed_one) {
  const std::string shipped = debian_ytdlp_version();
  struct Case {
    const char* installed;
    bool replaced;
  };
  // A null version stands for the shipped one, the equal case, because that text is known only at
  // run time. Equal must count as not older, or each start would lay the package out again.
  const std::vector<Case> cases = {{"2000.01.01", true}, {"2099.12.31", false}, {nullptr, false}};
  for (const Case& c : cases) {
    const std::string installed = c.installed ? c.installed : shipped;
    SCOPED_TRACE(installed);
    // Clears what the previous case left, since its YoutubeDL.py or marker would falsify the
    // checks below. On the first pass the folder does not exist yet, which remove_all accepts.
    fs::remove_all(site() / "yt_dlp");
    box.write(fs::relative(site() / "yt_dlp/version.py", box.path()).string(), "__version__ = '" + installed + "'\n");
    // The fake package holds a marker that the shipped one lacks, and lacks YoutubeDL.py, which
    // the shipped one has. Together they tell a whole replacement from an untouched folder or a
    // mixture of both.
    box.write(fs::relative(site() / "yt_dlp/marker.txt", box.path()).string(), "installed before");
    ::testing::internal::CaptureStderr();
    auto laid = setup().initialize(mivo_python_test::runtime_resources());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(laid) << laid.error().display() << "\n" << log;
    EXPECT_EQ(setup().installed_ytdlp_version(), c.replaced ? shipped : installed);
    EXPECT_EQ(fs::exists(site() / "yt_dlp/marker.txt"), !c.replaced);
    EXPECT_EQ(fs::exists(site() / "yt_dlp/YoutubeDL.py"), c.replaced);
    if (c.replaced)
      EXPECT_THAT(log, HasSubstr("[python-setup] laying out the bundled yt-dlp " + shipped +
                                 " (installed: " + installed + ")"));
    else
      EXPECT_EQ(log, "");
  }
}

TEST_F(PythonSetupTest, a_second_call_changes_nothing_and_a_changed_or_deleted_part_is_laid_out_again) {
  const mivo::PythonSetup s = setup();
  ASSERT_TRUE(s.initialize(mivo_python_test::runtime_resources()));
  const fs::path wrapper = site() / "yt_dlp_wrapper.cpython-311.pyc";
  const fs::path os_py = home() / "lib/python3.11/os.py";
  // Inode and modification time together reveal a rewrite: a file swapped in by rename gets
  // another inode, and one written in place gets a new time.
  const auto wrapper_before = stat_of(wrapper);
  const auto library_before = stat_of(os_py);
  const auto interpreter_before = stat_of(s.python_bin());

  ASSERT_TRUE(s.initialize(mivo_python_test::runtime_resources()));
  EXPECT_EQ(stat_of(wrapper).st_ino, wrapper_before.st_ino);
  EXPECT_EQ(stat_of(wrapper).st_mtim.tv_nsec, wrapper_before.st_mtim.tv_nsec);
  EXPECT_EQ(stat_of(os_py).st_mtim.tv_nsec, library_before.st_mtim.tv_nsec);
  EXPECT_EQ(stat_of(s.python_bin()).st_ino, interpreter_before.st_ino);

  // A wrapper of the same length but other bytes is replaced.
  std::string bytes = mivo_test::Sandbox::read(wrapper);
  // XOR with a non-zero mask is certain to change the byte while the length stays equal, so
  // comparing sizes would not notice the difference.
  bytes[bytes.size() / 2] ^= 0x55;
  box.write(fs::relative(wrapper, box.path()).string(), bytes);
  // The interpreter is never replaced, even when it differs.
  box.write(fs::relative(s.python_bin(), box.path()).string(), "not the shipped one");
  // A deleted marker unpacks the whole library again.
  fs::remove(home() / "lib/python3.11/encodings/__init__.py");
  // os.py is deleted along with the marker. Its return below shows that the whole archive was
  // unpacked, not just the missing marker put back.
  fs::remove(os_py);

  ASSERT_TRUE(s.initialize(mivo_python_test::runtime_resources()));
  EXPECT_TRUE(mivo::PythonSetup::files_identical(
      wrapper, mivo_python_test::runtime_resources() / "yt_dlp_wrapper.cpython-311.pyc"));
  EXPECT_EQ(mivo_test::Sandbox::read(s.python_bin()), "not the shipped one");
  EXPECT_TRUE(fs::exists(os_py));
  EXPECT_TRUE(fs::exists(home() / "lib/python3.11/encodings/__init__.py"));
}

TEST_F(PythonSetupTest, resources_without_files_make_the_folders_and_no_runtime) {
  const mivo::PythonSetup s = setup();
  fs::create_directories(box.path() / "empty");
  // Missing resources are not an error: initialize() succeeds, and the incomplete runtime shows up
  // afterwards through is_initialized().
  ASSERT_TRUE(s.initialize(box.path() / "empty"));
  EXPECT_TRUE(fs::is_directory(home() / "bin"));
  EXPECT_TRUE(fs::is_directory(site()));
  EXPECT_FALSE(mivo::PythonEnv::from_app_support("app.test")->is_initialized());

  // A file standing where a folder must go is an io error.
  box.write("appdata/app.io/python/lib", "a file where the library goes");
  // A second app id gives a separate runtime folder, so the directories made above are not in the
  // way. Its lib is a regular file, and lib/python3.11 cannot be created beneath it.
  auto io = mivo::PythonSetup::create("app.io")->initialize(mivo_python_test::runtime_resources());
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), mivo::PyError::Kind::Io);
  EXPECT_THAT(io.error().display(), StartsWith("io error: "));
}

TEST_F(PythonSetupTest, reads_the_installed_ytdlp_version_from_its_first_version_line) {
  struct Case {
    const char* file;
    std::optional<std::string> version;
  };
  // The first line with an assignment decides. "__version__ only mentioned" has no equals sign and
  // is passed over, but "__version__ = 2025" ends the search without a version, although a good
  // line follows. An empty pair of quotes gives an empty version, which is not the same as none,
  // and the closing quote need not match the opening one.
  const std::vector<Case> cases = {
      {"__version__ = '2025.01.15'\n", "2025.01.15"},
      {"# generated\r\n__version__ = \"2024.08.06\"\r\nRELEASE_GIT_HEAD = 'x'\n", "2024.08.06"},
      {"__version__ only mentioned\n__version__ = '1.2'\n", "1.2"},
      {"__version__ = 2025\n__version__ = '1.0'\n", std::nullopt},
      {"__version__ = 'open\n", std::nullopt},
      {"__version__ = ''\n", ""},
      {"__version__ = \"mixed'\n", "mixed"},
      {"nothing here\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    box.write("appdata/app.test/python/lib/python3.11/site-packages/yt_dlp/version.py", c.file);
    EXPECT_EQ(setup().installed_ytdlp_version(), c.version);
  }
  // The bytes ff and fe cannot occur in UTF-8, so the quoted text is rejected although the line
  // has the right form.
  box.write("appdata/app.test/python/lib/python3.11/site-packages/yt_dlp/version.py", "__version__ = '\xff\xfe'\n");
  EXPECT_EQ(setup().installed_ytdlp_version(), std::nullopt) << "not UTF-8";
}

TEST_F(PythonSetupTest, files_are_identical_only_with_equal_length_and_digest) {
  const fs::path a = box.write("a", "same bytes");
  const fs::path b = box.write("b", "same bytes");
  // Ten bytes, like "same bytes", so the contents must be compared; `d` already differs in length.
  const fs::path c = box.write("c", "same bytez");
  const fs::path d = box.write("d", "longer bytes");
  EXPECT_TRUE(mivo::PythonSetup::files_identical(a, b));
  EXPECT_FALSE(mivo::PythonSetup::files_identical(a, c));
  EXPECT_FALSE(mivo::PythonSetup::files_identical(a, d));
  EXPECT_FALSE(mivo::PythonSetup::files_identical(a, box.path() / "missing"));
  // A file that cannot be read is identical to nothing, not even to itself.
  EXPECT_FALSE(mivo::PythonSetup::files_identical(box.path() / "missing", box.path() / "missing"));
}

TEST_F(PythonSetupTest, the_library_archive_reports_in_the_runtimes_own_error_kinds) {
  const std::string password = mivo::derive_archive_key();
  EXPECT_EQ(password.size(), 7u);
  const fs::path out = box.path() / "out";
  using mivo_zip_test::Entry;
  struct Case {
    const char* label;
    std::string archive;
    std::string expected;
  };
  // "other!!" has seven characters like the real password, so it is wrong by content and not by
  // length. The error names the entry because the archive opens and the failure comes when that
  // entry is read. In the second case ok.py precedes the refused name and is written out before
  // the error.
  const std::vector<Case> cases = {
      {"wrong password", mivo_zip_test::make_aes_zip({{"python3.11/os.py", "x"}}, "other!!"),
       "setup error: read python3.11/os.py: "},
      {"unsafe name",
       mivo_zip_test::make_zip({{.name = "ok.py", .content = "1"}, {.name = "python3.11/../../x", .content = "2"}}),
       "setup error: zip entry has unsafe path: python3.11/../../x"},
      {"no zip", "plain text", "setup error: read zip " + (box.path() / "lib.zip").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same lib.zip, whose path the "read zip" message must name.
    const fs::path archive = box.write("lib.zip", c.archive);
    auto r = mivo::PythonSetup::extract_zip_with_password(archive, out, password);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), StartsWith(c.expected));
  }
  EXPECT_TRUE(fs::exists(out / "ok.py")) << "entries before the refusal stay";

  // A file that cannot be opened says "open zip" with the system's error, unlike the "read zip" of
  // a file that opens but is no archive.
  auto missing = mivo::PythonSetup::extract_zip_with_password(box.path() / "none.zip", out, password);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "setup error: open zip " + (box.path() / "none.zip").string() + ": No such file or directory (os error 2)");

  box.write("blocker", "x");
  // The archive has no entries, so the error can come only from making the target folder:
  // "blocker" is a regular file and cannot contain "sub". This is reported as an io error, not as
  // a setup error like the archive problems above.
  auto io = mivo::PythonSetup::extract_zip_with_password(box.write("ok.zip", mivo_zip_test::make_zip({})),
                                                         box.path() / "blocker/sub", password);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().display(), "io error: Not a directory (os error 20)");

  // The right password unpacks into the same folder that the failed attempts used, so leftovers
  // there do not get in the way.
  const fs::path good =
      box.write("good.zip", mivo_zip_test::make_aes_zip({{"python3.11/site.py", "# site"}}, password));
  ASSERT_TRUE(mivo::PythonSetup::extract_zip_with_password(good, out, password));
  EXPECT_EQ(mivo_test::Sandbox::read(out / "python3.11/site.py"), "# site");
}

TEST(BundledRuntimeDir, is_the_resource_folder_beside_the_program_unless_the_environment_names_one) {
  ::unsetenv("MIVO_RESOURCE_DIR");
  // On Linux this link names the running program, here the test binary, so the expected folder
  // does not depend on the working directory. The variable is cleared beforehand, as a value from
  // the caller's environment would take precedence.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(mivo::bundled_runtime_dir(), exe.parent_path() / "resources" / "py_runtimes");
  ::setenv("MIVO_RESOURCE_DIR", "/opt/mivo/resources", 1);
  // The variable replaces the resources folder, and py_runtimes is still appended. The path is
  // returned without having to exist.
  EXPECT_EQ(mivo::bundled_runtime_dir(), fs::path("/opt/mivo/resources/py_runtimes"));
  ::unsetenv("MIVO_RESOURCE_DIR");
}

}  // namespace
