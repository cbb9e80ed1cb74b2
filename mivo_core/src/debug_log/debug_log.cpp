#include "mivo/debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "mivo/files.hpp"
#include "mivo/platform.hpp"
#include "mivo/time.hpp"

namespace mivo {

void debug_log(std::string_view message) {
  if (std::getenv("MIVO_DEBUG_LOG") == nullptr) return;
  const auto data_dir = application_data_dir();
  if (!data_dir) return;
  const auto file = *data_dir / kAppBundleId / "mivo-debug.log";

  // Opened and closed per line, unbuffered: the line has reached the OS
  // when the call returns, even if the process dies right after.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)write_fully(fd, fmt::format("{} {}\n", rfc3339_utc_now(), message));
  ::close(fd);
}

}  // namespace mivo
