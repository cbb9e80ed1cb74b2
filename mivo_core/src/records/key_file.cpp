// The key file: 32 random bytes in "secret.key", readable by the user only.
#include "mivo/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "mivo/files.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"

namespace mivo {
namespace {

namespace fs = std::filesystem;

// None when the file is absent; an error when it exists but is unusable.
std::optional<Result<SecretKey>> read_key_file(const fs::path& file) {
  // With O_NOFOLLOW a symbolic link at this name makes the open fail, so it is reported as an
  // error and not as an absent key.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only ENOENT counts as absent. Any other failure, such as denied permission, must stay an
    // error, or the caller would go on to create a second key.
    if (errno == ENOENT) return std::nullopt;
    return Result<SecretKey>(fail(fmt::format("read {}: {}", file.string(), os_error_text(errno))));
  }
  SecretKey key{};
  unsigned char extra = 0;
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the key is full or the
  // file ends.
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<SecretKey>(fail(fmt::format("read {}: {}", file.string(), os_error_text(errno))));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The size must match exactly: a 31-byte file stops with `got` at 31, and a 33-byte file still
  // yields a byte to the extra read.
  if (got != key.size() || ::read(fd.get(), &extra, 1) != 0) {
    return Result<SecretKey>(fail(fmt::format("read {}: not a key of 32 bytes", file.string())));
  }
  return Result<SecretKey>(key);
}

Status write_all(int fd, const unsigned char* data, std::size_t size) {
  if (const int error = write_fully(fd, std::string_view(reinterpret_cast<const char*>(data), size)))
    return fail(os_error_text(error));
  return {};
}

Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  // Mode 0700 applies to the last folder only, and a folder that already exists keeps its mode.
  // EEXIST is accepted because another process may create the folder after the check above. A
  // failure to create the parents shows up here too.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("create {}: {}", folder.string(), os_error_text(errno)));
  }
  return {};
}

}  // namespace

Result<SecretKey> key_file_secret_key(const fs::path& folder) {
  const fs::path file = folder / "secret.key";
  // The optional is set for a read error as well as for a key, so an unusable file ends the call
  // here and is not replaced.
  if (auto existing = read_key_file(file)) return std::move(*existing);

  if (auto made = make_private_folder(folder); !made) return fail(made.error());
  SecretKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("create secret key: no random bytes");

  // Written under a private name and linked into place, so a reader never
  // sees a partial key and a concurrent creator's key is never replaced.
  std::uint64_t tag = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof tag);
  const fs::path tmp = folder / fmt::format("secret.key.{}.{:016x}.tmp", ::getpid(), tag);
  {
    // O_EXCL turns a clash of temporary names into an error instead of writing into another
    // creator's file.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(fmt::format("write {}: {}", tmp.string(), os_error_text(errno)));
    Status written = write_all(fd.get(), key.data(), key.size());
    // Flushed before the link, so the final name is not given to bytes that have yet to reach the
    // disk.
    if (written && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
    if (!written) {
      ::unlink(tmp.c_str());
      return fail(fmt::format("write {}: ", tmp.string()) + written.error().text);
    }
  }
  // link() fails when the name is taken, where rename() would replace the file.
  const int linked = ::link(tmp.c_str(), file.c_str());
  // Saved now because the unlink below can overwrite errno.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) {
      // Another creator won: its key is returned and ours dropped, so both processes seal with the
      // same one.
      if (auto existing = read_key_file(file)) return std::move(*existing);
    }
    return fail(fmt::format("write {}: {}", file.string(), os_error_text(link_errno)));
  }
  return key;
}

}  // namespace mivo
