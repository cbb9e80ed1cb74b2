#include "mivo/disk_room.hpp"

#include <sys/statvfs.h>

#include <algorithm>

#include <fmt/format.h>

namespace mivo {

namespace {

constexpr std::uint64_t kMaxBetweenLooks = 8ull * 1024 * 1024;
// Several writers may each take this share before one of them looks again.
constexpr std::uint64_t kShareDivisor = 16;

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // A file system that tells no size at all (ramfs, some virtual ones) has
  // nothing to judge its room by.
  if (st.f_blocks == 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

DiskRoom::DiskRoom(std::filesystem::path folder, std::uint64_t reserve)
    : folder_(std::move(folder)), reserve_(reserve) {}

Status DiskRoom::take(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  since_look_ += bytes;
  if (since_look_ < next_look_) return {};
  const std::optional<std::uint64_t> free = available_bytes(folder_);
  since_look_ = 0;
  if (!free) {
    next_look_ = kMaxBetweenLooks;
    return {};
  }
  if (*free < reserve_ + bytes) {
    next_look_ = 0;
    return fail(Failure::disk(FailureKind::DiskFull,
                              fmt::format("no room left on the disk of {}: {} free, {} are kept free", folder_.string(),
                                          mib(*free), mib(reserve_)),
                              folder_));
  }
  next_look_ = std::clamp<std::uint64_t>((*free - reserve_ - bytes) / kShareDivisor, 1, kMaxBetweenLooks);
  return {};
}

}  // namespace mivo
