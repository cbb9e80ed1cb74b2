// Installing ffmpeg and ffprobe from archives served on 127.0.0.1: zips of
// Debian's own binaries nested in subfolders, and archives that are wrong
// in each way an installation can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mivo/app_binary.hpp"
#include "mivo/tool_install.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"
#include "zip_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using mivo_zip_test::make_zip;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The archives carry the machine's real binaries, because the installer runs a tool to validate
// it.
std::string system_tool(const char* name) {
  auto path = mivo_test::find_on_path(name);
  if (!path) throw std::runtime_error(std::string(name) + " is installed by the setup script");
  return mivo_test::Sandbox::read(*path);
}

// The archive layout of a release: the tool deep inside, beside other files.
std::string release_zip(const std::string& name, const std::string& binary) {
  return make_zip({
      {.name = name + "-8.1/", .content = {}, .method = mivo_zip_test::Method::Store, .unix_mode = 040755},
      {.name = name + "-8.1/LICENSE", .content = "license"},
      {.name = name + "-8.1/bin/" + name, .content = binary, .unix_mode = 0100755},
  });
}

// Points the app data folder at a fresh sandbox and serves the archives from a local server. The
// variable is set before the test body runs and removed afterwards, so an installation lands under
// the sandbox.
class ToolInstall : public ::testing::Test {
 protected:
  ToolInstall() { ::setenv("MIVO_APP_DATA_DIR", box.path().c_str(), 1); }
  ~ToolInstall() override { ::unsetenv("MIVO_APP_DATA_DIR"); }

  void serve(const std::string& path, const std::string& body) { server.on(path, mivo_test::HttpReply{.body = body}); }

  // The digests come from the very bytes served, so these sources pass the checksum as they are.
  // Tests that want a failure change the returned value.
  mivo::ToolSources sources(const std::string& ffmpeg_zip, const std::string& ffprobe_zip) {
    serve("/ffmpeg.zip", ffmpeg_zip);
    serve("/ffprobe.zip", ffprobe_zip);
    return {{"ffmpeg", server.url("/ffmpeg.zip"), mivo::sha256_hex(ffmpeg_zip)},
            {"ffprobe", server.url("/ffprobe.zip"), mivo::sha256_hex(ffprobe_zip)}};
  }

  // The folder "app.test" is the bundle id that install() passes, so both must change together.
  fs::path bin() const { return box.path() / "app.test" / "bin"; }

  // Runs the installation with standard error captured into `log`.
  mivo::Result<fs::path> install(const mivo::ToolSources& s) {
    ::testing::internal::CaptureStderr();
    // The capture has to end before the result is returned, on failure too, since tests look into
    // the log in both cases. Each call replaces the previous log.
    auto r = mivo::download_and_install("app.test", s);
    log = ::testing::internal::GetCapturedStderr();
    return r;
  }

  mivo_test::Sandbox box;
  mivo_test::HttpServer server;
  std::string log;
};

// Checks the result on disk, by running the tools, through the lookup functions and in the log.
TEST_F(ToolInstall, installs_both_tools_from_nested_archives_and_validates_them) {
  const auto s = sources(release_zip("ffmpeg", system_tool("ffmpeg")), release_zip("ffprobe", system_tool("ffprobe")));
  auto installed = install(s);
  ASSERT_TRUE(installed) << installed.error() << "\n" << log;
  // The result is the path of ffmpeg itself, not of the folder that holds both tools.
  EXPECT_EQ(*installed, bin() / "ffmpeg");
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((bin() / name).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(bin() / ("_" + std::string(name) + "_extract"))) << "the temporary folder is removed";
    auto ran = mivo_test::run_command({(bin() / name).string(), "-version"});
    EXPECT_TRUE(ran.ok());
  }
  EXPECT_TRUE(mivo::is_available("app.test"));
  EXPECT_EQ(mivo::find_ffprobe("app.test"), bin() / "ffprobe");

  const std::string tag = "[ffmpeg] ";
  EXPECT_THAT(log, HasSubstr(tag + "downloading from " + s.ffmpeg.url + "\n"));
  EXPECT_THAT(log, HasSubstr(tag + "zip sha256: " + s.ffmpeg.sha256 + "\n"));
  EXPECT_THAT(log, HasSubstr(tag + "checksum ok, extracting\n"));
  EXPECT_THAT(log, HasSubstr(tag + "found binary at \"" + (bin() / "_ffmpeg_extract/ffmpeg-8.1/bin/ffmpeg").string() +
                             "\", copying to \"" + (bin() / "ffmpeg").string() + "\"\n"));
  EXPECT_THAT(log, HasSubstr("[ffprobe] installed successfully at \"" + (bin() / "ffprobe").string() + "\"\n"));

  // Every call downloads both archives again.
  ASSERT_TRUE(install(s));
  // One request from each of the two installations above.
  EXPECT_EQ(server.count("/ffmpeg.zip"), 2u);
  EXPECT_EQ(server.count("/ffprobe.zip"), 2u);
}

// Each case builds its sources, installs into an empty folder and compares the error and the files
// left behind. ffmpeg is handled before ffprobe, so a failure of ffmpeg leaves neither tool.
TEST_F(ToolInstall, each_failure_has_its_text_and_leaves_what_it_says) {
  const std::string ffmpeg = release_zip("ffmpeg", system_tool("ffmpeg"));
  const std::string ffprobe = release_zip("ffprobe", system_tool("ffprobe"));
  struct Case {
    const char* label;
    // Deferred until the case runs, since sources() sets what the server offers at the same two
    // paths. Built up front, the cases would overwrite each other's archives.
    std::function<mivo::ToolSources()> make;
    // A text that ends in a space is compared as a prefix, because what follows is not pinned down
    // here.
    std::function<std::string()> error;  // the whole text
    bool ffmpeg_stays;                   // the installed ffmpeg is there afterwards
  };
  // As long as a real SHA-256 in hex, 64 digits, so the mismatch is what gets reported.
  const std::string pinned(64, 'a');
  const std::vector<Case> cases = {
      {"wrong digest",
       [&] {
         auto s = sources(ffmpeg, ffprobe);
         s.ffmpeg.sha256 = pinned;
         return s;
       },
       [&] { return "ffmpeg zip checksum mismatch: expected " + pinned + ", got " + mivo::sha256_hex(ffmpeg); }, false},
      {"upper-case digest",
       [&] {
         auto s = sources(ffmpeg, ffprobe);
         // The same digest in other letter case is refused: the comparison is by exact characters.
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (char& c : s.ffmpeg.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       },
       [&] {
         std::string upper = mivo::sha256_hex(ffmpeg);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return "ffmpeg zip checksum mismatch: expected " + upper + ", got " + mivo::sha256_hex(ffmpeg);
       },
       false},
      {"tool missing from the archive",
       [&] {
         // The folder named like the tool must not be taken for the binary. ffmpeg is already
         // installed by the time this fails, so it stays.
         return sources(ffmpeg, make_zip({{.name = "ffprobe/", .content = {}, .method = mivo_zip_test::Method::Store},
                                          {.name = "ffprobe/README", .content = "no binary"}}));
       },
       [] { return std::string("ffprobe binary not found in zip"); }, true},
      {"tool that fails its check", [&] { return sources(release_zip("ffmpeg", "#!/bin/sh\nexit 3\n"), ffprobe); },
       [] { return std::string("installed ffmpeg failed validation"); }, false},
      {"tool that cannot start",
       [&] {
         // The literal is split after \x7f because E is a hex digit and would be read as part of
         // the escape. The file has the ELF magic but no valid header, so the system refuses to
         // run it with ENOEXEC, which is 8 on Linux.
         return sources(release_zip("ffmpeg",
                                    "\x7f"
                                    "ELF but not really"),
                        ffprobe);
       },
       [] { return std::string("validate ffmpeg: Exec format error (os error 8)"); }, false},
      {"not found on the server",
       [&] {
         auto s = sources(ffmpeg, ffprobe);
         // The digest is still the right one, so the error can come only from the download.
         s.ffmpeg.url = server.url("/missing.zip");
         return s;
       },
       [] { return std::string("download ffmpeg: HTTP 404 Not Found"); }, false},
      {"archive that is no zip", [&] { return sources("plain text", ffprobe); },
       [] { return std::string("read zip: "); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the ffmpeg that stays after the missing ffprobe case would still be there for
    // the cases after it.
    fs::remove_all(bin());
    auto r = install(c.make());
    ASSERT_FALSE(r) << log;
    const std::string expected = c.error();
    // For example "read zip: " checks just the start of the error, while the checksum texts must
    // match in full.
    if (expected.back() == ' ')
      EXPECT_THAT(r.error(), StartsWith(expected));
    else
      EXPECT_EQ(r.error().text, expected);
    EXPECT_EQ(fs::exists(bin() / "ffmpeg"), c.ffmpeg_stays) << log;
    EXPECT_FALSE(fs::exists(bin() / "ffprobe"));
  }
}

// A copy that fails names its own reason, not that of the clean-up after it.
TEST_F(ToolInstall, a_failed_copy_names_the_reason_of_the_copy) {
  const auto s = sources(release_zip("ffmpeg", system_tool("ffmpeg")), release_zip("ffprobe", system_tool("ffprobe")));
  fs::create_directories(bin() / ".ffmpeg.new");  // a folder where the fresh copy goes
  auto r = install(s);
  ASSERT_FALSE(r) << log;
  EXPECT_THAT(r.error().text, StartsWith("copy ffmpeg: "));
  // Error 0 in the text would mean that the reason of the failed copy was lost before the message
  // was built.
  EXPECT_THAT(r.error().text, ::testing::Not(HasSubstr("(os error 0)")));
  EXPECT_FALSE(fs::exists(bin() / "ffmpeg"));
}

// The log must show the computed digest before the error, and the installation must stop there.
TEST_F(ToolInstall, a_digest_mismatch_is_logged_with_the_computed_digest_and_writes_nothing) {
  const std::string ffmpeg = release_zip("ffmpeg", system_tool("ffmpeg"));
  // The body of the second archive does not matter, since it is never requested.
  auto s = sources(ffmpeg, "unused");
  s.ffmpeg.sha256 = std::string(64, '0');
  auto r = install(s);
  ASSERT_FALSE(r);
  const auto computed = log.find("[ffmpeg] zip sha256: " + mivo::sha256_hex(ffmpeg));
  const auto error = log.find("[ffmpeg] ERROR: ffmpeg zip checksum mismatch");
  ASSERT_NE(computed, std::string::npos) << log;
  ASSERT_NE(error, std::string::npos) << log;
  // Both are positions in the log, so the smaller one was written first.
  EXPECT_LT(computed, error);
  // is_empty throws for a missing path, so this also shows that the bin folder itself was created.
  EXPECT_TRUE(fs::is_empty(bin())) << "not even the temporary folder";
  EXPECT_EQ(server.count("/ffprobe.zip"), 0u) << "ffprobe is not attempted";
}

TEST_F(ToolInstall, a_server_that_is_down_fails_the_download) {
  std::string url;
  {
    // This server lives just long enough to give out a URL. After the block nothing of it listens
    // on that port, so the connection fails before a digest is looked at.
    mivo_test::HttpServer gone;
    url = gone.url("/ffmpeg.zip");
  }
  auto r = install({{"ffmpeg", url, std::string(64, '0')}, {"ffprobe", url, std::string(64, '0')}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("download ffmpeg: "));
}

TEST(FindFileRecursive, finds_the_first_regular_file_of_that_name_depth_first) {
  mivo_test::Sandbox box;
  box.write("a/ffmpeg/readme", "a folder named like the tool is no match");
  // The one entry named ffmpeg so far is a folder, and the file inside it has another name.
  EXPECT_EQ(mivo::find_file_recursive(box.path(), "ffmpeg"), std::nullopt);
  box.write("a/deep/er/ffmpeg", "1");
  EXPECT_EQ(mivo::find_file_recursive(box.path(), "ffmpeg"), box.path() / "a/deep/er/ffmpeg");
  EXPECT_EQ(mivo::find_file_recursive(box.path(), "ffmpe"), std::nullopt) << "exact names only";
  // A start folder that does not exist gives no result rather than an exception.
  EXPECT_EQ(mivo::find_file_recursive(box.path() / "missing", "ffmpeg"), std::nullopt);
}

TEST(Sha256Hex, gives_lower_case_hex_of_the_digest) {
  EXPECT_EQ(mivo::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mivo::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ToolSources, name_this_platforms_archives_on_the_configured_host) {
  const mivo::ToolSources s = mivo::tool_sources();
  EXPECT_EQ(s.ffmpeg.name, "ffmpeg");
  EXPECT_EQ(s.ffprobe.name, "ffprobe");
  EXPECT_THAT(s.ffmpeg.url, HasSubstr("/ffmpeg81-linux-"));
  EXPECT_THAT(s.ffprobe.url, HasSubstr("/ffprobe81-linux-"));
  // Replaces the sources for the whole process, so the originals in s are put back at the end. The
  // checks here are EXPECT, not ASSERT, so a failed one still reaches that last step.
  mivo::set_tool_sources({{"ffmpeg", "http://127.0.0.1:1/a.zip", "x"}, {"ffprobe", "http://127.0.0.1:1/b.zip", "y"}});
  EXPECT_EQ(mivo::tool_sources().ffprobe.url, "http://127.0.0.1:1/b.zip");
  mivo::set_tool_sources(s);
}

}  // namespace
