// Unpacking zip archives into a folder (tool and package downloads, the
// extension package, the Python standard library). Reading the format —
// central directory, deflate, bzip2, lzma, xz, zstd, traditional and AES
// encryption — is libarchive's job; this module decides which entries may be
// written, where, and what is reported. No entry name can reach outside the
// target folder: a name holding ".." anywhere, or starting with "/" or a
// backslash, is refused before anything is written for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mivo/result.hpp"

namespace mivo {

// Where an extraction stopped, for callers that report in words of their own.
struct ZipFailure {
  enum class Stage {
    CreateDest,     // the target folder could not be created (os)
    Open,           // the bytes are no readable zip archive (reader)
    Entry,          // an entry could not be opened, e.g. encrypted without password (index, reader)
    UnsafePath,     // the name would leave the target folder (name)
    Mkdir,          // a directory entry could not be created (name, os)
    MkdirParent,    // the parent of a file entry could not be created (os)
    Read,           // the content could not be read: damage, checksum, wrong password (name, reader)
    Write,          // the file could not be written (name, os)
    EntryTooLarge,  // an entry unpacks to more than ZipLimits::entry_bytes (name)
    TotalTooLarge,  // the entries unpack to more than ZipLimits::total_bytes (limit)
  };
  Stage stage = Stage::Open;
  std::size_t index = 0;    // zero-based entry index
  std::string name;         // entry name as the reader decodes it
  std::string reader;       // the reader's message
  std::error_code os;       // the system's error
  std::uint64_t limit = 0;  // the bound that was passed, in bytes

  // The texts of extract_zip: "create dest: {}", "read zip: {}",
  // "zip entry {}: {}", "zip entry has unsafe path: {}", "mkdir {}: {}",
  // "mkdir parent: {}", "read {}: {}", "write {}: {}",
  // "zip entry {name} too large", "zip archive unpacks to more than {limit} bytes".
  std::string text() const;
};

// Each entry is held in memory whole while it is written, so what one
// archive may unpack to is bounded: tool downloads and packages are tens
// of megabytes.
struct ZipLimits {
  std::uint64_t entry_bytes = 512ull << 20;
  std::uint64_t total_bytes = 2ull << 30;
};

// Whether an entry name may be written: no "..", no leading "/" or "\".
bool is_safe_zip_entry_name(std::string_view name);

// Unpacks `bytes` into `dest` (created with its parents), entry by entry in
// central-directory order. Directory entries (a name ending with "/" or a
// backslash) become folders; every other entry becomes a regular file that
// replaces what was there (a symbolic-link entry holds its target text;
// no link is made), with the permission bits of its unix mode when it has
// one. An entry over the limits is refused before any of it is written.
// The first failure ends it; what was written before stays.
Expected<void, ZipFailure> unpack_zip(std::string_view bytes, const std::filesystem::path& dest,
                                      const std::optional<std::string>& password, const ZipLimits& limits = {});

// unpack_zip with the failure as its text.
Status extract_zip(std::string_view bytes, const std::filesystem::path& dest,
                   const std::optional<std::string>& password = std::nullopt, const ZipLimits& limits = {});

// The content of the one entry named exactly `name` (no password), e.g. a
// package's version file; none when the archive or that entry cannot be read.
std::optional<std::string> read_zip_entry(std::string_view bytes, std::string_view name);

// Reads the archive file whole and extracts it. Error when it cannot be
// read: "read {path}: {os error}".
Status extract_zip_file(const std::filesystem::path& archive, const std::filesystem::path& dest,
                        const std::optional<std::string>& password = std::nullopt);

}  // namespace mivo
