/*
 * Makes a folder refuse new, renamed and removed entries, and lifts that again. The constructor
 * tries the immutable attribute first and then, for an ordinary user, mode 0500; how_ records
 * which one held, so that thaw() undoes that one. When neither works, frozen_ is not set and why_
 * keeps the error of the attribute.
 */
#include "mivo_test/frozen_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mivo/unique_fd.hpp"

namespace mivo_test {

namespace {

// Sets or clears the immutable attribute; 0 or the error number.
int set_immutable(const std::filesystem::path& folder, bool on) {
  mivo::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // The flags are read first and one bit is changed, so the folder's other attributes survive both
  // setting and clearing.
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return errno;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) return errno;
  return 0;
}

}  // namespace

FrozenFolder::FrozenFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  const int error = set_immutable(folder_, true);
  if (error == 0) {
    frozen_ = true;
    how_ = How::Attribute;
    return;
  }
  // Root passes by a folder's permissions; an ordinary user does not.
  if (::geteuid() != 0 && ::chmod(folder_.c_str(), 0500) == 0) {
    frozen_ = true;
    how_ = How::Permission;
    return;
  }
  why_ = std::string("the immutable attribute: ") + std::strerror(error);
}

void FrozenFolder::thaw() {
  if (!frozen_) return;
  if (how_ == How::Attribute) {
    (void)set_immutable(folder_, false);
  } else {
    (void)::chmod(folder_.c_str(), 0700);
  }
  frozen_ = false;
}

}  // namespace mivo_test
