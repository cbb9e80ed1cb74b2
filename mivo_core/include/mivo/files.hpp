// Whole files: reading one as bytes or as UTF-8 text, and replacing one so
// that readers see either the old or the new content, never a mix.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace mivo {

// The bytes of `file`; none when it is missing or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// The text of `file`; none when it is missing, unreadable or not valid
// UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

// Writes all of `bytes` to `fd`, going on after interrupted and short
// writes; 0, or the errno of the write that failed (EIO for one that wrote
// nothing).
int write_fully(int fd, std::string_view bytes);

// Writes `text` to folder/(name + ".tmp"), flushes it to disk and renames
// it to folder/name, with permission bits `mode`. Saves of the same file
// within the process never interleave. Creates no folder. Errors: "write
// {name}.tmp: {os error}", "rename {name}: {os error}"; the earlier file
// then stays as it was.
Status replace_file_atomically(const std::filesystem::path& folder, std::string_view name, std::string_view text,
                               unsigned mode = 0644);

// Moves `file`, which exists but cannot be read as what it should be, to
// "{file}.damaged" (then "{file}.damaged-2", ... when that is taken), so a
// later save cannot write over what is left in it. Answers the new path;
// error: "keep {file}: {os error}".
Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& file);

// Creates `folder` and any missing parents owner-only (0700), whatever the
// umask; folders that already exist keep their mode. Error:
// "create folder {}: {os error}".
Status create_private_folders(const std::filesystem::path& folder);

}  // namespace mivo
