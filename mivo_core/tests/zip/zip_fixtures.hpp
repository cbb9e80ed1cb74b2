// Zip archives made by the tests themselves, byte by byte, so that every
// case — each compression method, crafted names, foreign external
// attributes, traditional encryption, a damaged checksum — is exactly the
// archive the test says. No Debian tool writes zstd or lzma zip entries, so
// this small writer does; AES entries come from libarchive's own writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mivo_zip_test {

enum class Method : std::uint16_t {
  Store = 0,
  Deflate = 8,
  Bzip2 = 12,
  Lzma = 14,
  Zstd = 93,
  Xz = 95,
};

struct Entry {
  std::string name;
  std::string content;
  Method method = Method::Deflate;
  // Unix mode in the upper 16 bits for entries made on unix (system 3).
  std::optional<std::uint32_t> unix_mode{};
  std::uint8_t system = 3;                          // "version made by" host: 0 MS-DOS, 3 unix
  std::uint32_t dos_attributes = 0;                 // low byte of the external attributes
  std::optional<std::string> zipcrypto_password{};  // traditional PKWARE encryption
  bool damage_crc = false;                          // store a checksum that does not match
};

// The whole archive: local headers, data, central directory, end record.
std::string make_zip(const std::vector<Entry>& entries);

// An archive whose every file is encrypted with WinZip AES-256 under
// `password` (written by libarchive); names map to contents.
std::string make_aes_zip(const std::vector<std::pair<std::string, std::string>>& files, const std::string& password);

// Every regular file below `folder`, deflated, named `prefix` + its path
// relative to the folder, with its mode; sorted by name. Byte-code caches
// (__pycache__) are left out.
std::string zip_folder(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace mivo_zip_test
