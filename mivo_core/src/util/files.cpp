/*
 * Reads files whole, replaces them atomically, sets damaged ones aside and creates owner-only
 * folders. A replacement holds the target's lock while it writes a temporary file, flushes it,
 * renames it over the target and syncs the folder, in that order, so a crash leaves either the old
 * or the new content under the name. A failed write or rename comes back as a status with the
 * system's error text, while the readers answer nullopt.
 */
#include "mivo/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"

namespace mivo {
namespace {

namespace fs = std::filesystem;

// One lock per target file, so two saves of one file never interleave
// their write and rename (the temporary name is fixed).
std::mutex& lock_for(const fs::path& target) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> guard(table_mutex);
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  // Entries are never erased, so the returned reference outlives the table lock. Normalizing makes
  // "a/./b" and "a/b" share one lock.
  auto& slot = locks[(ec ? target : absolute).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// errno of the failed step, 0 on success.
int write_flushed(const fs::path& file, std::string_view text, unsigned mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // A temporary file left by an earlier save keeps its old mode otherwise.
  int err = ::fchmod(fd, mode) != 0 ? errno : write_fully(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // A close error counts only when nothing failed before it, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

void sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing could loop forever, so it ends as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on the string stream, not on the input, so it yields an empty
  // string rather than nullopt.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::optional<std::string> read_utf8_file(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

Status replace_file_atomically(const fs::path& folder, std::string_view name, std::string_view text, unsigned mode) {
  const fs::path target = folder / name;
  const fs::path tmp = folder / fmt::format("{}.tmp", name);
  std::lock_guard<std::mutex> guard(lock_for(target));
  if (const int err = write_flushed(tmp, text, mode); err != 0) {
    return fail(disk_failure(fmt::format("write {}.tmp: {}", name, os_error_text(err)), err, tmp));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return fail(disk_failure(fmt::format("rename {}: {}", name, os_error_text(err)), err, target));
  }
  sync_folder(folder);
  return {};
}

Result<fs::path> keep_damaged_file(const fs::path& file) {
  const fs::path base = fs::path(file.native() + ".damaged");
  fs::path target = base;
  std::error_code ec;
  // symlink_status sees a dangling link as taken too. With x.damaged and x.damaged-2 present, the
  // loop stops at x.damaged-3.
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
    target = fs::path(fmt::format("{}-{}", base.native(), n));
  if (::rename(file.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("keep {}: {}", file.string(), os_error_text(errno)));
  }
  return target;
}

Status create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collected deepest first and created in reverse: for a/b/c with only a present, a/b is made
  // before a/b/c. Folders already there keep their mode.
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("create folder {}: {}", it->string(), os_error_text(errno)));
    }
    ::chmod(it->c_str(), 0700);  // exactly owner-only, whatever the umask
  }
  return {};
}

}  // namespace mivo
