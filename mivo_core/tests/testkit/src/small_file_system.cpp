/*
 * Mounts a small in-memory file system so tests can meet a full or read-only disk. A refused mount
 * does not throw: the reason is kept in why_, and the destructor unmounts only what was mounted.
 */
#include "mivo_test/small_file_system.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace mivo_test {

SmallFileSystem::SmallFileSystem(fs::path where, std::uint64_t bytes, Kind kind) : where_(std::move(where)) {
  fs::create_directories(where_);
  const char* type = kind == Kind::Ramfs ? "ramfs" : "tmpfs";
  // ramfs has no size limit, so bytes counts for tmpfs alone.
  const std::string options = kind == Kind::Ramfs ? "mode=0700" : fmt::format("size={},mode=0700", bytes);
  if (::mount(type, where_.c_str(), type, 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = std::strerror(errno);
  }
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH lets the unmount succeed while files on it are still open.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::make_read_only() {
  if (!mounted_) return false;
  if (::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
  why_ = std::strerror(errno);
  return false;
}

void SmallFileSystem::fill(const fs::path& file, std::uint64_t leave) const {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr) << file;
  const std::string chunk(4096, 'x');
  while (fs::space(where_).available > leave) {
    // With 12288 bytes free and leave 6000, the first write is 4096 bytes and the next 8192 - 6000
    // = 2192. Each is flushed so that the next space() call counts it.
    const std::size_t n = std::min<std::uintmax_t>(chunk.size(), fs::space(where_).available - leave);
    if (std::fwrite(chunk.data(), 1, n, f) != n || std::fflush(f) != 0) break;
  }
  std::fclose(f);
  if (leave == 0) {
    ASSERT_LT(fs::space(where_).available, 4096u) << "the file system is full";
  } else {
    ASSERT_LE(fs::space(where_).available, leave + 4096) << "the file system is filled to what is left";
  }
}

}  // namespace mivo_test
