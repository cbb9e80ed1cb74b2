/*
 * Writes a buffer to a descriptor or to a whole file, turning errno values into failures that name
 * the file.
 */
#include "file_writes.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "mivo/files.hpp"
#include "mivo/text.hpp"

namespace mivo::m3u8 {

Status write_all(int fd, std::string_view data, const std::filesystem::path& file) {
  if (const int error = write_fully(fd, data)) return fail(disk_failure(os_error_text(error), error, file));
  return {};
}

Status write_whole_file(const std::filesystem::path& file, std::string_view data, mode_t mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    return fail(disk_failure(os_error_text(error), error, file));
  }
  Status written = write_all(fd, data, file);
  // close() runs even after a failed write, so the descriptor is not leaked, but its own error
  // counts only when the write succeeded.
  if (::close(fd) != 0 && written) {
    const int error = errno;
    return fail(disk_failure(os_error_text(error), error, file));
  }
  return written;
}

}  // namespace mivo::m3u8
