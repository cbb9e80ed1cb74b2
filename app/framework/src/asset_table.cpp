/*
 * Indexes the files built into the program by path and unpacks them on request. from() checks the
 * entries once, lookup() relies on that to find an asset for whatever path it gets, and read()
 * decompresses anew on each call. The table keeps pointers to the embedded entries, so these must
 * outlive it.
 */
#include "mivo_shell/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include <fmt/format.h>

namespace mivo_shell {

mivo::Result<AssetTable> AssetTable::from(const EmbeddedAssets& embedded) {
  AssetTable table;
  for (std::size_t i = 0; i < embedded.file_count; ++i) {
    const EmbeddedAsset& file = embedded.files[i];
    std::string key = file.path;
    if (key.empty() || key.front() != '/') return mivo::fail(fmt::format("asset key must begin with \"/\": {}", key));
    if (!table.files_.emplace(key, &file).second) return mivo::fail(fmt::format("asset key repeats: {}", key));
  }
  if (table.find("/index.html") == nullptr) return mivo::fail("asset table has no /index.html");
  for (std::size_t i = 0; i < embedded.digest_count; ++i) table.digests_.emplace_back(embedded.script_digests[i]);
  return table;
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : it->second;
}

const EmbeddedAsset& AssetTable::lookup(std::string_view request_path) const {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string base = path.empty() ? std::string("index.html") : std::string(path);
  // The first hit wins. "/docs/" has lost its slashes by now and tries "/docs", "/docs.html",
  // "/docs/index.html" and then "/index.html"; a bare "/" starts at "/index.html".
  const std::array<std::string, 4> candidates = {"/" + base, "/" + base + ".html", "/" + base + "/index.html",
                                                 "/index.html"};
  for (const auto& key : candidates)
    if (const EmbeddedAsset* hit = find(key)) return *hit;
  return *find("/index.html");  // present: from() checks it
}

mivo::Result<std::string> AssetTable::read(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream
  // longer than original_size fails in the decoder; a shorter one, say 90 bytes for 100, decodes
  // without error and is caught by the length check.
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return mivo::fail(fmt::format("decompress {}: invalid Brotli stream", asset.path));
  if (decoded != asset.original_size)
    return mivo::fail(fmt::format("decompress {}: {} bytes instead of {}", asset.path, decoded, asset.original_size));
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".avif", "image/avif"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
  };
  // Only the part after the last slash counts, so a dot in a folder name is ignored:
  // "/v1.2/readme" has no extension and gets the fallback type.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // The table is in lower case, so "LOGO.PNG" matches ".png". The unsigned cast is needed
    // because std::tolower is undefined for negative char values.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kTypes)
      if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace mivo_shell
