/*
 * Turns an asset request into a file path by decoding it, resolving links and dots, and comparing
 * it with the root. A step that fails returns an error, and success returns the canonical path, so
 * the caller opens the very path that was compared.
 */
#include "asset_scope.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace mivo_shell {
namespace fs = std::filesystem;

mivo::Result<fs::path> AssetScope::resolve(std::string_view request_path) const {
  // Only one slash goes: "/%2Fdata%2Fa.png" becomes "%2Fdata%2Fa.png" and decodes to
  // "/data/a.png".
  if (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  std::unique_ptr<char, decltype(&g_free)> decoded(
      g_uri_unescape_segment(request_path.data(), request_path.data() + request_path.size(), nullptr), &g_free);
  if (!decoded) return mivo::fail(fmt::format("asset path is not absolute: {}", request_path));
  fs::path path(decoded.get());
  if (!path.is_absolute()) return mivo::fail(fmt::format("asset path is not absolute: {}", path.string()));

  std::error_code ec;
  fs::path file = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(file, ec)) return mivo::fail(fmt::format("asset not found: {}", path.string()));
  // The root is made canonical too, since one reached through a link would match no canonical
  // file.
  fs::path root = fs::canonical(root_, ec);
  if (ec) return mivo::fail(fmt::format("asset outside the allowed scope: {}", path.string()));

  // Component-wise prefix test: "/data/app2/x" is not inside "/data/app".
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end()) return mivo::fail(fmt::format("asset outside the allowed scope: {}", path.string()));
  return file;
}

}  // namespace mivo_shell
