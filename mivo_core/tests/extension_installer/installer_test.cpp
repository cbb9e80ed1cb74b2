// Installing the packaged extension into its folder, from real zip files.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "mivo/bridge_secret.hpp"
#include "mivo/extension_installer.hpp"
#include "mivo/json_writer.hpp"
#include "mivo_test/sandbox.hpp"
#include "mivo_test/small_file_system.hpp"

namespace {

namespace fs = std::filesystem;
namespace ext = mivo::extension;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A zip archive of the entries, written by libarchive.
fs::path write_zip(const fs::path& file, const Entries& entries) {
  // Lets callers name a file in a folder that does not exist yet, such as the sandbox's res.
  fs::create_directories(file.parent_path());
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // An EXPECT, because ASSERT needs a function returning void and this one returns the path.
  EXPECT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    // The name goes in as given, which lets a test pack an entry such as "../evil.js".
    archive_entry_set_pathname(e, name.c_str());
    // Size and type have to be set before the header is written, and the header before the data.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    // The header is written out by now, so the entry can be freed and a new one made for the next
    // file.
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, without which the file is not a complete archive;
  // it has to happen before the path is handed to a reader.
  archive_write_close(a);
  archive_write_free(a);
  return file;
}

// The version is pasted in unescaped and as a JSON string; cases that need a number or broken JSON
// write their manifest by hand.
std::string manifest(const std::string& version) { return R"({"manifest_version":3,"version":")" + version + "\"}"; }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces any earlier content. The stream is a temporary, so the text is flushed and the file
// closed before the function returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Lays out a fresh sandbox for each test: the package under res, the target under Documents and
// the application's secret under appdata. Tests arrange the folder, run setup and then look at the
// result, the log and the files left on disk.
class ExtensionInstaller : public ::testing::Test {
 protected:
  // Always writes to the same path, so a second call replaces the first package: a path kept from
  // package("1.0") holds 1.1 after package("1.1"). The version also goes into background.js, which
  // shows which package a folder was filled from.
  fs::path package(const std::string& version) {
    return write_zip(box.path() / "res" / "extension.zip",
                     {{"manifest.json", manifest(version)}, {"background.js", "// v" + version}});
  }
  // Runs setup and gives its standard error.
  std::string setup(const fs::path& zip, mivo::Result<ext::ExtensionInfo>& out) {
    // The result goes out through a parameter because the return value is the log. Capture must be
    // ended before returning, as only one can be active at a time.
    testing::internal::CaptureStderr();
    out = ext::setup_extension(zip, folder, secret);
    return testing::internal::GetCapturedStderr();
  }

  // Declared before folder and secret, whose initialisers use its path; members are initialised in
  // order of declaration.
  mivo_test::Sandbox box;
  fs::path folder = box.path() / "Documents" / "Mivo Extension";
  fs::path secret = box.path() / "appdata" / "app.corvalent.mivo" / std::string(mivo::bridge::kSecretFileName);
  // Starts as a failure, so a test that checks it without running setup cannot pass by accident.
  mivo::Result<ext::ExtensionInfo> result = mivo::fail("not run");
};

// Neither the folder nor its parent Documents exists beforehand, so setup has to create both.
TEST_F(ExtensionInstaller, an_absent_folder_is_created_and_filled) {
  auto zip = package("1.0.0");
  std::string log = setup(zip, result);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(mivo::json::write(*result),
            R"({"path":")" + folder.string() +
                R"(","bundled_version":"1.0.0","installed_version":"1.0.0","was_updated":true})");
  // A first install logs no "updating" line, since there is no earlier version to name.
  EXPECT_EQ(log, "[extension] extracting v1.0.0 to " + folder.string() + "\n");
  EXPECT_EQ(read(folder / "background.js"), "// v1.0.0");
  EXPECT_TRUE(fs::exists(folder / ext::kMarkerFile));
}

// Equal versions must end setup before any unpacking, even when the files themselves differ from
// the package.
TEST_F(ExtensionInstaller, the_same_version_touches_nothing) {
  auto zip = package("1.0.0");
  ASSERT_TRUE(ext::setup_extension(zip, folder, secret));
  // The evidence: unpacking again would put "// v1.0.0" back.
  write(folder / "background.js", "changed by the user");
  std::string log = setup(zip, result);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->was_updated);
  EXPECT_EQ(log, "[extension] already up to date: v1.0.0\n");
  EXPECT_EQ(read(folder / "background.js"), "changed by the user");
}

// Versions are compared as text and not by order: 2.0 is replaced by 1.2, and 1.2.0 counts as
// different from 1.2. A manifest whose version cannot be read as a string is replaced too, only
// without the "updating" line, as there is no old version to print.
TEST_F(ExtensionInstaller, a_folder_of_an_earlier_setup_is_replaced_whole) {
  struct Case {
    const char* label;
    std::string old_manifest;
    std::string updating_line;  // empty: no such line
  };
  const std::vector<Case> cases = {
      {"older", manifest("0.9.0"), "[extension] updating: v0.9.0 -> v1.2\n"},
      {"newer", manifest("2.0"), "[extension] updating: v2.0 -> v1.2\n"},
      {"1.2.0 is not 1.2", manifest("1.2.0"), "[extension] updating: v1.2.0 -> v1.2\n"},
      {"numeric version", R"({"version":1.2})", ""},
      {"not JSON", "{version", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    write(folder / "manifest.json", c.old_manifest);
    write(folder / "stale.js", "old");
    // The marker is what makes this an earlier setup's folder; without it the manifest would cause
    // a refusal, as the next test shows.
    write(folder / ext::kMarkerFile, "");
    std::string log = setup(package("1.2"), result);
    ASSERT_TRUE(result) << c.label << ": " << result.error();
    EXPECT_TRUE(result->was_updated) << c.label;
    EXPECT_EQ(result->installed_version, "1.2") << c.label;
    EXPECT_EQ(log, c.updating_line + "[extension] extracting v1.2 to " + folder.string() + "\n") << c.label;
    // The package has no stale.js, so it disappears only if the old folder is removed and not
    // merely written over.
    EXPECT_FALSE(fs::exists(folder / "stale.js")) << c.label;
    EXPECT_EQ(read(folder / "background.js"), "// v1.2") << c.label;
  }
}

// Same start as an update, a manifest with another version, but no marker. Setup must then fail
// and leave both files as they were.
TEST_F(ExtensionInstaller, a_folder_mivo_did_not_fill_is_never_deleted) {
  write(folder / "manifest.json", manifest("0.1"));
  write(folder / "mine.txt", "keep me");
  std::string log = setup(package("1.0"), result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            folder.string() + " holds an extension Mivo did not install; remove it or choose another folder");
  EXPECT_EQ(read(folder / "mine.txt"), "keep me");
  EXPECT_EQ(read(folder / "manifest.json"), manifest("0.1"));
}

// With no manifest there is no other extension to protect, so setup goes ahead without a marker,
// but it adds files instead of replacing the folder.
TEST_F(ExtensionInstaller, a_folder_without_manifest_is_unpacked_into_and_keeps_its_files) {
  write(folder / "notes.txt", "mine");
  std::string log = setup(package("1.0"), result);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->was_updated);
  EXPECT_EQ(read(folder / "notes.txt"), "mine");
  EXPECT_EQ(read(folder / "background.js"), "// v1.0");
}

// Each package fails at a different step: finding the file, opening the archive, finding the
// manifest at its top level, parsing it, reading a string version, and checking entry paths.
TEST_F(ExtensionInstaller, a_broken_package_is_reported_and_the_folder_left_alone) {
  const fs::path res = box.path() / "res";
  write(res / "garbage.zip", "this is not a zip archive");
  struct Case {
    const char* label;
    fs::path zip;
    std::string error_start;
  };
  // Only the start of a message is given, because some go on with a detail after the colon that is
  // not fixed here.
  const std::vector<Case> cases = {
      {"missing", res / "absent.zip", "extension zip not found at " + (res / "absent.zip").string()},
      {"not a zip", res / "garbage.zip", "open extension.zip: "},
      {"manifest in a subfolder", write_zip(res / "sub.zip", {{"ext/manifest.json", manifest("1")}}),
       "manifest.json not found in extension.zip"},
      {"manifest not JSON", write_zip(res / "bad.zip", {{"manifest.json", "{"}}), "parse manifest.json: "},
      {"no version", write_zip(res / "nov.zip", {{"manifest.json", R"({"name":"x"})"}}),
       "version field not found in manifest.json"},
      {"numeric version", write_zip(res / "num.zip", {{"manifest.json", R"({"version":3})"}}),
       "version field not found in manifest.json"},
      {"array manifest", write_zip(res / "arr.zip", {{"manifest.json", R"(["version"])"}}),
       "version field not found in manifest.json"},
      {"entry leaving the folder", write_zip(res / "evil.zip", {{"manifest.json", manifest("1")}, {"../evil.js", "x"}}),
       "zip entry has unsafe path: ../evil.js"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    // Recreated for each case, without a manifest, so setup would unpack here if the package were
    // accepted.
    write(folder / "keep.txt", "k");
    std::string log = setup(c.zip, result);
    ASSERT_FALSE(result) << c.label;
    EXPECT_TRUE(result.error().text.starts_with(c.error_start)) << c.label << ": " << result.error();
    EXPECT_EQ(read(folder / "keep.txt"), "k") << c.label;
    // Where "../evil.js" would land if it were resolved against the folder: next to it, in
    // Documents.
    EXPECT_FALSE(fs::exists(folder.parent_path() / "evil.js")) << c.label;
  }
}

// Information needs both sides: it is empty when no manifest is installed and also when the
// package is missing. With both present it reports 1.1 against 1.0 and leaves the update to setup.
TEST_F(ExtensionInstaller, info_reports_both_versions_without_changing_anything) {
  auto zip = package("1.1");
  EXPECT_FALSE(ext::get_extension_info(folder, zip));  // nothing installed
  write(folder / "manifest.json", manifest("1.0"));
  auto info = ext::get_extension_info(folder, zip);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bundled_version, "1.1");
  EXPECT_EQ(info->installed_version, "1.0");
  EXPECT_FALSE(info->was_updated);
  EXPECT_FALSE(ext::get_extension_info(folder, box.path() / "res" / "absent.zip"));
  // The package holds this file and the folder does not, so its absence shows that nothing was
  // unpacked.
  EXPECT_FALSE(fs::exists(folder / "background.js"));
}

// check_install_place compares a requested zip and folder with the application's own package and
// documents folder. The folder has to be exactly "Mivo Extension" inside documents, not documents
// itself.
TEST_F(ExtensionInstaller, setup_works_only_with_the_applications_package_and_folder) {
  auto zip = package("1.0");
  const fs::path documents = box.path() / "Documents";
  // Has the right file name in the wrong place, so a check of the name alone would let it through.
  write(box.path() / "elsewhere" / "extension.zip", "x");
  struct Case {
    const char* label;
    fs::path zip;
    fs::path folder;
    std::string error;  // empty: allowed
  };
  // The longer spelling goes through "x", which does not exist, so "x/.." has to be resolved from
  // the path's text and not by asking the disk.
  const std::vector<Case> cases = {
      {"the interface's choice", zip, folder, ""},
      {"same place spelled longer", box.path() / "res" / "." / "extension.zip",
       documents / "x" / ".." / "Mivo Extension", ""},
      {"another zip", box.path() / "elsewhere" / "extension.zip", folder,
       "extension zip must be the application's own extension.zip"},
      {"another folder", zip, box.path() / "home",
       "extension folder must be " + (documents / "Mivo Extension").string()},
      {"the documents folder itself", zip, documents,
       "extension folder must be " + (documents / "Mivo Extension").string()},
  };
  for (const auto& c : cases) {
    // Success is turned into an empty string so that allowed and refused cases share one
    // comparison.
    auto checked = ext::check_install_place(c.zip, c.folder, zip, documents);
    EXPECT_EQ(checked ? std::string() : checked.error().text, c.error) << c.label;
  }
}

// Every setup leaves the application's secret in the folder, readable by
// the user only, the same in both places and kept across updates.
TEST_F(ExtensionInstaller, setup_shares_one_secret_with_the_folder_owner_only) {
  // Keeps only the permission bits. A file that cannot be examined counts as 0777, which no check
  // here expects, so a missing file fails the test.
  auto mode_of = [](const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0777u;
  };
  const fs::path copy = folder / std::string(mivo::bridge::kSecretFileName);
  ASSERT_TRUE(ext::setup_extension(package("1.0"), folder, secret));
  const auto first = mivo::bridge::read_secret(secret);
  ASSERT_TRUE(first);
  EXPECT_EQ(mivo::bridge::read_secret(copy), first);
  // Exactly 64 characters, so the copy ends without a line break.
  EXPECT_EQ(read(copy).size(), 64u);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(copy), 0600u);
  // The secret's own folder is closed to other users as well, not just the file in it.
  EXPECT_EQ(mode_of(secret.parent_path()), 0700u);

  struct Step {
    const char* what;
    std::function<void()> before;
    std::string version;
  };
  // The steps build on each other in one folder, so their order matters. The last two ask for 1.1
  // when 1.1 is already installed: nothing needs unpacking, yet the copy must still be put right.
  // The foreign copy is 64 hex digits, well formed and merely different, so checking its shape
  // would not be enough.
  const std::vector<Step> steps = {
      {"the same version again", [] {}, "1.0"},
      {"an update", [] {}, "1.1"},
      {"a folder that lost its copy", [&] { fs::remove(copy); }, "1.1"},
      {"a folder whose copy is another secret", [&] { write(copy, std::string(64, 'a')); }, "1.1"},
  };
  for (const Step& step : steps) {
    step.before();
    auto done = ext::setup_extension(package(step.version), folder, secret);
    ASSERT_TRUE(done) << step.what << ": " << done.error();
    // The application's secret is the source: a differing copy is overwritten by it and never
    // taken over in its place.
    EXPECT_EQ(mivo::bridge::read_secret(secret), first) << step.what;
    EXPECT_EQ(mivo::bridge::read_secret(copy), first) << step.what;
    EXPECT_EQ(mode_of(copy), 0600u) << step.what;
  }
}

// A failure of the user's disk carries its kind and the place it names, so
// that the page can say what is wrong without reading the words.
struct DiskCase {
  const char* label;
  mivo::FailureKind kind;
  std::string text_start;
  // The place the failure must name, which may be a file inside the folder, such as the marker's
  // temporary file, rather than the folder itself.
  fs::path path;
};

void expect_disk_failure(const mivo::Result<ext::ExtensionInfo>& result, const DiskCase& c) {
  // On an unexpected success this leaves only the helper, before the error is read; the calling
  // test carries on with its next case.
  ASSERT_FALSE(result) << c.label;
  EXPECT_EQ(result.error().kind, c.kind) << c.label << ": " << result.error();
  EXPECT_TRUE(result.error().text.starts_with(c.text_start)) << c.label << ": " << result.error();
  EXPECT_EQ(result.error().path, c.path.string()) << c.label;
}

// Each obstacle stops setup at creating the folder, so text and path are the same throughout and
// only the kind tells them apart.
TEST_F(ExtensionInstaller, a_file_in_the_way_or_a_closed_folder_is_reported_by_its_kind) {
  const fs::path zip = package("1.0");
  const fs::path documents = folder.parent_path();
  struct Case {
    DiskCase expected;
    std::function<void()> arrange;
  };
  std::vector<Case> cases = {
      {{"the documents folder is a file", mivo::FailureKind::NotAFolder, "create dest: ", folder},
       [&] { write(documents, "a file"); }},
      {{"the folder is a file", mivo::FailureKind::NotAFolder, "create dest: ", folder},
       [&] { write(folder, "a file"); }},
  };
  // Root may write anywhere: a closed folder only stops other users.
  if (::geteuid() != 0)
    cases.push_back({{"the documents folder is closed", mivo::FailureKind::NoPermission, "create dest: ", folder}, [&] {
                       fs::create_directories(documents);
                       // Without write permission the existing folder can be entered and listed,
                       // but nothing can be created in it.
                       fs::permissions(documents, fs::perms::owner_read | fs::perms::owner_exec);
                     }});
  for (const Case& c : cases) {
    // Undoes what an earlier case arranged. On the first round Documents does not exist yet, and
    // setting permissions on a missing path would throw.
    if (fs::exists(documents)) fs::permissions(documents, fs::perms::owner_all);
    fs::remove_all(documents);
    c.arrange();
    setup(zip, result);
    expect_disk_failure(result, c.expected);
  }
  // The closed folder, where it is tested, comes last, so the loop does not open it again.
  fs::permissions(documents, fs::perms::owner_all);
}

// Uses small mounted file systems to get real disk errors. The order is essential: a good install
// is made while there is room, and each later step then changes the free space so that a different
// write fails.
TEST_F(ExtensionInstaller, a_full_or_read_only_disk_is_reported_by_its_kind) {
  mivo_test::SmallFileSystem full(box.path() / "full", 256 * 1024);
  mivo_test::SmallFileSystem locked(box.path() / "locked", 256 * 1024);
  if (!full.mounted() || !locked.mounted())
    GTEST_SKIP() << "mounting a small file system (tmpfs) is not permitted here: " << full.why() << locked.why();
  const fs::path zip = package("1.0");
  // setup installs into the fixture's folder, so that member is redirected first. The package
  // parameter hides the fixture's function of the same name inside this lambda.
  auto setup_in = [&](const fs::path& where, const fs::path& package) {
    folder = where;
    setup(package, result);
  };

  // On a full disk: the unpacking, the marker after it, the secret's copy
  // into a folder that is up to date.
  const fs::path filler = full.path() / "filler";
  // Installed while the disk still has room, so that a later setup here has nothing to unpack.
  setup_in(full.path() / "up to date", zip);
  ASSERT_TRUE(result) << result.error();
  const fs::path copy = folder / std::string(mivo::bridge::kSecretFileName);
  // Gives that later setup exactly one thing to write: the missing copy.
  fs::remove(copy);
  // Two pages: the two entries fit, the marker does not.
  ASSERT_NO_FATAL_FAILURE(full.fill(filler, 2 * 4096));
  setup_in(full.path() / "marker", zip);
  // The path ends in .tmp because the marker is written under a temporary name first, and that
  // write is the one that fails.
  expect_disk_failure(result, {"the marker", mivo::FailureKind::DiskFull,
                               "write .mivo-extension: ", full.path() / "marker" / ".mivo-extension.tmp"});
  // Both go before the second fill, so that it starts from the free space left beside the first
  // install and takes it up without a page limit.
  fs::remove_all(full.path() / "marker");
  fs::remove(filler);
  ASSERT_NO_FATAL_FAILURE(full.fill(filler));
  setup_in(full.path() / "new", zip);
  // Now already the first entry of the package finds no room.
  expect_disk_failure(result, {"the unpacking", mivo::FailureKind::DiskFull,
                               "write manifest.json: ", full.path() / "new" / "manifest.json"});
  // Version 1.0 is in place, so unpacking is skipped and the only write left is the secret's copy.
  setup_in(full.path() / "up to date", zip);
  expect_disk_failure(result, {"the secret's copy", mivo::FailureKind::DiskFull, "write " + copy.string(), copy});

  // On a read-only disk: a new folder, and the removal of an earlier setup's.
  setup_in(locked.path() / "earlier", zip);
  ASSERT_TRUE(result) << result.error();
  // The full-disk checks above have already run by now, so skipping here leaves out only the
  // read-only part.
  if (!locked.make_read_only()) GTEST_SKIP() << "remounting read-only is not permitted here: " << locked.why();
  setup_in(locked.path() / "new", zip);
  expect_disk_failure(result, {"a new folder", mivo::FailureKind::ReadOnly, "create dest: ", locked.path() / "new"});
  // The version has to differ from the installed 1.0, otherwise setup would not try to remove the
  // old folder.
  setup_in(locked.path() / "earlier", package("1.1"));
  expect_disk_failure(result, {"an earlier setup's folder", mivo::FailureKind::ReadOnly,
                               "remove old extension: ", locked.path() / "earlier"});
}

// The installer reads only what is small enough to be the application's
// own package or manifest; a bigger file is refused before it is read.
TEST_F(ExtensionInstaller, a_package_or_manifest_over_its_size_cap_is_not_read) {
  const fs::path big_zip = box.path() / "res" / "big.zip";
  write(big_zip, "");
  // One byte over the cap, 16777217 in all, reached by setting the length instead of writing the
  // bytes. The content is no zip either, so the message proves that the size is checked before the
  // archive is opened.
  fs::resize_file(big_zip, ext::kMaxPackageBytes + 1);
  auto version = ext::read_bundled_version(big_zip);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().text, "read extension.zip: larger than 16777216 bytes");

  const fs::path big_manifest = box.path() / "big" / "manifest.json";
  // Valid JSON with a good version, pushed over the cap by the padding: the padding alone is as
  // long as the cap, and the text around it adds more. Only the size can be the reason for the
  // empty result.
  write(big_manifest, R"({"version":"1.0","pad":")" + std::string(ext::kMaxManifestBytes, 'p') + "\"}");
  EXPECT_EQ(ext::read_manifest_version(big_manifest), std::nullopt);
  write(big_manifest, R"({"version":"1.0"})");
  EXPECT_EQ(ext::read_manifest_version(big_manifest), "1.0");
}

// Covers the secret on its own, without the installer: reading its file, answering a challenge,
// checking an answer and making nonces.
TEST(BridgeSecret, the_answer_is_the_hmac_of_role_port_and_nonce_and_a_malformed_file_gives_none) {
  mivo_test::Sandbox box;
  const fs::path file = box.path() / "s.txt";
  // 64 hex digits for 32 bytes. The line break at the end is accepted, although setup writes its
  // copy without one.
  write(file, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");
  auto secret = mivo::bridge::read_secret(file);
  ASSERT_TRUE(secret);
  using mivo::bridge::Role;
  // As `printf server:39527:abc | openssl dgst -sha256 -mac HMAC -macopt hexkey:0001...1f` gives it.
  const std::string server = "98b81026a78bb786c39593b0a19921315199aad07850a99e73248ae7d1da5396";
  const std::string extension = "c27e8f99d15128cbfaa4a2c6fdde86d70e371ea10a95211a13c970dd3f61a117";
  EXPECT_EQ(mivo::bridge::challenge_answer(*secret, Role::kServer, 39527, "abc"), server);
  // Same secret, port and nonce as above; the role alone changes the answer, so one side's answer
  // cannot serve as the other's.
  EXPECT_EQ(mivo::bridge::challenge_answer(*secret, Role::kExtension, 39527, "abc"), extension);
  EXPECT_NE(mivo::bridge::challenge_answer(*secret, Role::kServer, 39528, "abc"), server);
  EXPECT_TRUE(mivo::bridge::is_challenge_answer(*secret, Role::kExtension, 39527, "abc", extension));
  // The server's answer is a correct one for the wrong role. The next two are the right answer one
  // character short and one too long, so a comparison of a common prefix would not do.
  for (const std::string& wrong :
       {server, extension.substr(0, 63), extension + "0", std::string(), std::string(64, '0')})
    EXPECT_FALSE(mivo::bridge::is_challenge_answer(*secret, Role::kExtension, 39527, "abc", wrong)) << wrong;
  // Making a nonce can fail, so both are checked to hold a value before they are read.
  const auto a = mivo::bridge::fresh_nonce();
  const auto b = mivo::bridge::fresh_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  // Wrong lengths, a letter past f, and a sign or blank before a digit. The last three have the
  // right length, and number parsers often accept "-1", "+1" or " 1", so every character must be
  // checked to be a hex digit.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string(62, 'a') + "-1",
        std::string(62, 'a') + "+1", std::string(62, 'a') + " 1", std::string()}) {
    write(file, bad);
    EXPECT_EQ(mivo::bridge::read_secret(file), std::nullopt) << bad;
  }
  // A missing file gives the same empty result as a malformed one.
  EXPECT_EQ(mivo::bridge::read_secret(box.path() / "absent"), std::nullopt);
}

}  // namespace
