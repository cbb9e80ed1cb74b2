// The names the rest of the application shares with the HLS engine: which
// URLs it takes, where a download's work folder lies and how much of it is
// there.
#include "mivo/m3u8.hpp"

#include <cerrno>

#include <dirent.h>

#include <fmt/format.h>

#include "mivo/m3u8_source.hpp"
#include "mivo/text.hpp"

namespace mivo::m3u8 {

// Cuts the query before testing the suffix, so "a.m3u8?t=1" passes and "a.mp4?f=b.m3u8" does not.
// The comparison is case-sensitive.
bool is_m3u8_url(std::string_view url) {
  const std::string_view path = url.substr(0, url.find('?'));
  return path.ends_with(".m3u8") || path.ends_with(".m3u");
}

std::filesystem::path work_dir_for(const std::filesystem::path& output_dir, std::string_view name) {
  return output_dir / fmt::format("{}.mp4.mvd", name);
}

namespace {

// Sums the .ts files directly in the folder. One that cannot be opened gives 0, a listing error
// keeps the sum so far, and a file whose size cannot be read is left out.
std::uint64_t ts_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".ts") continue;
    std::error_code size_error;
    const auto size = it->file_size(size_error);
    if (!size_error) total += size;
  }
  return total;
}

}  // namespace

std::uint64_t kept_segment_bytes(const std::filesystem::path& output_dir, std::string_view name) {
  const std::filesystem::path work = work_dir_for(output_dir, name);
  return ts_bytes(work / kSegmentsDir) + ts_bytes(work / kAudioDir / kSegmentsDir);
}

// Takes entries from the callback until End. An unreadable entry is skipped, but 64 in a row stop
// the count, so a folder that keeps failing cannot loop forever; a readable name after 63 failures
// starts the tally again.
std::uint64_t count_segment_entries(const std::function<FolderEntry()>& next) {
  constexpr int kUnreadableInARow = 64;
  std::uint64_t count = 0;
  int unreadable = 0;
  for (;;) {
    FolderEntry entry = next();
    if (entry.kind == FolderEntry::Kind::End) break;
    if (entry.kind == FolderEntry::Kind::Unreadable) {
      if (++unreadable >= kUnreadableInARow) break;
      continue;
    }
    unreadable = 0;
    if (utf8_lossy(entry.name).ends_with(".ts")) ++count;
  }
  return count;
}

std::uint64_t count_segment_files(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const std::uint64_t count = count_segment_entries([dir]() -> FolderEntry {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry != nullptr) return {FolderEntry::Kind::Name, entry->d_name};
    return {errno != 0 ? FolderEntry::Kind::Unreadable : FolderEntry::Kind::End, {}};
  });
  ::closedir(dir);
  return count;
}

}  // namespace mivo::m3u8
