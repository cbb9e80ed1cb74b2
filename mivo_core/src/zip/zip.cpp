/*
 * Reads zip archives held in memory through libarchive, either unpacking every entry under a
 * folder or fetching one entry's bytes by name. Both paths open a reader over the caller's bytes,
 * step through the headers in order and load an entry's content whole, under a size limit, before
 * using it. Unpacking checks an entry's name before building a path from it and stops at the first
 * failure, recorded as a stage with its details, which the outer functions turn into a message.
 * The fetch by name reports every failure as no result.
 */
#include "mivo/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "mivo/files.hpp"
#include "mivo/text.hpp"
#include "mivo/unique_fd.hpp"

namespace mivo {

namespace fs = std::filesystem;

namespace {

// Lets ArchivePtr free the reader on every return path, early failures included.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// libarchive may hold no error text, hence the fallback. The text belongs to the reader, so it is
// copied here while the reader is still alive.
std::string reader_text(archive* a) {
  const char* text = archive_error_string(a);
  return utf8_lossy(text ? text : "unknown archive error");
}

// A reader of the zip archive in `bytes`; error: the reader's text.
Expected<ArchivePtr, std::string> open_archive(std::string_view bytes, const std::optional<std::string>& password) {
  ArchivePtr reader(archive_read_new());
  archive* a = reader.get();
  if (!a) return fail("cannot create the archive reader");
  // The seekable reader walks the central directory, the archive's own index.
  archive_read_support_format_zip_seekable(a);
  if (password) archive_read_add_passphrase(a, password->c_str());
  // The memory is read in place, not copied, so `bytes` must outlive the returned reader.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return fail(reader_text(a));
  return reader;
}

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

// System and generic codes are both errno values, so they share one wording; a code of another
// category brings its own message.
std::string os_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

bool is_directory_name(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Writes `content` as the whole file at `target`, replacing whatever
// non-directory stands there (also a read-only file or a symbolic link,
// which is removed rather than followed).
std::error_code write_whole_file(const fs::path& target, std::string_view content) {
  // lstat looks at a link itself, so a link is unlinked and its target stays untouched. A
  // directory is left in place, and the open below then fails and reports it.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(target.c_str());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return last_os_error();
  // The error is held in `err` before close runs, since close may change errno.
  if (const int err = write_fully(fd, content); err != 0) {
    ::close(fd);
    return {err, std::system_category()};
  }
  // Some file systems report a failed write only at close, so its result counts as a write error
  // too.
  if (::close(fd) != 0) return last_os_error();
  return {};
}

// The entry's name as the reader decodes it: UTF-8 when it can give that.
std::string entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return utf8_lossy(raw);
  return {};
}

// When `over_limit` is set, `bytes` is empty or partial and must not be used as the entry's
// content.
struct Content {
  std::string bytes;
  bool over_limit = false;  // reading stopped once `bytes` passed the limit
};

// The whole content of the current entry, up to just past `limit` bytes;
// a symbolic link gives its target.
Expected<Content, std::string> read_content(archive* a, archive_entry* entry, std::uint64_t limit) {
  Content content;
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = archive_entry_symlink(entry);
    if (link) content.bytes = link;
  }
  // A declared size over the limit is refused before anything is unpacked.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > limit) {
    content.over_limit = true;
    return content;
  }
  // A declared size can be absent or wrong, so the bytes really unpacked are counted as well. The
  // loop goes on at exactly `limit` bytes because only one more read tells a full entry from an
  // oversized one: with a limit of 10, a 10-byte entry reads 10, then 0, and passes. The overshoot
  // is at most one buffer.
  char buffer[64 * 1024];
  while (content.bytes.size() <= limit) {
    const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return fail(reader_text(a));
    if (n == 0) break;
    content.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  content.over_limit = content.bytes.size() > limit;
  return content;
}

// Little-endian number of `size` bytes, at most 4: bytes 34 12 give 0x1234. The caller makes sure
// that `at + size` lies within `b`.
std::uint32_t le(std::string_view b, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// An archive that is nothing but its end record, declaring no entries (the
// reader finds no entry to start from and would call it unreadable).
bool is_empty_zip(std::string_view bytes) {
  // The fixed part is 22 bytes and ends with the length of a trailing comment. With a 5-byte
  // comment the whole archive must be 27 bytes; any other size means there is more than the end
  // record.
  constexpr std::size_t kEndRecord = 22;
  if (bytes.size() < kEndRecord || le(bytes, 0, 4) != 0x06054b50) return false;
  return le(bytes, 8, 2) == 0 && le(bytes, 10, 2) == 0 && le(bytes, 12, 4) == 0 &&
         kEndRecord + le(bytes, 20, 2) == bytes.size();
}

}  // namespace

// Each stage uses only the fields that unpack_zip fills for it, so a new stage needs both its
// fields set there and a case here.
std::string ZipFailure::text() const {
  switch (stage) {
    case Stage::CreateDest:
      return fmt::format("create dest: {}", os_text(os));
    case Stage::Open:
      return fmt::format("read zip: {}", reader);
    case Stage::Entry:
      return fmt::format("zip entry {}: {}", index, reader);
    case Stage::UnsafePath:
      return fmt::format("zip entry has unsafe path: {}", name);
    case Stage::Mkdir:
      return fmt::format("mkdir {}: {}", name, os_text(os));
    case Stage::MkdirParent:
      return fmt::format("mkdir parent: {}", os_text(os));
    case Stage::Read:
      return fmt::format("read {}: {}", name, reader);
    case Stage::Write:
      return fmt::format("write {}: {}", name, os_text(os));
    case Stage::EntryTooLarge:
      return fmt::format("zip entry {} too large", name);
    case Stage::TotalTooLarge:
      return fmt::format("zip archive unpacks to more than {} bytes", limit);
  }
  return reader;
}

// Refuses ".." anywhere, so a harmless "a..b" is refused too. An empty name passes.
bool is_safe_zip_entry_name(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return false;
  return name.empty() || (name.front() != '/' && name.front() != '\\');
}

// Nothing is rolled back: after a failure, `dest` and the entries already written stay. When two
// entries share a file name, the later one replaces the earlier.
Expected<void, ZipFailure> unpack_zip(std::string_view bytes, const fs::path& dest,
                                      const std::optional<std::string>& password, const ZipLimits& limits) {
  using Stage = ZipFailure::Stage;
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(ZipFailure{.stage = Stage::CreateDest, .os = ec});

  // Comes after the folder is created, so an empty archive still leaves `dest` behind.
  if (is_empty_zip(bytes)) return {};

  auto reader = open_archive(bytes, password);
  if (!reader) return fail(ZipFailure{.stage = Stage::Open, .reader = std::move(reader).error()});
  archive* a = reader->get();

  std::uint64_t unpacked = 0;
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(a, &entry);
    if (next == ARCHIVE_EOF) break;
    // Warnings let the entry through; only worse results stop the run. A fatal error on the very
    // first header means the archive itself could not be read, so it is reported as an open
    // failure rather than as entry 0.
    if (next < ARCHIVE_WARN) {
      return fail(ZipFailure{.stage = index == 0 && next == ARCHIVE_FATAL ? Stage::Open : Stage::Entry,
                             .index = index,
                             .reader = reader_text(a)});
    }
    std::string name = entry_name(entry);
    if (!is_safe_zip_entry_name(name)) {
      return fail(ZipFailure{.stage = Stage::UnsafePath, .index = index, .name = std::move(name)});
    }
    // The name check has to come first: joining a path with an absolute one drops the left side,
    // so "/out" / "/x" would be "/x".
    const fs::path target = dest / name;
    const bool directory = is_directory_name(name) || archive_entry_filetype(entry) == AE_IFDIR;
    // A file entry needs its parent folder, a directory entry itself.
    if (directory || target.has_parent_path()) {
      fs::create_directories(directory ? target : target.parent_path(), ec);
      if (ec) {
        const auto stage = directory ? Stage::Mkdir : Stage::MkdirParent;
        return fail(ZipFailure{.stage = stage, .index = index, .name = std::move(name), .os = ec});
      }
    }
    if (directory) continue;
    // Cannot wrap below zero: each entry accepted so far was held to what was left at the time, so
    // `unpacked` never exceeds the total.
    const std::uint64_t left = limits.total_bytes - unpacked;
    auto content = read_content(a, entry, std::min(limits.entry_bytes, left));
    if (content && content->over_limit) {
      // Names the limit that was hit. With 100 bytes per entry, 250 in total and 200 unpacked, 50
      // are left, so a 60-byte entry breaks the total; on a tie the entry limit is named.
      const bool entry_over = limits.entry_bytes <= left;
      return fail(ZipFailure{.stage = entry_over ? Stage::EntryTooLarge : Stage::TotalTooLarge,
                             .index = index,
                             .name = std::move(name),
                             .limit = entry_over ? limits.entry_bytes : limits.total_bytes});
    }
    if (!content) {
      // Without a password an encrypted entry cannot even be opened.
      const bool locked = !password && archive_entry_is_encrypted(entry);
      return fail(ZipFailure{.stage = locked ? Stage::Entry : Stage::Read,
                             .index = index,
                             .name = std::move(name),
                             .reader = std::move(content).error()});
    }
    unpacked += content->bytes.size();
    if (std::error_code wrote = write_whole_file(target, content->bytes)) {
      return fail(ZipFailure{.stage = Stage::Write, .index = index, .name = std::move(name), .os = wrote});
    }
    // A link's own mode says nothing about the text file written for it.
    const mode_t perm = archive_entry_perm(entry) & 07777;
    // Set after writing, so a read-only mode cannot hinder the write. A mode of 0 counts as not
    // given and keeps the one the file was created with.
    if (perm != 0 && archive_entry_filetype(entry) != AE_IFLNK) ::chmod(target.c_str(), perm);  // failures are silent
  }
  return {};
}

// Gives the first entry whose decoded name equals `name` exactly. A missing entry, an unreadable
// archive and an entry over the default size limit all give none.
std::optional<std::string> read_zip_entry(std::string_view bytes, std::string_view name) {
  auto reader = open_archive(bytes, std::nullopt);
  if (!reader) return std::nullopt;
  archive* a = reader->get();
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(a, &entry);
    if (next == ARCHIVE_EOF || next < ARCHIVE_WARN) return std::nullopt;
    if (entry_name(entry) != name) continue;
    auto content = read_content(a, entry, ZipLimits{}.entry_bytes);
    if (!content || content->over_limit) return std::nullopt;
    return std::move(content->bytes);
  }
}

Status extract_zip(std::string_view bytes, const fs::path& dest, const std::optional<std::string>& password,
                   const ZipLimits& limits) {
  auto done = unpack_zip(bytes, dest, password, limits);
  if (!done) return fail(done.error().text());
  return {};
}

// Loads the whole archive into memory first, then unpacks it with the default limits.
Status extract_zip_file(const fs::path& archive_path, const fs::path& dest,
                        const std::optional<std::string>& password) {
  std::optional<std::string> bytes = read_file(archive_path);
  if (!bytes) {
    // read_file only says it failed; the system's reason comes from a probe.
    const UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    // If the probe opens the file, the earlier cause is unknown and EIO stands in. A directory
    // also opens for reading, so it is recognised separately below.
    int err = !fd ? errno : EIO;
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    return fail(fmt::format("read {}: {}", utf8_lossy(archive_path.string()), os_error_text(err)));
  }
  return extract_zip(*bytes, dest, password);
}

}  // namespace mivo
