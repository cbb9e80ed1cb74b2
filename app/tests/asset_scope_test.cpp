/*
 * Resolves request paths against a real folder tree with symlinks and checks that a file is served
 * by where it finally lies, not by how the request spells it. Each case runs through one
 * AssetScope, and a served path or an error text is compared in the same way.
 */
#include "asset_scope.hpp"

#include <glib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_test/sandbox.hpp"

namespace {
namespace fs = std::filesystem;
using mivo_shell::AssetScope;

// The request path the page's convertFileSrc makes for `path`.
std::string request_for(const fs::path& path) {
  // No reserved character is exempt, so slashes are escaped too: /a b becomes /%2Fa%20b once the
  // leading slash is added. The escaped string belongs to this function until g_free.
  gchar* escaped = g_uri_escape_string(path.c_str(), nullptr, FALSE);
  std::string out = std::string("/") + escaped;
  g_free(escaped);
  return out;
}

TEST(AssetScope, only_regular_files_inside_the_root_are_served) {
  mivo_test::Sandbox box;
  fs::path root = box.path() / "data";
  fs::path thumb = box.write("data/thumbnails/a b.jpg", "jpeg");
  // "data2" begins with the root's name "data", so a plain string prefix test would wrongly admit
  // it.
  box.write("data2/other.jpg", "x");
  box.write("outside.txt", "secret");
  fs::create_directories(root / "thumbnails");
  // One link lies inside the root and leads out, the other lies outside and leads in; the target
  // decides both cases.
  fs::create_symlink(box.path() / "outside.txt", root / "thumbnails/link.jpg");
  fs::create_symlink(thumb, box.path() / "link-in.jpg");
  AssetScope scope(root);

  struct Case {
    std::string request;
    std::string outcome;  // the served path, or the start of the error
  } cases[] = {
      {request_for(thumb), fs::canonical(thumb).string()},
      {request_for(root / "thumbnails/../thumbnails/a b.jpg"), fs::canonical(thumb).string()},
      {"/" + thumb.string(), fs::canonical(thumb).string()},  // an unencoded path works too
      {request_for(root / "../outside.txt"), "asset outside the allowed scope"},
      {request_for(root / "thumbnails/link.jpg"), "asset outside the allowed scope"},
      {request_for(box.path() / "data2/other.jpg"), "asset outside the allowed scope"},
      {request_for(box.path() / "link-in.jpg"), fs::canonical(thumb).string()},  // leads into the scope
      {request_for(root / "thumbnails"), "asset not found"},                     // a folder
      {request_for(root / "missing.jpg"), "asset not found"},
      {"/relative%2Fpath.jpg", "asset path is not absolute"},
      {"/%2Ftmp%00x", "asset path is not absolute"},
      {request_for("/etc/passwd"), "asset outside the allowed scope"},
  };
  for (const auto& c : cases) {
    auto resolved = scope.resolve(c.request);
    std::string got = resolved ? resolved->string() : resolved.error().text;
    // rfind from position 0 tests for a prefix, which leaves room for details after the start of
    // an error.
    EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << c.request << " gave " << got;
  }
}

}  // namespace
