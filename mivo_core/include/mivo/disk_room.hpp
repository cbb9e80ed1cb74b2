// Room left on the user's disk: a download stops before it would leave the
// file system of its folder with less than a small reserve, so that a full
// disk never breaks the other programs, nor this one's own store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "mivo/result.hpp"

namespace mivo {

// What every writer leaves free on the file system it writes to.
inline constexpr std::uint64_t kDiskReserve = 64ull * 1024 * 1024;

// The bytes an unprivileged program may still write on the file system that
// holds `path` (statvfs's f_bavail); none when it cannot be read or the file
// system tells no size (ramfs).
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

// The room of one folder, shared by the threads that write there. take()
// asks the file system again only once the bytes written since the last look
// reach a share of what was then left above the reserve (at most 8 MiB), so
// writers that share one disk stop close to the reserve and a download far
// from it looks about once per 8 MiB.
class DiskRoom {
 public:
  explicit DiskRoom(std::filesystem::path folder, std::uint64_t reserve = kDiskReserve);

  // Called before writing `bytes` more: OK while they leave the reserve
  // free; else a DiskFull failure naming the folder ("no room left on the
  // disk of {folder}: ..."). A file system that cannot be asked is taken to
  // have room.
  Status take(std::uint64_t bytes);

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
  std::uint64_t reserve_;
  // One lock over the count and the look: a look that ended late must not
  // publish a share of the room it saw before other writers took it.
  std::mutex mutex_;
  std::uint64_t since_look_ = 0;
  std::uint64_t next_look_ = 0;  // bytes after which to look again; 0: look now
};

}  // namespace mivo
