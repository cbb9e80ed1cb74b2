/*
 * Maps errno values to failure kinds and builds failures from them, with the message text as the
 * printed form.
 */
#include "mivo/failure.hpp"

#include <cerrno>
#include <ostream>

namespace mivo {

FailureKind disk_failure_kind(int os_error) noexcept {
  switch (os_error) {
    case ENOSPC:
    case EDQUOT:
      return FailureKind::DiskFull;
    case EACCES:
    case EPERM:
      return FailureKind::NoPermission;
    case EROFS:
      return FailureKind::ReadOnly;
    case ENOTDIR:
      return FailureKind::NotAFolder;
    case ENOENT:
      return FailureKind::NotFound;
    default:
      return FailureKind::Other;
  }
}

std::ostream& operator<<(std::ostream& out, const Failure& failure) { return out << failure.text; }

Failure disk_failure(std::string message, int os_error, const std::filesystem::path& where) {
  const FailureKind kind = disk_failure_kind(os_error);
  // An error with no kind of its own, such as EIO, keeps just the message; the path is dropped.
  if (kind == FailureKind::Other) return Failure(std::move(message));
  return Failure::disk(kind, std::move(message), where);
}

}  // namespace mivo
