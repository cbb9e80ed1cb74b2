#include "updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mivo/files.hpp"
#include "mivo/text.hpp"

namespace mivo_shell::updater {
namespace fs = std::filesystem;
namespace {

// What the root of an installed tree may hold; a folder with anything else
// (a shared prefix such as /usr/local) is never swapped.
const std::set<std::string>& tree_entries() {
  static const std::set<std::string> names = {kTreeMarker, "bin", "share"};
  return names;
}

constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

mivo::Status check_tree_root(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(root / kTreeMarker, ec))
    return mivo::fail(fmt::format("{} is not an installed tree (no {})", root.string(), kTreeMarker));
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (!tree_entries().contains(name))
      return mivo::fail(fmt::format("{} holds {}, which is not part of an installed tree", root.string(), name));
  }
  if (ec) return mivo::fail(fmt::format("cannot read {}: {}", root.string(), ec.message()));
  return {};
}

// A relative path that never climbs above the folder it starts from.
bool path_stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  int depth = 0;
  for (auto part : mivo::split(path, '/')) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

std::optional<std::string> link_target(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Whether the link `name` (relative to `root`) with `target` leads to a
// place inside `root`, followed as the system follows it: from the folder
// the link stands in, through every link already unpacked under `root`.
bool link_resolves_inside(const fs::path& root, std::string_view name, std::string_view target) {
  constexpr int kMaxHops = 40;  // the system's own bound on links in one lookup
  if (target.empty() || target.front() == '/') return false;
  std::deque<std::string> todo;
  for (auto part : mivo::split(name, '/')) todo.emplace_back(part);
  while (!todo.empty() && (todo.back().empty() || todo.back() == ".")) todo.pop_back();
  if (todo.empty()) return false;
  todo.pop_back();  // the link itself: its target starts in its folder
  for (auto part : mivo::split(target, '/')) todo.emplace_back(part);
  std::vector<std::string> at;  // the place reached, as components below root
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    fs::path here = root;
    for (const auto& c : at) here /= c;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto next = link_target(here);
    if (++hops > kMaxHops || !next || next->empty() || next->front() == '/') return false;
    at.pop_back();
    auto parts = mivo::split(*next, '/');
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

mivo::Status unpack(std::string_view bytes, const fs::path& into) {
  ReadArchive in;
  WriteDisk out;
  archive_read_support_format_tar(in.a);
  archive_read_support_format_gnutar(in.a);
  archive_read_support_filter_all(in.a);
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return mivo::fail(fmt::format("cannot read the update archive: {}", archive_error_string(in.a)));
  std::uint64_t total = 0;
  std::vector<std::string> links;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return mivo::fail(fmt::format("cannot read the update archive: {}", archive_error_string(in.a)));
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty() || name == ".") continue;
    // Names stay inside the unpacked folder (its own path is absolute, so
    // the library's absolute-path guard cannot be used).
    if (name.front() == '/' || !path_stays_inside(name))
      return mivo::fail(fmt::format("cannot unpack {}: the path leaves the tree", name));
    if (archive_entry_hardlink(entry) != nullptr)
      return mivo::fail(fmt::format("the update archive holds a hard link ({})", name));
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return mivo::fail(fmt::format("the update archive holds {}, which is not a file or folder", name));
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_resolves_inside(into, name, target))
        return mivo::fail(fmt::format("the update archive holds a link out of the tree ({})", name));
      links.push_back(name);
    }
    total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (total > kMaxUnpackedBytes) return mivo::fail("the update archive unpacks to too much data");
    archive_entry_set_pathname(entry, (into / name).c_str());
    // Owners stay this user's; only the mode bits come from the archive.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.a, entry) != ARCHIVE_OK)
      return mivo::fail(fmt::format("cannot unpack {}: {}", name, archive_error_string(out.a)));
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rr = archive_read_data_block(in.a, &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK)
          return mivo::fail(fmt::format("cannot read the update archive: {}", archive_error_string(in.a)));
        if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
          return mivo::fail(fmt::format("cannot unpack {}: {}", name, archive_error_string(out.a)));
      }
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      return mivo::fail(fmt::format("cannot unpack {}: {}", name, archive_error_string(out.a)));
  }
  if (archive_write_close(out.a) != ARCHIVE_OK)
    return mivo::fail(fmt::format("cannot unpack the update: {}", archive_error_string(out.a)));
  // A later link can change where an earlier one leads: each is followed
  // again through the whole unpacked tree.
  for (const std::string& name : links) {
    auto target = link_target(into / name);
    if (!target) continue;  // replaced by a later entry
    if (!link_resolves_inside(into, name, *target))
      return mivo::fail(fmt::format("the update archive holds a link out of the tree ({})", name));
  }
  return {};
}

// The unpacked tree is what was announced: the marker with the offered
// version, and an executable program.
mivo::Status check_unpacked(const fs::path& root, std::string_view version) {
  if (auto shape = check_tree_root(root); !shape)
    return mivo::fail("the update archive is not an installed tree: " + shape.error());
  auto marker = mivo::read_file(root / kTreeMarker);
  std::string found = marker ? trimmed(*marker) : "";
  if (found != version)
    return mivo::fail(
        fmt::format("the update archive holds version {} instead of {}", found.empty() ? "(none)" : found, version));
  struct stat st {};
  fs::path program = root / "bin" / "mivo";
  if (lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return mivo::fail("the update archive has no executable bin/mivo");
  return {};
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

fs::path installed_tree_of(const fs::path& exe) {
  std::error_code ec;
  fs::path bin = exe.parent_path();
  if (bin.filename() != "bin") return {};
  fs::path root = bin.parent_path();
  if (!fs::is_regular_file(root / kTreeMarker, ec)) return {};
  return root;
}

mivo::Status install_archive(const fs::path& given_tree, std::string_view archive, std::string_view version) {
  // Without links on the way, so the unpacking's link guard holds for the
  // whole path.
  std::error_code canonical_error;
  const fs::path tree = fs::canonical(given_tree, canonical_error);
  if (canonical_error)
    return mivo::fail(
        fmt::format("cannot find the installed tree {}: {}", given_tree.string(), canonical_error.message()));
  if (auto shape = check_tree_root(tree); !shape) return shape;
  const fs::path parent = tree.parent_path();
  const std::string name = tree.filename().string();
  const fs::path staging = parent / fmt::format(".{}.update-{}", name, random_suffix());
  const fs::path previous = parent / fmt::format(".{}.previous", name);

  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec)
    return mivo::fail(fmt::format("cannot create {}: {}", staging.string(), ec ? ec.message() : "it exists"));
  fs::permissions(staging, fs::perms(0755), ec);
  if (auto unpacked = unpack(archive, staging); !unpacked) {
    remove_quietly(staging);
    return unpacked;
  }
  if (auto checked = check_unpacked(staging, version); !checked) {
    remove_quietly(staging);
    return checked;
  }

  // One step: the unpacked tree and the installed one trade places.
  remove_quietly(previous);
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0) {
    if (rename(staging.c_str(), previous.c_str()) != 0) remove_quietly(staging);
    return {};
  }
  int exchange_error = errno;
  if (exchange_error != EINVAL && exchange_error != ENOSYS) {
    remove_quietly(staging);
    return mivo::fail(fmt::format("cannot swap in the update: {}", mivo::os_error_text(exchange_error)));
  }
  // A file system without exchange: two renames, undone when the second fails.
  if (rename(tree.c_str(), previous.c_str()) != 0) {
    int e = errno;
    remove_quietly(staging);
    return mivo::fail(fmt::format("cannot move the installed tree aside: {}", mivo::os_error_text(e)));
  }
  if (rename(staging.c_str(), tree.c_str()) != 0) {
    int e = errno;
    rename(previous.c_str(), tree.c_str());
    remove_quietly(staging);
    return mivo::fail(fmt::format("cannot swap in the update: {}", mivo::os_error_text(e)));
  }
  return {};
}

}  // namespace mivo_shell::updater
