#include "mivo/debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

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
  const std::string line = fmt::format("{} {}\n", rfc3339_utc_now(), message);
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace mivo
