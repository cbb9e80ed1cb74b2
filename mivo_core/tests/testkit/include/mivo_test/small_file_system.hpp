// A small file system of a test's own (a tmpfs mounted on a folder of its
// sandbox, unmounted at the end), so that a test of a full disk never fills
// the machine's real one. Mounting needs the right to; a test skips with
// why() where it is not allowed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace mivo_test {

class SmallFileSystem {
 public:
  // A tmpfs, of the size asked; or a ramfs, which keeps no extended
  // attributes of users (as FAT and exFAT sticks or NFSv3 keep none) and has
  // no size of its own (never fill() it).
  enum class Kind { Tmpfs, Ramfs };

  // Mounts a file system of `bytes` on `where` (created when missing).
  explicit SmallFileSystem(std::filesystem::path where, std::uint64_t bytes = 2 * 1024 * 1024, Kind kind = Kind::Tmpfs);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return where_; }

  // Writes `file` until the file system has no room left, or only until
  // `leave` bytes are left; a gtest failure when it cannot.
  void fill(const std::filesystem::path& file, std::uint64_t leave = 0) const;

  // Mounts it again read-only: what is on it stays, nothing more can be
  // written, not even by root. False, with why(), when that is refused.
  bool make_read_only();

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace mivo_test
