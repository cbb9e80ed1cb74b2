// The yt-dlp updater against an update server on 127.0.0.1: manifests
// signed with throwaway minisign keys made by the test, a zip of Debian's
// yt_dlp package, and the managed runtime laid out from the build's
// resources for the import test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "mivo/json_writer.hpp"
#include "mivo/plugin_update.hpp"
#include "mivo/tool_install.hpp"
#include "mivo_test/http_server.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"
#include "runtime_fixture.hpp"
#include "update_fixtures.hpp"
#include "zip_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using mivo_update_test::KeyPair;
using mivo_update_test::make_keys;
using mivo_update_test::sign;

// Fixture for running the updater against a local server. The costly parts, two key pairs and the
// zipped Debian package, are made once per suite and shared through static pointers, while each
// test gets a fresh sandbox, server and runtime. A test publishes a signed manifest, may put an
// older package in place with install_old, then calls ensure() and looks at the result, the stderr
// log, the server's request counts and the files under `site`.
class YtdlpUpdate : public ::testing::Test {
 protected:
  // The sandbox comes first because both key folders lie inside it. `other_keys_` is a valid pair
  // whose public half is not put into `source`, so its signatures are well formed yet have to be
  // refused.
  static void SetUpTestSuite() {
    suite_ = new mivo_test::Sandbox;
    keys_ = new KeyPair(make_keys(suite_->path() / "keys"));
    other_keys_ = new KeyPair(make_keys(suite_->path() / "other-keys"));
    package_zip_ = new std::string(mivo_zip_test::zip_folder(mivo_python_test::debian_ytdlp_package(), "yt_dlp/"));
  }
  static void TearDownTestSuite() {
    delete package_zip_;
    delete other_keys_;
    delete keys_;
    delete suite_;
  }

  // The variable has to be set before ytdlp_site_packages runs: that call gets just the app id, so
  // the environment is what points it into this test's sandbox.
  void SetUp() override {
    ::setenv("MIVO_APP_DATA_DIR", (box.path() / "appdata").c_str(), 1);
    mivo_python_test::lay_out_runtime(box.path() / "appdata", "app.test", false);
    site = *mivo::ytdlp_site_packages("app.test");
    source = {server.url(""), keys_->public_text};
  }
  void TearDown() override { ::unsetenv("MIVO_APP_DATA_DIR"); }

  // Serves `manifest` with a signature by `key` and the archive at /yt-dlp.zip.
  void publish(const std::string& manifest, const KeyPair& key, const std::string& archive) {
    // Registering a path again replaces its earlier reply, which lets a test publish a good set
    // and then override a single address.
    server.on("/mivo/plugins/yt-dlp/update.json", mivo_test::HttpReply{.body = manifest});
    server.on("/mivo/plugins/yt-dlp/update.json.minisig",
              mivo_test::HttpReply{.body = sign(key, box.path(), manifest)});
    server.on("/yt-dlp.zip", mivo_test::HttpReply{.body = archive});
  }
  // Doubled braces are fmt escapes for literal ones. The values are pasted in without JSON
  // escaping, so `version` must not hold quotes or backslashes. Digest and size are computed from
  // `archive`, so the manifest matches it until a test edits the text.
  std::string manifest_for(const std::string& version, const std::string& archive) const {
    return fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","size":{}}})", version, server.url("/yt-dlp.zip"),
                       mivo::sha256_hex(archive), archive.size());
  }
  void publish_version(const std::string& version) {
    publish(manifest_for(version, *package_zip_), *keys_, *package_zip_);
  }

  // An installed yt-dlp of `version`: Debian's package with its version line changed.
  void install_old(const std::string& version) {
    // The copy lands at site/yt_dlp because `site` already exists after SetUp; were it absent, cp
    // would give the package folder the name of `site` itself.
    auto copied =
        mivo_test::run_command({"cp", "-a", mivo_python_test::debian_ytdlp_package().string(), site.string()});
    ASSERT_TRUE(copied.ok()) << copied.err;
    // box.write takes a path relative to the sandbox, hence fs::relative. The other modules stay
    // Debian's, so the package still works and just reports another version.
    box.write(fs::relative(site / "yt_dlp/version.py", box.path()).string(), "__version__ = '" + version + "'\n");
  }

  // Runs the updater with stderr captured; `log` holds the output of the latest call, not a
  // running total. Nothing may return between the two capture calls, because googletest allows one
  // stderr capture at a time.
  mivo::Result<std::string> ensure() {
    ::testing::internal::CaptureStderr();
    auto r = mivo::ensure_ytdlp("app.test", false, source);
    log = ::testing::internal::GetCapturedStderr();
    return r;
  }

  static mivo_test::Sandbox* suite_;
  static KeyPair* keys_;
  static KeyPair* other_keys_;
  static std::string* package_zip_;

  mivo_test::Sandbox box;
  mivo_test::HttpServer server;
  fs::path site;
  mivo::UpdateSource source;
  std::string log;
};
mivo_test::Sandbox* YtdlpUpdate::suite_ = nullptr;
KeyPair* YtdlpUpdate::keys_ = nullptr;
KeyPair* YtdlpUpdate::other_keys_ = nullptr;
std::string* YtdlpUpdate::package_zip_ = nullptr;

TEST_F(YtdlpUpdate, installs_a_signed_package_when_none_is_installed_and_the_runtime_imports_it) {
  publish_version("2099.01.01");
  auto checked = mivo::check_ytdlp_update("app.test", false, source);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(mivo::json::to_value(*checked), (nlohmann::json{{"plugin", "yt-dlp"},
                                                            {"installed_version", nullptr},
                                                            {"latest_version", "2099.01.01"},
                                                            {"needs_update", true},
                                                            {"download_size", package_zip_->size()}}));
  EXPECT_EQ(server.count("/yt-dlp.zip"), 0u) << "a check changes nothing";

  auto installed = ensure();
  ASSERT_TRUE(installed) << installed.error() << "\n" << log;
  EXPECT_EQ(*installed, "2099.01.01") << "the manifest's version, whatever the package says";
  // The package's own version.py says 2023.03.04 while the manifest says 2099.01.01. ensure()
  // returns the manifest's version, but the next check reads the file, so the same manifest still
  // counts as an update at the end of this test. The literal has to match the Debian package on
  // the build machine.
  EXPECT_EQ(mivo::local_ytdlp_version(site), "2023.03.04");
  // The new package is staged beside the old one inside site-packages; neither working folder may
  // remain after a successful install.
  EXPECT_FALSE(fs::exists(site / ".yt_dlp.staging"));
  EXPECT_FALSE(fs::exists(site / ".yt_dlp.old"));
  EXPECT_THAT(log, HasSubstr("[ytdlp-update] installed=None site_packages=\"" + site.string() + "\"\n"));
  EXPECT_THAT(log,
              HasSubstr("[ytdlp-update] fetching manifest: " + server.url("/mivo/plugins/yt-dlp/update.json") + "\n"));
  EXPECT_THAT(log,
              HasSubstr(fmt::format("[ytdlp-update] manifest: version=2099.01.01 size={}\n", package_zip_->size())));
  EXPECT_THAT(log, HasSubstr("[ytdlp-update] downloading...\n[ytdlp-update] installed version 2099.01.01\n"));

  auto after = mivo::check_ytdlp_update("app.test", false, source);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->installed_version, "2023.03.04");
  EXPECT_TRUE(after->needs_update);
}

TEST_F(YtdlpUpdate, an_equal_or_older_manifest_keeps_the_installed_package_without_downloading) {
  install_old("2024.08.06");
  // One equal and two older versions. 2024.8.6 equals 2024.08.06 because pieces compare as
  // numbers, and 2023.12.30.1 is older from its first piece on, although it has more pieces.
  for (const char* version : {"2024.8.6", "2024.08.05", "2023.12.30.1"}) {
    SCOPED_TRACE(version);
    publish_version(version);
    auto kept = ensure();
    ASSERT_TRUE(kept) << kept.error();
    // The result is the installed spelling, 2024.08.06, even when the manifest writes 2024.8.6.
    EXPECT_EQ(*kept, "2024.08.06");
    EXPECT_THAT(log, HasSubstr("[ytdlp-update] installed=Some(\"2024.08.06\")"));
    EXPECT_THAT(log, HasSubstr("[ytdlp-update] already up to date: 2024.08.06\n"));
    auto checked = mivo::check_ytdlp_update("app.test", false, source);
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->needs_update);
  }
  EXPECT_EQ(server.count("/yt-dlp.zip"), 0u);
}

TEST_F(YtdlpUpdate, a_manifest_that_is_not_signed_by_the_built_in_key_is_refused_before_any_download) {
  install_old("2000.01.01");
  struct Case {
    const char* label;
    // The replies live in one shared server, so each case's setup is deferred and run just before
    // its own ensure() call.
    std::function<void()> arrange;
    std::string error_start;
  };
  const std::string good = manifest_for("2099.01.01", *package_zip_);
  // Each case breaks one stage, and the error prefix tells which one. The order matters for "no
  // manifest": it replaces just the manifest reply, so the signature is still 404 from the case
  // before, and the error naming update.json shows that the manifest is fetched first. The last
  // case is signed correctly, so it passes verification and fails in parsing.
  const std::vector<Case> cases = {
      {"signed by another key", [&] { publish(good, *other_keys_, *package_zip_); }, "verify update.json: "},
      {"changed after signing",
       [&] {
         publish(good, *keys_, *package_zip_);
         std::string changed = good;
         changed.replace(changed.find("2099"), 4, "2100");
         server.on("/mivo/plugins/yt-dlp/update.json", mivo_test::HttpReply{.body = changed});
       },
       "verify update.json: "},
      {"no signature",
       [&] {
         publish(good, *keys_, *package_zip_);
         server.on("/mivo/plugins/yt-dlp/update.json.minisig", mivo_test::HttpReply{.status = 404});
       },
       "fetch update.json.minisig: HTTP 404 Not Found"},
      {"no manifest", [&] { server.on("/mivo/plugins/yt-dlp/update.json", mivo_test::HttpReply{.status = 404}); },
       "fetch update.json: HTTP 404 Not Found"},
      {"signed manifest without sha256",
       [&] { publish(R"({"version":"2099.01.01","url":"https://x/y.zip","size":1})", *keys_, *package_zip_); },
       "parse update.json: missing field `sha256`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.error_start));
    EXPECT_THAT(log, HasSubstr("[ytdlp-update] manifest fetch failed: " + r.error() + "\n"));
    auto checked = mivo::check_ytdlp_update("app.test", false, source);
    ASSERT_FALSE(checked);
    // The check and the install report the same manifest error, word for word.
    EXPECT_EQ(checked.error().text, r.error());
  }
  EXPECT_EQ(server.count("/yt-dlp.zip"), 0u);
  EXPECT_EQ(mivo::local_ytdlp_version(site), "2000.01.01");

  // The last case left a manifest without sha256 on the server, so the good one is published
  // again. The longer prefix tells an unreadable key from a signature that does not match.
  source.public_key = "not a key";
  publish(good, *keys_, *package_zip_);
  auto bad_key = ensure();
  ASSERT_FALSE(bad_key);
  EXPECT_THAT(bad_key.error(), StartsWith("verify update.json: public key: "));
}

TEST_F(YtdlpUpdate, a_package_that_fails_any_check_leaves_the_installed_one_working) {
  install_old("2000.01.01");
  const std::string package = *package_zip_;
  // The manifest, digest, size and version file of this archive all agree; just importing the
  // package shows that it is broken.
  const std::string broken =
      mivo_zip_test::make_zip({{.name = "yt_dlp/__init__.py", .content = "raise ImportError('broken build')\n"},
                               {.name = "yt_dlp/version.py", .content = "__version__ = '2099.01.01'\n"}});
  const std::string no_package = mivo_zip_test::make_zip({{.name = "other/__init__.py", .content = ""}});
  const std::string unsafe = mivo_zip_test::make_zip({{.name = "yt_dlp/../../evil.py", .content = ""}});
  // Signs with the configured key, so these cases pass the manifest stage and fail in the install
  // stage.
  auto with = [&](std::string manifest, const std::string& archive) { publish(manifest, *keys_, archive); };
  // `from` must occur in the text: find would otherwise return npos and std::string::replace would
  // throw. The first occurrence alone is changed.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error_start;
  };
  const std::string digest = mivo::sha256_hex(package);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digest comparison is case-sensitive, and the message repeats the manifest's spelling.
  // "Other bytes" swaps a single letter, so the length still fits and the digest is what refuses
  // it.
  const std::vector<Case> cases = {
      {"upper-case digest", [&] { with(replace(manifest_for("2099.01.01", package), digest, upper), package); },
       "yt-dlp checksum mismatch: expected " + upper + ", got " + digest},
      {"other bytes", [&] { with(manifest_for("2099.01.01", package), replace(package, "yt_dlp/", "yt_dlQ/")); },
       "yt-dlp checksum mismatch: expected "},
      {"wrong size",
       [&] {
         // The manifest's size also caps the read: the package is larger than 1000 bytes, so the
         // transfer is refused by length even though its digest would match.
         with(replace(manifest_for("2099.01.01", package), fmt::format("\"size\":{}", package.size()), "\"size\":1000"),
              package);
       },
       "read yt-dlp zip: body longer than 1000 bytes"},
      {"short archive",
       [&] {
         // One byte more than is served. The body stays under the cap and its digest is right, so
         // the exact size comparison is what fails.
         with(replace(manifest_for("2099.01.01", package), fmt::format("\"size\":{}", package.size()),
                      fmt::format("\"size\":{}", package.size() + 1)),
              package);
       },
       fmt::format("yt-dlp size mismatch: expected {}, got {}", package.size() + 1, package.size())},
      {"plain http elsewhere",
       [&] {
         // Plain http is accepted for the loopback server in the other cases but not for another
         // host. The error quotes the address instead of a network failure, so the refusal comes
         // before any connection.
         with(replace(manifest_for("2099.01.01", package), server.url("/yt-dlp.zip"),
                      "http://example.invalid/yt-dlp.zip"),
              package);
       },
       "yt-dlp archive URL must be https: http://example.invalid/yt-dlp.zip"},
      {"credentials in the address",
       [&] {
         with(replace(manifest_for("2099.01.01", package), "http://127.0.0.1", "http://127.0.0.1:80@example.invalid"),
              package);
       },
       "yt-dlp archive URL must be https: "},
      {"archive missing",
       [&] { with(replace(manifest_for("2099.01.01", package), "/yt-dlp.zip", "/none.zip"), package); },
       "download yt-dlp: HTTP 404 Not Found"},
      {"package that does not import", [&] { with(manifest_for("2099.01.01", broken), broken); },
       "yt-dlp import test failed: ImportError: broken build"},
      {"no package inside", [&] { with(manifest_for("2099.01.01", no_package), no_package); },
       "yt-dlp archive holds no yt_dlp package"},
      {"unsafe entry", [&] { with(manifest_for("2099.01.01", unsafe), unsafe); },
       "zip entry has unsafe path: yt_dlp/../../evil.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.error_start));
    EXPECT_THAT(log, HasSubstr("[ytdlp-update] install failed: " + r.error() + "\n"));
    EXPECT_EQ(mivo::local_ytdlp_version(site), "2000.01.01") << "the old package stays";
    // None of the small archives made above contains YoutubeDL.py, so its presence shows that the
    // old package's files are still there, not merely its version line.
    EXPECT_TRUE(fs::exists(site / "yt_dlp/YoutubeDL.py"));
    EXPECT_FALSE(fs::exists(site / ".yt_dlp.staging"));
    EXPECT_FALSE(fs::exists(box.path() / "appdata/app.test/python/lib/evil.py"));
  }
}

TEST_F(YtdlpUpdate, a_server_that_is_down_fails_even_with_yt_dlp_installed) {
  install_old("2024.01.01");
  std::string base;
  {
    // The server is destroyed at the end of this block, which leaves an address where nothing
    // listens.
    mivo_test::HttpServer gone;
    base = gone.url("");
  }
  source.base_url = base;
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("fetch update.json: "));
}

// A build without an update server or key: what is installed (the copy the
// application ships) is the version, and asking costs no request.
TEST_F(YtdlpUpdate, without_a_configured_source_the_installed_version_is_kept_and_nothing_is_fetched) {
  // A newer signed version is on offer, so a request made by mistake would be answered and show up
  // in the counts at the end.
  publish_version("2099.01.01");
  // Either half missing, the key or the address, counts as not configured. With nothing installed,
  // ensure() has no version to return and fails, whereas the check still succeeds and says an
  // update is needed.
  for (const mivo::UpdateSource& unconfigured :
       {mivo::UpdateSource{server.url(""), ""}, mivo::UpdateSource{"", keys_->public_text}}) {
    source = unconfigured;
    auto missing = ensure();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "yt-dlp is not installed and no update source is configured");
    auto nothing = mivo::check_ytdlp_update("app.test", false, source);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(nothing->installed_version, std::nullopt);
    EXPECT_TRUE(nothing->needs_update);
  }

  // `source` still holds the loop's last value: an empty address with a key.
  install_old("2023.03.04");
  auto kept = ensure();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "2023.03.04");
  EXPECT_THAT(log, HasSubstr("[ytdlp-update] installed=Some(\"2023.03.04\")"));
  EXPECT_THAT(log, HasSubstr("[ytdlp-update] no update source configured: keeping 2023.03.04\n"));
  EXPECT_THAT(log, Not(HasSubstr("fail")));
  auto checked = mivo::check_ytdlp_update("app.test", false, source);
  ASSERT_TRUE(checked) << checked.error();
  // With no manifest to read, the installed version doubles as the latest one and the download
  // size is 0.
  EXPECT_EQ(mivo::json::to_value(*checked), (nlohmann::json{{"plugin", "yt-dlp"},
                                                            {"installed_version", "2023.03.04"},
                                                            {"latest_version", "2023.03.04"},
                                                            {"needs_update", false},
                                                            {"download_size", 0}}));
  EXPECT_EQ(server.count("/mivo/plugins/yt-dlp/update.json"), 0u);
  EXPECT_EQ(server.count("/yt-dlp.zip"), 0u);
}

TEST(YtdlpVersions, compare_numeric_pieces_in_order) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Pieces that are not unsigned 32-bit numbers are dropped, not read as zero: 1.x.5 becomes 1, 5
  // and beats 1.4, and 1.2.3-beta becomes 1, 2, which equals 1.2. 4294967295 still fits while
  // 4294967296 is dropped, leaving 1 against 1. A leading plus is accepted, but -1 is dropped and
  // so equals the empty version.
  const std::vector<Case> cases = {
      {"2024.08.06", "2024.8.6", false},
      {"2024.8.6", "2024.08.06", false},
      {"2024.10.22.1", "2024.10.22", true},
      {"2024.10.22", "2024.10.22.1", false},
      {"1.2.3", "1.2.3-beta", true},
      {"1.2.3-beta", "1.2", false},
      {"2025.01.01", "2024.12.31", true},
      {"+2.0", "1.9", true},
      {"1.x.5", "1.4", true},
      {"1.4294967296", "1", false},
      {"1.4294967295", "1", true},
      {"", "", false},
      {"-1", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mivo::version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(YtdlpVersions, manifest_addresses_name_the_channel) {
  EXPECT_EQ(mivo::manifest_url("https://cdn.example", false), "https://cdn.example/mivo/plugins/yt-dlp/update.json");
  EXPECT_EQ(mivo::manifest_url("https://cdn.example", true), "https://cdn.example/mivo/dev/plugins/yt-dlp/update.json");
}

}  // namespace
