// The web interface carried inside the executable: one Brotli-compressed
// entry per file, keyed by the absolute request path ("/index.html"). The
// build tool mivo_embed_assets writes the tables; this is how they are read.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace mivo_shell {

// One file as the build tool emits it.
struct EmbeddedAsset {
  const char* path;           // "/" + the file's path in the build output
  const unsigned char* data;  // the Brotli stream
  std::size_t size;           // bytes of `data`
  std::size_t original_size;  // bytes once decompressed
};

// A whole generated table: the files, and for every script the
// "'sha256-{base64}'" digest of its uncompressed bytes.
struct EmbeddedAssets {
  const EmbeddedAsset* files;
  std::size_t file_count;
  const char* const* script_digests;
  std::size_t digest_count;
};

class AssetTable {
 public:
  // Indexes a generated table. Fails when a key repeats, does not begin
  // with "/", or when there is no "/index.html".
  static mivo::Result<AssetTable> from(const EmbeddedAssets& embedded);

  // The entry that answers a request path: the path loses a trailing "/"
  // and its leading "/", an empty path stands for "index.html"; then the
  // first of: the path, the path + ".html", the path + "/index.html",
  // "index.html". Never null.
  const EmbeddedAsset& lookup(std::string_view request_path) const;

  // The entry stored under exactly `key`, or null.
  const EmbeddedAsset* find(std::string_view key) const;

  // The entry's uncompressed bytes. Error: "decompress {path}: {why}".
  static mivo::Result<std::string> read(const EmbeddedAsset& asset);

  std::size_t size() const { return files_.size(); }
  const std::vector<std::string>& script_digests() const { return digests_; }

 private:
  std::map<std::string, const EmbeddedAsset*, std::less<>> files_;
  std::vector<std::string> digests_;
};

// The content type a file is served with, by its name's extension: HTML,
// scripts as "text/javascript", style sheets, JSON, images, fonts, else
// "application/octet-stream".
std::string_view content_type_for(std::string_view path);

}  // namespace mivo_shell
