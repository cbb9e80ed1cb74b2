// Which local files the page may load through the "asset" scheme: only
// files inside one folder (the application's data folder), judged on the
// canonical path, so ".." and symbolic links cannot lead out of it.
#pragma once

#include <filesystem>
#include <string_view>

#include "mivo/result.hpp"

namespace mivo_shell {

class AssetScope {
 public:
  explicit AssetScope(std::filesystem::path root) : root_(std::move(root)) {}

  // The canonical path of the regular file that an "asset://localhost/..."
  // request path names (percent-encoded absolute path after the first "/").
  // Errors: "asset path is not absolute: {}", "asset not found: {}",
  // "asset outside the allowed scope: {}".
  mivo::Result<std::filesystem::path> resolve(std::string_view request_path) const;

 private:
  std::filesystem::path root_;
};

}  // namespace mivo_shell
