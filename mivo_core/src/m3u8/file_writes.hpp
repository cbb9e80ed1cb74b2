// Writing whole buffers to files, for the segment downloader and the merge.
// Internal to the engine.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "mivo/result.hpp"

namespace mivo::m3u8 {

// Writes all of `data` to `fd`, the open `file`, going on after short and
// interrupted writes. Error: the system's text, with its disk kind
// (DiskFull for ENOSPC) naming `file`.
Status write_all(int fd, std::string_view data, const std::filesystem::path& file);

// Creates or truncates `file` (with `mode` before the process mask) and
// writes `data` into it. Error: the system's text, with its disk kind.
Status write_whole_file(const std::filesystem::path& file, std::string_view data, mode_t mode);

}  // namespace mivo::m3u8
