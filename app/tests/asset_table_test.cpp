/*
 * Checks the embedded asset table against the fixture folder it was built from: lookup order,
 * decompressed bytes, script digests and content types. The expected values are computed from the
 * files on disk, so the fixture may change without edits to the byte and digest checks. Small
 * hand-made tables and entries cover refusal and damage, which the fixture cannot show.
 */
#include "mivo_shell/asset_table.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

// The fixture folder, embedded by mivo_embed_assets at build time.
extern const mivo_shell::EmbeddedAssets mivo_fixture_assets;

namespace {
namespace fs = std::filesystem;
using mivo_shell::AssetTable;
using mivo_shell::EmbeddedAsset;
using mivo_shell::EmbeddedAssets;

const fs::path kFixtureDir = fs::path(MIVO_SOURCE_DIR) / "app/tests/fixtures/web";

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

AssetTable fixture_table() {
  auto table = AssetTable::from(mivo_fixture_assets);
  // EXPECT is used because the ASSERT macros return without a value, which a function returning a
  // table does not allow.
  EXPECT_TRUE(table) << (table ? "" : table.error().text);
  return std::move(*table);
}

// A request that matches no file is expected to give the entry document instead of an error, so a
// page reloaded on a client route still starts.
TEST(AssetTable, request_paths_resolve_in_lookup_order) {
  AssetTable table = fixture_table();
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},   // path + ".html"
      {"/about/", "/about.html"},  // trailing "/" ignored
      {"/about.html", "/about.html"},
      {"/guide", "/guide/index.html"},  // path + "/index.html"
      {"/guide/", "/guide/index.html"},
      {"/app.js", "/app.js"},
      {"/nested/chunk.js", "/nested/chunk.js"},
      {"/history", "/index.html"},  // a client route: the entry document
      {"/no/such/page", "/index.html"},
      {"/nested", "/index.html"},  // a folder without index.html
  };
  for (const auto& c : cases) EXPECT_STREQ(table.lookup(c.request).path, c.served) << "request " << c.request;
}

TEST(AssetTable, every_file_of_the_folder_decompresses_to_its_bytes) {
  AssetTable table = fixture_table();
  // Collects the key of each file on disk, for the count comparison after the loop.
  std::set<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(kFixtureDir)) {
    if (!entry.is_regular_file()) continue;
    // Keys use "/" on every platform, hence generic_string: nested/chunk.js becomes
    // "/nested/chunk.js".
    std::string key = "/" + fs::relative(entry.path(), kFixtureDir).generic_string();
    keys.insert(key);
    const EmbeddedAsset* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = AssetTable::read(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, file_bytes(entry.path())) << key;
    EXPECT_EQ(asset->original_size, bytes->size()) << key;
  }
  // Each file has been found in the table by now, so equal counts mean that the table holds no
  // entry without a file.
  EXPECT_EQ(table.size(), keys.size());
  // Makes sure the folder still contains the zero-length file, so that the loop has covered an
  // empty asset.
  EXPECT_TRUE(keys.count("/empty.txt"));
}

TEST(AssetTable, script_digests_are_the_sha256_of_each_script) {
  AssetTable table = fixture_table();
  std::set<std::string> expected;
  for (const char* key : {"/app.js", "/nested/chunk.js"}) {
    // key + 1 drops the leading slash; joined with an absolute path, kFixtureDir would be replaced
    // instead of extended.
    std::string bytes = file_bytes(kFixtureDir / (key + 1));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The 32 digest bytes encode to 44 base64 characters and a closing zero, which EVP_EncodeBlock
    // writes itself.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, sizeof digest);
    expected.insert("'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
  }
  // Sets compare the digests without regard to their order in the table.
  std::set<std::string> actual(table.script_digests().begin(), table.script_digests().end());
  EXPECT_EQ(actual, expected);
  // 53 is 8 characters for the opening quote and "sha256-", 44 for the base64 text and 1 for the
  // closing quote.
  for (const auto& d : actual) EXPECT_EQ(d.size(), 53u) << d;
}

TEST(AssetTable, unusable_tables_are_refused) {
  static const unsigned char bytes[] = {0x3b};  // a Brotli stream of nothing
  // Each table below has a single defect. The repeated and relative ones do contain /index.html,
  // so the error must come from the key itself and not from a missing entry document.
  const EmbeddedAsset no_index[] = {{"/app.js", bytes, sizeof bytes, 0}};
  const EmbeddedAsset repeated[] = {{"/index.html", bytes, sizeof bytes, 0}, {"/index.html", bytes, sizeof bytes, 0}};
  const EmbeddedAsset relative[] = {{"/index.html", bytes, sizeof bytes, 0}, {"app.js", bytes, sizeof bytes, 0}};
  struct Case {
    EmbeddedAssets table;
    const char* error;
  } cases[] = {
      {{no_index, 1, nullptr, 0}, "asset table has no /index.html"},
      {{repeated, 2, nullptr, 0}, "asset key repeats: /index.html"},
      {{relative, 2, nullptr, 0}, "asset key must begin with \"/\": app.js"},
      {{nullptr, 0, nullptr, 0}, "asset table has no /index.html"},
  };
  for (const auto& c : cases) {
    auto table = AssetTable::from(c.table);
    ASSERT_FALSE(table);
    // The whole text is compared, including the key at fault.
    EXPECT_EQ(table.error().text, c.error);
  }
}

TEST(AssetTable, a_damaged_entry_fails_to_read) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  // The error is expected to name the entry's path, so a failed read can be traced to its asset.
  EmbeddedAsset damaged{"/index.html", garbage, sizeof garbage, 10};
  auto bytes = AssetTable::read(damaged);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text, "decompress /index.html: invalid Brotli stream");

  // A valid stream whose length disagrees with the table is no success either.
  AssetTable table = fixture_table();
  // This is a copy, so the changed size does not reach the table; the compressed bytes are still
  // the valid ones.
  EmbeddedAsset short_entry = *table.find("/app.js");
  short_entry.original_size += 5;
  auto wrong = AssetTable::read(short_entry);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text.rfind("decompress /app.js: ", 0), 0u) << wrong.error();
}

TEST(AssetTable, content_types_follow_the_extension) {
  // The cases fix three rules: letter case does not matter, the last dot starts the extension
  // (0.DxB7r741.css is CSS), and a dot in a folder name does not count (/dir.d/file has no
  // extension).
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/chunks/BBJ7aT--.js", "text/javascript"},
      {"/x.MJS", "text/javascript"},
      {"/_app/immutable/assets/0.DxB7r741.css", "text/css"},
      {"/_app/version.json", "application/json"},
      {"/mivo-logo.png", "image/png"},
      {"/thumb.JPG", "image/jpeg"},
      {"/icon.svg", "image/svg+xml"},
      {"/font.woff2", "font/woff2"},
      {"/README", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mivo_shell::content_type_for(c.path), c.type) << c.path;
}

}  // namespace
