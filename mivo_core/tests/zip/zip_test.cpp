// Zip extraction against archives crafted byte by byte: every compression
// method, the entry-name rules, modes, encryption and damaged archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mivo/zip.hpp"
#include "mivo_test/sandbox.hpp"
#include "zip_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using mivo_zip_test::Entry;
using mivo_zip_test::make_zip;
using mivo_zip_test::Method;
using ::testing::HasSubstr;
using ::testing::StartsWith;

unsigned perm_bits(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string sample_text() {
  std::string s;
  for (int i = 0; i < 4000; ++i) s += "line " + std::to_string(i) + " of a compressible text\n";
  return s;
}

TEST(ExtractZip, reads_every_compression_method) {
  const std::string text = sample_text();
  const std::vector<std::pair<Method, const char*>> methods = {
      {Method::Store, "store"}, {Method::Deflate, "deflate"}, {Method::Bzip2, "bzip2"},
      {Method::Lzma, "lzma"},   {Method::Xz, "xz"},           {Method::Zstd, "zstd"},
  };
  for (const auto& [method, label] : methods) {
    SCOPED_TRACE(label);
    mivo_test::Sandbox box;
    const std::string zip = make_zip({{.name = std::string(label) + ".txt", .content = text, .method = method}});
    auto done = mivo::extract_zip(zip, box.path() / "out");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "out" / (std::string(label) + ".txt")), text);
  }
}

TEST(ExtractZip, writes_folders_files_and_their_unix_modes) {
  mivo_test::Sandbox box;
  const std::string zip = make_zip({
      {.name = "bin/", .content = {}, .method = Method::Store, .unix_mode = 040755},
      {.name = "bin/tool", .content = "#!/bin/sh\n", .unix_mode = 0100755},
      {.name = "README", .content = "read me", .unix_mode = 0100600},
      {.name = "a/b/c.txt", .content = "deep"},
      {.name = "dos.txt", .content = "dos", .system = 0, .dos_attributes = 0x20},
      {.name = "dos-ro.txt", .content = "ro", .system = 0, .dos_attributes = 0x21},
  });
  const fs::path out = box.path() / "new" / "target";
  auto done = mivo::extract_zip(zip, out);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(fs::is_directory(out / "bin"));
  EXPECT_EQ(mivo_test::Sandbox::read(out / "bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(perm_bits(out / "bin/tool"), 0755u);
  EXPECT_EQ(perm_bits(out / "README"), 0600u);
  EXPECT_EQ(mivo_test::Sandbox::read(out / "a/b/c.txt"), "deep") << "missing parents are created";
  EXPECT_EQ(perm_bits(out / "dos.txt"), 0664u);
  EXPECT_EQ(perm_bits(out / "dos-ro.txt"), 0444u);
}

TEST(ExtractZip, refuses_every_name_that_could_leave_the_target_folder) {
  const std::vector<std::string> unsafe = {
      "x/../../evil", "/etc/evil", "notes..txt", "\\evil", "..", "a/..", "../sibling", "..\\win",
  };
  for (const std::string& name : unsafe) {
    SCOPED_TRACE(name);
    mivo_test::Sandbox box;
    const fs::path out = box.path() / "deep" / "out";
    const std::string zip = make_zip({{.name = "first.txt", .content = "kept"}, {.name = name, .content = "evil"}});
    auto done = mivo::extract_zip(zip, out);
    ASSERT_FALSE(done);
    // The reader hands names over with backslashes turned into slashes.
    std::string decoded = name;
    std::replace(decoded.begin(), decoded.end(), '\\', '/');
    EXPECT_EQ(done.error().text, "zip entry has unsafe path: " + decoded);
    EXPECT_EQ(mivo_test::Sandbox::read(out / "first.txt"), "kept") << "entries before the refusal stay";
    std::size_t outside = 0;
    for (const auto& item : fs::recursive_directory_iterator(box.path()))
      if (item.is_regular_file() && item.path() != out / "first.txt") ++outside;
    EXPECT_EQ(outside, 0u) << "nothing else was written anywhere";
  }
  // The rule itself, on names as an archive may hold them (the reader
  // turns backslashes into slashes before the extraction sees them).
  for (const std::string& name : unsafe) EXPECT_FALSE(mivo::is_safe_zip_entry_name(name)) << name;
  for (const char* safe : {"a.b/c", "dir/.hidden", "x./y", "sub\\name"})
    EXPECT_TRUE(mivo::is_safe_zip_entry_name(safe)) << safe;
}

TEST(ExtractZip, entries_and_archives_over_their_limits_are_refused_before_they_are_written) {
  const mivo::ZipLimits limits{.entry_bytes = 64 * 1024, .total_bytes = 100 * 1024};
  const std::string fits(60 * 1024, 'a');
  const std::string too_big(64 * 1024 + 1, 'b');
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::string error;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"entry at the limit", {{.name = "edge.bin", .content = std::string(64 * 1024, 'e')}}, "", {"edge.bin"}},
      {"entry over the limit, compressed",
       {{.name = "first.txt", .content = "kept"}, {.name = "big.bin", .content = too_big}},
       "zip entry big.bin too large",
       {"first.txt"}},
      {"entry over the limit, stored",
       {{.name = "big.bin", .content = too_big, .method = Method::Store}},
       "zip entry big.bin too large",
       {}},
      {"archive over its total",
       {{.name = "one.bin", .content = fits}, {.name = "two.bin", .content = fits}},
       "zip archive unpacks to more than 102400 bytes",
       {"one.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    mivo_test::Sandbox box;
    auto done = mivo::extract_zip(make_zip(c.entries), box.path() / "out", std::nullopt, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text, c.error);
    }
    std::vector<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(box.path() / "out"))
      if (item.is_regular_file()) files.push_back(item.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.written);
  }
}

TEST(ExtractZip, a_second_extraction_replaces_files_and_keeps_the_rest) {
  mivo_test::Sandbox box;
  const fs::path out = box.path() / "out";
  ASSERT_TRUE(mivo::extract_zip(make_zip({{.name = "d/", .content = {}, .method = Method::Store},
                                          {.name = "d/f", .content = "old long content"}}),
                                out));
  box.write("out/d/mine", "user file");
  fs::permissions(out / "d/f", fs::perms::owner_read);  // even a read-only file is replaced
  ASSERT_TRUE(mivo::extract_zip(make_zip({{.name = "d/f", .content = "new"}}), out));
  EXPECT_EQ(mivo_test::Sandbox::read(out / "d/f"), "new");
  EXPECT_EQ(mivo_test::Sandbox::read(out / "d/mine"), "user file");
}

TEST(ExtractZip, a_symbolic_link_entry_becomes_a_file_holding_its_target) {
  mivo_test::Sandbox box;
  const fs::path out = box.path() / "out";
  auto done = mivo::extract_zip(
      make_zip({{.name = "link", .content = "/etc/passwd", .method = Method::Store, .unix_mode = 0120777}}), out);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::is_symlink(out / "link"));
  EXPECT_TRUE(fs::is_regular_file(out / "link"));
  EXPECT_EQ(mivo_test::Sandbox::read(out / "link"), "/etc/passwd");
}

TEST(ExtractZip, encrypted_entries_need_the_right_password) {
  const std::string secret = sample_text();
  struct Case {
    const char* label;
    std::string zip;
  };
  const std::vector<Case> archives = {
      {"zipcrypto", make_zip({{.name = "secret.txt", .content = secret, .zipcrypto_password = "pa55word"}})},
      {"aes256", mivo_zip_test::make_aes_zip({{"secret.txt", secret}}, "pa55word")},
  };
  for (const Case& c : archives) {
    SCOPED_TRACE(c.label);
    mivo_test::Sandbox box;
    auto locked = mivo::extract_zip(c.zip, box.path() / "a");
    ASSERT_FALSE(locked);
    EXPECT_THAT(locked.error(), StartsWith("zip entry 0: "));
    EXPECT_THAT(locked.error(), HasSubstr("assphrase"));

    auto wrong = mivo::extract_zip(c.zip, box.path() / "b", std::string("wrong"));
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error(), StartsWith("read secret.txt: "));

    auto opened = mivo::extract_zip(c.zip, box.path() / "c", std::string("pa55word"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "c/secret.txt"), secret);
  }
  // A password is ignored for entries that are not encrypted.
  mivo_test::Sandbox box;
  ASSERT_TRUE(mivo::extract_zip(make_zip({{.name = "plain", .content = "p"}}), box.path(), std::string("x")));
  EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "plain"), "p");
}

TEST(ExtractZip, reports_damaged_archives_and_file_system_failures) {
  mivo_test::Sandbox box;
  auto not_zip = mivo::extract_zip("this is not a zip archive at all", box.path() / "n");
  ASSERT_FALSE(not_zip);
  EXPECT_THAT(not_zip.error(), StartsWith("read zip: "));

  auto damaged = mivo::extract_zip(make_zip({{.name = "bad.txt", .content = sample_text(), .damage_crc = true}}),
                                   box.path() / "d");
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error(), StartsWith("read bad.txt: "));

  fs::create_directories(box.path() / "w/taken");
  auto blocked = mivo::extract_zip(make_zip({{.name = "taken", .content = "x"}}), box.path() / "w");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "write taken: Is a directory (os error 21)");

  box.write("file", "x");
  auto no_dest = mivo::extract_zip(make_zip({}), box.path() / "file" / "sub");
  ASSERT_FALSE(no_dest);
  EXPECT_EQ(no_dest.error().text, "create dest: Not a directory (os error 20)");

  box.write("m/plain", "x");
  auto no_dir =
      mivo::extract_zip(make_zip({{.name = "plain/", .content = {}, .method = Method::Store}}), box.path() / "m");
  ASSERT_FALSE(no_dir);
  EXPECT_THAT(no_dir.error(), StartsWith("mkdir plain/: "));

  auto no_parent = mivo::extract_zip(make_zip({{.name = "plain/inner", .content = "x"}}), box.path() / "m");
  ASSERT_FALSE(no_parent);
  EXPECT_THAT(no_parent.error(), StartsWith("mkdir parent: "));
}

TEST(ExtractZip, an_empty_archive_only_creates_the_target) {
  mivo_test::Sandbox box;
  ASSERT_TRUE(mivo::extract_zip(make_zip({}), box.path() / "empty"));
  EXPECT_TRUE(fs::is_directory(box.path() / "empty"));
  EXPECT_TRUE(fs::is_empty(box.path() / "empty"));
}

TEST(ExtractZipFile, reads_the_archive_file_or_says_why_not) {
  mivo_test::Sandbox box;
  const fs::path archive = box.write("pkg.zip", make_zip({{.name = "manifest.json", .content = "{}"}}));
  ASSERT_TRUE(mivo::extract_zip_file(archive, box.path() / "out"));
  EXPECT_EQ(mivo_test::Sandbox::read(box.path() / "out/manifest.json"), "{}");

  auto missing = mivo::extract_zip_file(box.path() / "none.zip", box.path() / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "read " + (box.path() / "none.zip").string() + ": No such file or directory (os error 2)");
}

TEST(ReadZipEntry, gives_one_entry_by_its_exact_name) {
  const std::string zip = make_zip({
      {.name = "pkg/", .content = {}, .method = Method::Store},
      {.name = "pkg/version.py.bak", .content = "old"},
      {.name = "pkg/version.py", .content = "__version__ = '1.2'\n", .method = Method::Xz},
  });
  EXPECT_EQ(mivo::read_zip_entry(zip, "pkg/version.py"), "__version__ = '1.2'\n");
  EXPECT_EQ(mivo::read_zip_entry(zip, "version.py"), std::nullopt);
  EXPECT_EQ(mivo::read_zip_entry("not a zip archive", "pkg/version.py"), std::nullopt);
  EXPECT_EQ(mivo::read_zip_entry(mivo_zip_test::make_aes_zip({{"pkg/version.py", "x"}}, "secret"), "pkg/version.py"),
            std::nullopt)
      << "no password is given";
}

}  // namespace
