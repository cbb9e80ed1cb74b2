// The thumbnail cache: fetch a page image, read it as Base64, or store one.
#include "bodies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "answer_records.hpp"
#include "mivo/base64.hpp"
#include "mivo/core.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"

namespace mivo::plugin::bodies {
namespace {

// The file's bytes, or the system's error text.
Result<std::string> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // One read may return less than asked for, so only 0, the end of the file, ends the loop with
    // success: 70000 bytes may come as 65536, 4464, then 0.
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal that interrupts the read before it moved any data is no failure: the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

Answer thumbnail(Call& call, const ThumbnailIn& input) {
  return std::visit(
      [&](const auto& request) -> Answer {
        using R = std::decay_t<decltype(request)>;
        // Chosen at compile time for each alternative, so request.base64 and request.url are named
        // only where the type has them.
        if constexpr (std::is_same_v<R, ThumbnailStoreBase64>) {
          auto path = call.core().store_thumbnail_base64(request.base64);
          if (!path) return fail(path.error());
          return record(ThumbnailFile{utf8_lossy(*path)});
        } else {
          auto path = call.core().fetch_thumbnail_path(request.url, std::nullopt);
          if (!path) return fail(path.error());
          if constexpr (std::is_same_v<R, ThumbnailPath>) {
            return record(ThumbnailFile{utf8_lossy(*path)});
          } else {
            // The file is opened by the path's own bytes; only a path put in an answer goes
            // through utf8_lossy, since a repaired name may no longer match the file.
            auto bytes = read_whole_file(*path);
            if (!bytes) return fail(bytes.error());
            return record(ThumbnailData{base64_encode(*bytes)});
          }
        }
      },
      static_cast<const ThumbnailIn::variant&>(input));
}

}  // namespace mivo::plugin::bodies
