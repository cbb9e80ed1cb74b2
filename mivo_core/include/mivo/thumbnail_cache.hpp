// The local cache of task preview images: one file per image, named by the
// BLAKE3 key of its address (or of its bytes for Base64 images) and an
// extension from its type, directly inside one folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/credential_headers.hpp"
#include "mivo/result.hpp"

namespace mivo {

// The extension from an image's first bytes (PNG, JPEG, GIF, RIFF/WEBP
// signatures); ".bin" for anything else.
std::string_view thumbnail_ext_for_bytes(std::string_view bytes);

// True when both hosts belong to one site: equal, or sharing their
// registrable part (the last two labels, or three under a two-letter
// country code with a short second level such as "co.uk"). IP addresses
// must be equal.
bool same_site_hosts(std::string_view a, std::string_view b);

class ThumbnailCache {
 public:
  // A cache in `folder` (created on demand, errors ignored).
  explicit ThumbnailCache(std::filesystem::path folder);

  // The cache folder, created first.
  const std::filesystem::path& dir() const;

  // The 64-digit BLAKE3 key of an image address.
  static std::string key(std::string_view url);

  // The cached file of `url` (its key and a cache extension) if one is
  // there; otherwise downloads it (http and https only) with the fixed
  // desktop user agent, `headers` (minus Host, Content-Length, Content-Type,
  // Transfer-Encoding and Range) and `page_url` as referrer, and stores it
  // under key + extension from the content type. Credential headers
  // (mivo/credential_headers.hpp) go only to a host of the page's site, and
  // never past a redirect to another origin (scheme, host and port). Errors:
  // "http status {code} {reason}", "thumbnail larger than {} bytes", the
  // client's or the file system's text.
  Result<std::string> fetch(std::string_view url, const HttpHeaders& headers,
                            const std::optional<std::string>& page_url) const;

  // Stores a data URL or bare Base64 image under the key of its bytes,
  // writing the file only when it is not there yet. Errors: the Base64
  // decoder's text, the file system's text.
  Result<std::string> store_base64(std::string_view text) const;

  // True when `path` is a file directly inside the cache folder whose name
  // is a key and a cache extension (compared after resolving links), so a
  // thumbnail text from elsewhere is never taken for a cache file.
  bool owns(const std::filesystem::path& path) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace mivo
